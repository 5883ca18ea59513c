#include "core/reports.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/common/text.hpp"
#include "core/naming.hpp"

namespace tallyhand::core {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TrackedSession* find_row(SessionStore& store, const std::string& session_id) {
    auto it = store.sessions.find(session_id);
    return it == store.sessions.end() ? nullptr : &it->second;
}

bool report_fresh(const TrackedSession& row, std::uint64_t now) {
    return row.registry_updated_ms && elapsed_ms(now, *row.registry_updated_ms) < kRegistryFreshMs;
}

// Stores the effective status when it differs and moves both times with it.
bool settle_status(TrackedSession& row, std::uint64_t now) {
    const Status s = effective_status(row);
    if (s == row.status) return false;
    row.status = s;
    row.status_since_ms = now;
    row.last_event_ms = now;
    return true;
}

std::string normalised_word(const std::optional<std::string>& word) {
    return word ? text::to_lower(text::trim(*word)) : std::string();
}

// "waiting" is what Claude Code's registry says while a permission prompt is
// open in the terminal. A row no hook event has confirmed (found at start-up,
// or brought back) has heard of no prompt, so the report is what makes it ask
// for the person; once the registry says anything else the session went on.
bool take_registry_wait(SessionStore& store, TrackedSession& row, bool waiting, std::uint64_t now) {
    if (waiting) {
        if (row.registry_waiting || !row.inferred || row.pending_human > 0 || row.notification_attention) return false;
        row.registry_waiting = true;
        row.notification_attention = true;
        row.attention_since_ms = now;
        row.subagents = 0;
        row.raw_status = Status::Attention;
        row.watch_armed = false;
        row.watch_mtime_ms.reset();
        if (row.status != Status::Attention) store.registry_prompt_ids.push_back(row.session_id);
        return settle_status(row, now);
    }
    if (!row.registry_waiting) return false;
    row.registry_waiting = false;
    row.notification_attention = false;
    row.attention_since_ms.reset();
    row.raw_status = row.registry_busy ? Status::Working : Status::Idle;
    return settle_status(row, now);
}

}  // namespace

bool refresh_busy(TrackedSession& row, std::uint64_t now) {
    const bool fresh = report_fresh(row, now);
    // Claude Code counts subagents as part of being busy; a fresh report that
    // it is not busy means none are left, whatever SubagentStop events we missed.
    if (fresh && !row.registry_busy) row.subagents = 0;
    row.busy = row.registry_busy && fresh;

    const Status s = effective_status(row);
    if (s == row.status) return false;
    row.status = s;
    // An adopted row that Claude Code keeps reporting busy has been working
    // since we first saw it; do not make it look as if it just started.
    row.status_since_ms = row.inferred && row.busy ? std::min(row.status_since_ms, now) : now;
    row.last_event_ms = now;
    return true;
}

bool infer_idle_from_registry(TrackedSession& row, std::uint64_t now) {
    // A Working status that the transcript watch set is the watch's to end.
    if (row.raw_status != Status::Working || row.watch_armed) return false;
    if (!row.registry_idle) return false;
    if (row.transcript_mtime_ms && elapsed_ms(now, *row.transcript_mtime_ms) < kTranscriptQuietMs) return false;
    if (!row.registry_updated_ms) return false;
    const std::uint64_t updated = *row.registry_updated_ms;
    // Only a report newer than the last hook event may overrule it.
    if (elapsed_ms(now, updated) >= kRegistryFreshMs || row.last_event_ms >= updated) return false;

    row.raw_status = Status::Idle;
    row.watch_armed = false;
    row.watch_mtime_ms.reset();
    row.dead_since_ms.reset();
    const Status s = effective_status(row);
    if (s == row.status) return false;
    row.status = s;
    row.status_since_ms = now;
    return true;
}

bool apply_registry_entry(SessionStore& store, const RegistryEntry& entry) {
    const std::uint64_t now = store.now_ms();
    TrackedSession* row = find_row(store, entry.session_id);
    if (!row) return false;

    if (entry.pid && *entry.pid != 0) {
        if (row->claude_pid != entry.pid) row->claude_started.reset();
        row->claude_pid = entry.pid;
        if (entry.proc_start) row->claude_started = entry.proc_start;
    }
    if (entry.started_at) row->registry_started_ms = entry.started_at;
    row->registry_updated_ms = entry.updated_at;

    const std::string word = normalised_word(entry.status);
    row->registry_busy = registry_status(entry.status) == Status::Working && !busy_report_outlived(*row);
    row->registry_idle = entry.status && (word == "waiting" || word == "idle");

    bool changed = entry.status && take_registry_wait(store, *row, word == "waiting", now);
    changed = refresh_busy(*row, now) || changed;
    changed = infer_idle_from_registry(*row, now) || changed;

    std::optional<std::string> name;
    if (entry.name) {
        std::string_view trimmed = text::trim(*entry.name);
        if (!trimmed.empty()) name = std::string(trimmed);
    }
    const bool user = entry.name_source && text::iequals_ascii(text::trim(*entry.name_source), "user");
    const bool derived = !user && entry.name_source && text::iequals_ascii(text::trim(*entry.name_source), "derived");
    if (name == row->registry_name && user == row->name_user_sourced && derived == row->name_derived) return changed;

    row->registry_name = std::move(name);
    row->name_user_sourced = user;
    row->name_derived = derived;
    const std::string before = row->title;
    refresh_title(*row);
    return changed || row->title != before;
}

void apply_registry(SessionStore& store, const std::vector<RegistryEntry>& entries) {
    const std::uint64_t now = store.now_ms();
    std::set<std::string_view> reported;
    for (const RegistryEntry& e : entries) {
        apply_registry_entry(store, e);
        reported.insert(e.session_id);
    }
    for (auto& [id, row] : store.sessions) {
        if (reported.contains(id)) continue;
        row.registry_busy = false;
        row.registry_idle = false;
        row.registry_updated_ms.reset();
        refresh_busy(row, now);
        if (row.registry_name || row.name_user_sourced) {
            row.registry_name.reset();
            row.name_user_sourced = false;
            row.name_derived = false;
            refresh_title(row);
        }
    }
}

// ---------------------------------------------------------------------------

void push_human_wait(SessionStore& store, const std::string& session_id) {
    TrackedSession* row = find_row(store, session_id);
    if (!row) return;
    const std::uint64_t now = store.now_ms();
    if (row->pending_human < kU32Max) ++row->pending_human;
    if (row->status != Status::Attention) {
        row->status = Status::Attention;
        row->status_since_ms = now;
        row->last_event_ms = now;
    }
}

void clear_human_wait(SessionStore& store, const std::string& session_id) {
    TrackedSession* row = find_row(store, session_id);
    if (!row) return;
    const std::uint64_t now = store.now_ms();
    if (row->pending_human > 0) --row->pending_human;
    // With prompts left the rule gives Attention; without, it reads the raw status.
    settle_status(*row, now);
}

void clear_human_wait_answered(SessionStore& store, const std::string& session_id) {
    TrackedSession* row = find_row(store, session_id);
    if (!row) return;
    const std::uint64_t now = store.now_ms();
    const bool others_remain = row->pending_human > 1;
    if (row->pending_human > 0) --row->pending_human;
    if (others_remain) return;
    if (row->raw_status == Status::Dead) {
        // A gone process does not go back to work, but with the last prompt
        // answered it must not go on showing Attention either.
        settle_status(*row, now);
        return;
    }
    if (row->notification_attention) {
        // Claude Code itself still waits for the user in the terminal.
        settle_status(*row, now);
        return;
    }
    row->notification_attention = false;
    row->attention_since_ms.reset();
    row->dead_since_ms.reset();
    row->raw_status = Status::Working;
    row->status = Status::Working;
    row->status_since_ms = now;
    row->last_event_ms = now;
}

void note_terminal_decision(SessionStore& store, const std::string& session_id, bool ran, std::uint64_t decided_at) {
    TrackedSession* row = find_row(store, session_id);
    if (!row || row->raw_status == Status::Dead || row->newest_hook_ms > decided_at) return;
    // The prompt Claude Code told of is behind it, whatever it said of it.
    row->notification_attention = false;
    row->attention_since_ms.reset();
    row->registry_waiting = false;
    row->raw_status = ran ? Status::Working : Status::Idle;
    // A busy report read before the decision speaks of the turn that asked:
    // Esc or No ended it, and the row must not go on working until the next
    // read of the registry.
    if (!ran) note_rest(*row, decided_at);
    row->watch_armed = false;
    row->watch_mtime_ms.reset();
    settle_status(*row, store.now_ms());
}

// ---------------------------------------------------------------------------

void set_custom_name(SessionStore& store, const std::string& session_id, const std::optional<std::string>& name) {
    std::optional<std::string> cleaned;
    if (name) {
        std::string_view trimmed = text::trim(*name);
        // A name of nothing but invisible controls cleans to nothing; it must
        // not stand as an empty name that still marks the session user-named.
        if (!trimmed.empty()) {
            std::string c = clean_title(trimmed);
            if (!text::trim(c).empty()) cleaned = std::move(c);
        }
    }

    if (cleaned) {
        auto [it, inserted] = store.custom_names.try_emplace(session_id, *cleaned);
        if (inserted || it->second != *cleaned) {
            it->second = *cleaned;
            store.names_dirty = true;
        }
    } else if (store.custom_names.erase(session_id) > 0) {
        store.names_dirty = true;
    }

    if (TrackedSession* row = find_row(store, session_id)) {
        row->custom_name = std::move(cleaned);
        refresh_title(*row);
    }
}

void adopt_session(SessionStore& store, const std::string& session_id, std::optional<std::string> cwd,
                   std::optional<std::string> transcript_path, Status status, std::string_view title_text,
                   std::uint64_t time) {
    if (store.sessions.contains(session_id) || store.tombstones.contains(session_id)) return;

    TrackedSession row = new_tracked_session(session_id, store.now_ms());
    row.cwd = std::move(cwd);
    row.transcript_path = std::move(transcript_path);
    row.inferred = true;
    row.raw_status = status;
    row.status = status;
    row.status_since_ms = time;
    row.last_event_ms = time;
    row.first_prompt = text::trim(title_text).empty() ? std::string(kNoTitle) : std::string(title_text);
    if (auto it = store.custom_names.find(session_id); it != store.custom_names.end()) row.custom_name = it->second;
    // The first prompt is set, so this reads no transcript: the custom name,
    // then the given text.
    refresh_title(row);
    store.sessions.emplace(session_id, std::move(row));
}

}  // namespace tallyhand::core
