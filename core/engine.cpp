#include "core/engine.hpp"

#include <algorithm>
#include <limits>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/log_target.hpp"
#include "core/naming.hpp"

namespace tallyhand::core {

namespace {

constexpr std::uint32_t kU32Top = std::numeric_limits<std::uint32_t>::max();

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Without a prompt from the hook (a session found after a restart, or one
// resumed), the title follows the latest prompt of its transcript, as it
// follows the latest prompt while the hook reports them: one rule before and
// after a restart.
bool wants_transcript_prompt(const TrackedSession& row) { return blank(row.hook_title) && blank(row.last_prompt); }

// The event gives the row a prompt or a title of the hook's own.
bool brings_prompt(const HookEvent& ev) {
    if (const auto* k = ev.kind.get<hook::SessionStart>()) return !blank(k->session_title);
    if (const auto* k = ev.kind.get<hook::UserPromptSubmit>()) {
        if (!k->prompt) return false;
        std::string_view lead = text::trim_start(*k->prompt);
        return !lead.empty() && lead.front() != '<';
    }
    return false;
}

// Takes what was read of the row's transcript, unless the row moved on while
// it was read: a prompt came, or the event names another transcript.
void take_transcript_look(TrackedSession& row, const std::optional<TranscriptLook>& look) {
    if (!look || row.first_prompt || !wants_transcript_prompt(row) || row.transcript_path != look->stamp.path) return;
    if (look->prompt) {
        row.first_prompt = look->prompt;
        row.promptless_transcript.reset();
    } else {
        row.promptless_transcript = look->stamp;
    }
}

// Stores the effective status; moves `status_since_ms` only on a change.
void recompute(TrackedSession& row, std::uint64_t t) {
    Status s = effective_status(row);
    if (s != row.status) {
        row.status = s;
        row.status_since_ms = t;
    }
}

void clear_watch(TrackedSession& row) {
    row.watch_armed = false;
    row.watch_mtime_ms.reset();
    row.dead_since_ms.reset();
}

void clear_notification_attention(TrackedSession& row) {
    row.notification_attention = false;
    row.attention_since_ms.reset();
    row.registry_waiting = false;
}

void forget_entry(ClosedSession& e) {
    e.forgotten = true;
    e.last_prompt.reset();
}

// Whether the event sets the session's status (and so takes its place in
// the order of the session's events).
bool sets_status(const HookKind& kind) {
    if (const auto* k = kind.get<hook::Notification>()) {
        const std::string type = k->notification_type.value_or("");
        return type == "permission_prompt" || type == "elicitation_dialog";
    }
    return kind.is<hook::SessionStart>() || kind.is<hook::UserPromptSubmit>() || kind.is<hook::Stop>();
}

// An event received before one already applied: it keeps what it tells of
// the session (its prompt, its title) and leaves the status, which the later
// event has settled.
void apply_late_event(TrackedSession& row, const HookEvent& ev, std::uint64_t t) {
    if (const auto* k = ev.kind.get<hook::UserPromptSubmit>()) {
        // Unless a later prompt is known already.
        if (k->prompt && (!row.work_started_ms || *row.work_started_ms <= t)) {
            std::string_view lead = text::trim_start(*k->prompt);
            if (!lead.empty() && lead.front() != '<') row.last_prompt = *k->prompt;
        }
    } else if (const auto* k = ev.kind.get<hook::SessionStart>()) {
        if (k->session_title && !row.hook_title) row.hook_title = k->session_title;
        if (ev.claude_pid && *ev.claude_pid != 0 && !row.claude_pid) row.claude_pid = ev.claude_pid;
    }
    refresh_title(row);
    log::debug(kEngineLog, "late event leaves the status to a later one",
               {{"session_id", row.session_id},
                {"event", std::string(ev.kind.name())},
                {"received_at", t},
                {"newest", row.newest_hook_ms}});
}

std::optional<Toast> apply_to_row(TrackedSession& row, const HookEvent& ev, std::uint64_t t) {
    const HookKind& kind = ev.kind;
    Toast toast;
    bool raise = false;

    if (sets_status(kind)) row.newest_hook_ms = t;

    if (const auto* k = kind.get<hook::SessionStart>()) {
        row.started_at_ms = t;
        // 0 is no process; it must not replace a process id we already know.
        if (ev.claude_pid && *ev.claude_pid != 0) {
            if (row.claude_pid != ev.claude_pid) row.claude_started.reset();
            row.claude_pid = ev.claude_pid;
        }
        if (k->session_title) row.hook_title = k->session_title;
        refresh_title(row);
        row.raw_status = Status::Idle;
        clear_watch(row);
        note_rest(row, t);
        recompute(row, t);
        clear_notification_attention(row);
    } else if (const auto* k = kind.get<hook::UserPromptSubmit>()) {
        if (k->prompt) {
            std::string_view lead = text::trim_start(*k->prompt);
            if (!lead.empty() && lead.front() != '<') row.last_prompt = *k->prompt;
        }
        refresh_title(row);
        row.raw_status = Status::Working;
        clear_watch(row);
        Status shown = row.pending_human > 0 ? Status::Attention : Status::Working;
        if (shown != row.status) {
            row.status = shown;
            row.status_since_ms = t;
        }
        clear_notification_attention(row);
        row.work_started_ms = t;
        row.last_work_ms.reset();
    } else if (const auto* k = kind.get<hook::Notification>()) {
        refresh_title(row);
        const std::string type = k->notification_type.value_or("");
        if (type == "idle_prompt") {
            log::debug(kEngineLog, "idle_prompt: no status change, no toast (R-2.3, §47)",
                       {{"session_id", row.session_id}});
            // Claude Code has waited for the person a while: only a busy
            // report older than that, which no longer holds, gives way.
            note_rest(row, t);
            recompute(row, t);
        } else if (type == "permission_prompt" || type == "elicitation_dialog") {
            row.notification_attention = true;
            row.attention_since_ms = t;
            row.subagents = 0;
            row.raw_status = Status::Attention;
            clear_watch(row);
            if (row.status != Status::Attention) {
                row.status = Status::Attention;
                row.status_since_ms = t;
                toast.kind = kToastAttention;
                toast.body = k->message && !k->message->empty() ? *k->message : std::string(kAttentionFallback);
                raise = true;
            }
        } else {
            log::debug(kEngineLog, "notification ignored for status (R-2.1)",
                       {{"session_id", row.session_id}, {"notification_type", type}});
        }
    } else if (kind.is<hook::Stop>()) {
        refresh_title(row);
        clear_notification_attention(row);
        Status before = row.raw_status;
        row.raw_status = Status::Idle;
        clear_watch(row);
        note_rest(row, t);
        recompute(row, t);
        if (row.work_started_ms) row.last_work_ms = elapsed_ms(t, *row.work_started_ms);
        if (row.pending_human == 0 && before != Status::Idle) {
            toast.kind = kToastIdle;
            toast.body = row.title == kNoTitle ? std::string() : row.title;
            raise = true;
        }
    } else if (kind.is<hook::SubagentStart>()) {
        if (row.subagents < kU32Top) ++row.subagents;
    } else if (kind.is<hook::SubagentStop>()) {
        if (row.subagents > 0) --row.subagents;
    } else {
        log::debug(kEngineLog, "unknown hook event ignored (R-4.5)",
                   {{"session_id", row.session_id}, {"event", std::string(kind.name())}});
        refresh_title(row);
    }
    if (!raise) return std::nullopt;
    toast.session_id = row.session_id;
    toast.project = project_label(row.cwd);
    toast.at = t;
    return toast;
}

}  // namespace

std::string_view status_word(Status s) {
    switch (s) {
        case Status::Working:
            return "working";
        case Status::Waiting:
            return "waiting";
        case Status::Attention:
            return "attention";
        case Status::Idle:
            return "idle";
        case Status::Dead:
            return "dead";
    }
    return "idle";
}

SessionStore::SessionStore(std::unique_ptr<Clock> c) : clock(std::move(c)) {}

TrackedSession new_tracked_session(std::string session_id, std::uint64_t now) {
    TrackedSession row;
    row.session_id = std::move(session_id);
    row.title = std::string(kNoTitle);
    row.status_since_ms = now;
    row.last_event_ms = now;
    row.created_ms = now;
    return row;
}

bool busy_report_outlived(const TrackedSession& row) {
    return row.rest_at_ms != 0 && (!row.registry_updated_ms || *row.registry_updated_ms <= row.rest_at_ms);
}

void note_rest(TrackedSession& row, std::uint64_t at) {
    row.rest_at_ms = std::max(row.rest_at_ms, at);
    // The maintenance tick reads the registry every 10 s: a report it read
    // during the turn must not keep the row working until the next read.
    if (row.registry_busy && busy_report_outlived(row)) {
        row.registry_busy = false;
        row.busy = false;
    }
}

Status effective_status(const TrackedSession& row) {
    if (row.pending_human > 0) return Status::Attention;
    if (row.raw_status == Status::Idle && row.busy) return Status::Working;
    if (row.raw_status == Status::Idle && row.subagents > 0) return Status::Waiting;
    return row.raw_status;
}

void refresh_title(TrackedSession& row) {
    // A row adopted without a prompt holds the fallback in its place: that is
    // no prompt, and must not outrank the name Claude Code derived, as it
    // does not for a row a hook made.
    const bool offer_first_prompt = wants_transcript_prompt(row) && row.first_prompt != kNoTitle;

    const std::optional<std::string> none;
    const std::optional<std::string>* candidates[] = {
        &row.custom_name,
        row.name_user_sourced ? &row.registry_name : &none,
        &row.ai_title,
        row.name_user_sourced || row.name_derived ? &none : &row.registry_name,
        &row.hook_title,
        &row.last_prompt,
        offer_first_prompt ? &row.first_prompt : &none,
        row.name_derived ? &row.registry_name : &none,
    };
    for (const auto* c : candidates) {
        if (!*c) continue;
        if (auto t = title_from_text(**c)) {
            row.title = clean_title(*t);
            return;
        }
    }
    row.title = std::string(kNoTitle);
}

void add_tombstone(SessionStore& store, const std::string& session_id, std::uint64_t end_ms) {
    const std::uint64_t now = store.now_ms();
    std::erase_if(store.tombstones, [now](const auto& kv) { return elapsed_ms(now, kv.second) > kTombstoneKeepMs; });
    std::erase_if(store.cleared, [&](const std::string& id) { return !store.tombstones.contains(id); });
    store.tombstones[session_id] = end_ms;
}

std::optional<TrackedSession> remove_session(SessionStore& store, const std::string& session_id) {
    auto it = store.sessions.find(session_id);
    if (it == store.sessions.end()) return std::nullopt;
    TrackedSession row = std::move(it->second);
    store.sessions.erase(it);
    return row;
}

std::optional<TranscriptWant> transcript_wanted(const SessionStore& store, const HookEvent& ev) {
    // An ended session's events are dropped, but for the start of a new run.
    if (ev.kind.is<hook::SessionEnd>()) return std::nullopt;
    if (store.tombstones.contains(ev.session_id) && !ev.kind.is<hook::SessionStart>()) return std::nullopt;
    auto it = store.sessions.find(ev.session_id);
    const TrackedSession* row = it == store.sessions.end() ? nullptr : &it->second;
    if (row && (row->first_prompt || !wants_transcript_prompt(*row))) return std::nullopt;
    if (brings_prompt(ev)) return std::nullopt;
    std::optional<std::string> path = ev.transcript_path;
    if (!path && row) path = row->transcript_path;
    if (!path) return std::nullopt;
    TranscriptWant want;
    want.path = *path;
    if (row) want.promptless = row->promptless_transcript;
    return want;
}

std::vector<Toast> apply_event(SessionStore& store, const HookEvent& ev, const disk::DiskInterface& disk) {
    std::optional<TranscriptLook> look;
    if (auto want = transcript_wanted(store, ev)) look = look_for_latest_prompt(disk, want->path, want->promptless);
    return apply_event(store, ev, look);
}

std::vector<Toast> apply_event(SessionStore& store, const HookEvent& ev, const std::optional<TranscriptLook>& look) {
    const std::uint64_t t = ev.received_at ? *ev.received_at : store.now_ms();
    const std::string& id = ev.session_id;

    if (const auto* end = ev.kind.get<hook::SessionEnd>()) {
        auto it = store.sessions.find(id);
        if (it != store.sessions.end() && it->second.started_at_ms > t) {
            log::debug(kEngineLog, "ignoring stale reordered SessionEnd (older than this row's SessionStart)",
                       {{"session_id", id}, {"end_ts", t}, {"started_at_ms", it->second.started_at_ms}});
            return {};
        }
        const bool cleared = end->reason.value_or("") == "clear";
        // A conversation the person cleared away is a closed one too, to be
        // found again under Recently closed (its Claude Code goes on under a
        // new id; `cleared` keeps it from being offered as open).
        if (auto row = remove_session(store, id)) record_closed_session(store, *row, t);
        if (store.custom_names.erase(id) > 0) store.names_dirty = true;
        store.ended_ids.push_back(id);
        add_tombstone(store, id, t);
        if (cleared) {
            store.cleared.insert(id);
        } else {
            store.cleared.erase(id);
        }
        return {};
    }

    if (auto tomb = store.tombstones.find(id); tomb != store.tombstones.end()) {
        if (ev.kind.is<hook::SessionStart>() && t > tomb->second) {
            store.tombstones.erase(tomb);
            store.cleared.erase(id);  // resumed: a conversation of its own again
        } else {
            log::debug(kEngineLog, "ignoring event for ended session (R-2.5 tombstone)",
                       {{"session_id", id}, {"event", std::string(ev.kind.name())}});
            return {};
        }
    }

    auto it = store.sessions.find(id);
    if (it == store.sessions.end()) {
        TrackedSession row = new_tracked_session(id, t);
        if (auto name = store.custom_names.find(id); name != store.custom_names.end()) row.custom_name = name->second;
        it = store.sessions.emplace(id, std::move(row)).first;
    }
    TrackedSession& row = it->second;

    if (ev.cwd) row.cwd = ev.cwd;
    if (ev.transcript_path) row.transcript_path = ev.transcript_path;
    take_transcript_look(row, look);
    if (sets_status(ev.kind) && t < row.newest_hook_ms) {
        apply_late_event(row, ev, t);
        return {};
    }
    row.last_event_ms = t;
    const bool was_inferred = row.inferred;

    std::optional<Toast> toast = apply_to_row(row, ev, t);

    if (was_inferred) {
        const bool confirms = ev.kind.is<hook::SessionStart>() || ev.kind.is<hook::UserPromptSubmit>() ||
                              ev.kind.is<hook::Stop>() ||
                              (ev.kind.is<hook::Notification>() && row.notification_attention);
        if (confirms) {
            row.inferred = false;
            row.status_since_ms = t;
            row.last_event_ms = t;
        }
    }

    if (!toast) return {};
    if (auto last = row.toast_times.find(toast->kind);
        last != row.toast_times.end() && elapsed_ms(t, last->second) <= kToastThrottleMs)
        return {};
    row.toast_times[toast->kind] = t;
    return {std::move(*toast)};
}

// ---------------------------------------------------------------------------

ClosedSession closed_session_from_row(const TrackedSession& row, std::uint64_t closed_at_ms) {
    ClosedSession e;
    e.id = row.session_id;
    e.project = project_label(row.cwd);
    e.title = row.title;
    e.cwd = row.cwd;
    e.closed_at_ms = closed_at_ms;
    e.last_prompt = row.last_prompt;
    e.user_named = row.custom_name.has_value() || (row.name_user_sourced && row.registry_name.has_value());
    e.program = row.program;
    return e;
}

namespace {

// Whether the row's closing at `closed_at_ms` makes an entry: a titled
// session the list does not hold as closed as late or later.
bool files_as_closed(const std::vector<ClosedSession>& list, const TrackedSession& row, std::uint64_t closed_at_ms) {
    if (row.title == kNoTitle) return false;
    for (const ClosedSession& e : list) {
        if (e.id == row.session_id && e.closed_at_ms >= closed_at_ms) return false;
    }
    return true;
}

// Puts `entry` in place of its session's entries, newest first. An entry that
// knows no program (one rebuilt from Claude Code's files after a restart)
// keeps the one its session ran before: a resume needs it when no claude is
// on the search path, and nothing else remembers it.
void file_closed(std::vector<ClosedSession>& list, ClosedSession entry) {
    if (!entry.program) {
        for (const ClosedSession& e : list) {
            if (e.id == entry.id && e.program) {
                entry.program = e.program;
                break;
            }
        }
    }
    std::erase_if(list, [&](const ClosedSession& e) { return e.id == entry.id; });
    auto pos = std::find_if(list.begin(), list.end(),
                            [&](const ClosedSession& e) { return e.closed_at_ms <= entry.closed_at_ms; });
    list.insert(pos, std::move(entry));
}

}  // namespace

void record_closed_session(SessionStore& store, const TrackedSession& row, std::uint64_t closed_at_ms) {
    if (!files_as_closed(store.closed, row, closed_at_ms)) return;
    insert_closed_session(store, closed_session_from_row(row, closed_at_ms));
}

void insert_closed_session(SessionStore& store, ClosedSession entry) {
    file_closed(store.closed, std::move(entry));
    prune_closed_sessions(store.closed, store.closed_max_count, store.closed_max_age_ms, store.now_ms());
    store.closed_dirty = true;
}

bool awaits_retirement(const TrackedSession& row) {
    return row.pending_human == 0 && row.raw_status == Status::Dead && row.dead_since_ms.has_value();
}

std::vector<ClosedSession> closed_list_to_save(const SessionStore& store) {
    std::vector<ClosedSession> list = store.closed;
    for (const auto& [id, row] : store.sessions) {
        if (!awaits_retirement(row) || !files_as_closed(list, row, *row.dead_since_ms)) continue;
        file_closed(list, closed_session_from_row(row, *row.dead_since_ms));
    }
    return list;
}

bool prune_closed_sessions(std::vector<ClosedSession>& list, std::uint64_t max_count, std::uint64_t max_age_ms,
                           std::uint64_t now_ms) {
    bool changed = false;
    std::uint64_t staying = 0;
    for (ClosedSession& e : list) {
        if (e.forgotten) continue;
        const bool too_old = max_age_ms != 0 && elapsed_ms(now_ms, e.closed_at_ms) > max_age_ms;
        const bool too_many = max_count != 0 && staying >= max_count;
        if (too_old || too_many) {
            forget_entry(e);
            changed = true;
        } else {
            ++staying;
        }
    }
    std::vector<ClosedSession> kept;
    kept.reserve(list.size());
    std::size_t forgotten_seen = 0;
    bool removed = false;
    for (ClosedSession& e : list) {
        if (e.forgotten && ++forgotten_seen > kForgottenKept) {
            removed = true;
            continue;
        }
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
    return changed || removed;
}

void forget_closed_session(SessionStore& store, const std::optional<std::string>& session_id) {
    bool any = false;
    for (ClosedSession& e : store.closed) {
        if (e.forgotten) continue;
        if (session_id && e.id != *session_id) continue;
        forget_entry(e);
        any = true;
    }
    if (!any) return;
    prune_closed_sessions(store.closed, store.closed_max_count, store.closed_max_age_ms, store.now_ms());
    store.closed_dirty = true;
}

std::vector<ClosedSession> visible_closed_sessions(const SessionStore& store) {
    std::vector<ClosedSession> out;
    for (const ClosedSession& e : store.closed) {
        if (!e.forgotten && !store.sessions.contains(e.id)) out.push_back(e);
    }
    return out;
}

void sort_closed_newest_first(std::vector<ClosedSession>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ClosedSession& a, const ClosedSession& b) { return a.closed_at_ms > b.closed_at_ms; });
}

// ---------------------------------------------------------------------------

std::uint64_t unix_ms_from_filetime(std::uint64_t filetime) {
    constexpr std::uint64_t kEpochDelta = 116'444'736'000'000'000ULL;  // 1601 -> 1970 in 100 ns units
    if (filetime < kEpochDelta) return 0;
    const std::uint64_t since = filetime - kEpochDelta;
    return since / 10'000'000ULL * 1'000ULL + since % 10'000'000ULL / 10'000ULL;
}

std::uint64_t system_now_ms() { return unix_now_ms(); }

}  // namespace tallyhand::core
