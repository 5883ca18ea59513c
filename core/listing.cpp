/*
 * Turns rows of the session store into plain values for display, for finding a session's window
 * and for id lookups. Listing maps each row through `summarise`, sorts the results and hands back
 * only the summaries. The jump functions share `title_candidates` and `known_pid`, so a process id
 * of 0 reads as unknown wherever one is reported. Liveness comes from `effective_status`, except
 * in `has_real_title`, which looks at the row's raw status. The store is taken by const reference
 * throughout, and nothing is kept between calls.
 */
#include "core/listing.hpp"

#include <algorithm>

#include "core/common/text.hpp"
#include "core/naming.hpp"

namespace tallyhand::core {

namespace {

// Process id 0 is never a Claude Code process; a row holding it knows none.
std::optional<std::uint32_t> known_pid(const TrackedSession& row) {
    if (row.claude_pid && *row.claude_pid != 0) return row.claude_pid;
    return std::nullopt;
}

SessionSummary summarise(const TrackedSession& row, std::uint64_t now) {
    SessionSummary s;
    s.session_id = row.session_id;
    s.project = project_label(row.cwd);
    s.title = row.title;
    s.cwd = row.cwd.value_or(std::string());
    s.branch = row.branch;
    s.last_prompt = row.last_prompt;
    s.claude_pid = known_pid(row);
    s.status = effective_status(row);
    s.status_age_ms = elapsed_ms(now, row.status_since_ms);
    // The registry's start time wins when present, then the row's own unless it is 0, which counts
    // as unset, and last the creation time.
    const std::uint64_t started = row.registry_started_ms  ? *row.registry_started_ms
                                  : row.started_at_ms != 0 ? row.started_at_ms
                                                           : row.created_ms;
    // An adopted row can have been active before we first saw it.
    s.age_ms = elapsed_ms(now, std::min(started, row.status_since_ms));
    s.work_started_ms = row.work_started_ms;
    s.last_work_ms = row.last_work_ms;
    s.subagents = row.subagents;
    s.inferred = row.inferred;
    return s;
}

// Order is preference: the registry name, offered only when it came from the user, then the AI
// title, then the row's title.
std::vector<std::string> title_candidates(const TrackedSession& row) {
    std::vector<std::string> out;
    auto offer = [&out](const std::optional<std::string>& candidate) {
        if (!candidate) return;
        std::string t(text::trim(*candidate));
        // Compared after trimming, so " build " and "build" yield one candidate; blank ones are
        // dropped, and the list can end up empty.
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
        out.push_back(std::move(t));
    };
    if (row.name_user_sourced) offer(row.registry_name);
    offer(row.ai_title);
    offer(row.title);
    return out;
}

}  // namespace

int status_rank(Status s) {
    switch (s) {
        case Status::Attention:
            return 4;
        case Status::Working:
            return 3;
        case Status::Waiting:
        // Sharing a rank leaves the order between these two to the latest event.
        case Status::Idle:
            return 1;
        case Status::Dead:
            return 0;
    }
    // Reached only by a value outside the cases above, which then sorts with Dead.
    return 0;
}

std::vector<SessionSummary> session_summaries(const SessionStore& store) {
    return session_summaries(store, store.now_ms());
}

// A single `now` serves all rows, so their elapsed times are measured to the same instant.
std::vector<SessionSummary> session_summaries(const SessionStore& store, std::uint64_t now) {
    // The summary doesn't carry the last event time, yet the sort needs it, so the two travel
    // together until the order is settled.
    struct Keyed {
        SessionSummary summary;
        std::uint64_t last_event_ms;
    };
    std::vector<Keyed> rows;
    rows.reserve(store.sessions.size());
    for (const auto& [id, row] : store.sessions) rows.push_back({summarise(row, now), row.last_event_ms});

    std::sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
        const int ra = status_rank(a.summary.status), rb = status_rank(b.summary.status);
        if (ra != rb) return ra > rb;
        if (a.last_event_ms != b.last_event_ms) return a.last_event_ms > b.last_event_ms;
        // Byte order, a proper prefix first: what std::string's comparison does.
        return a.summary.session_id < b.summary.session_id;
    });

    std::vector<SessionSummary> out;
    out.reserve(rows.size());
    for (Keyed& k : rows) out.push_back(std::move(k.summary));
    return out;
}

// A dead session still gives a target, with `dead` set; none means only that the id has no row.
std::optional<JumpTarget> jump_target(const SessionStore& store, const std::string& session_id) {
    auto it = store.sessions.find(session_id);
    if (it == store.sessions.end()) return std::nullopt;
    const TrackedSession& row = it->second;
    JumpTarget t;
    t.titles = title_candidates(row);
    t.cwd = row.cwd;
    t.claude_pid = known_pid(row);
    t.dead = effective_status(row) == Status::Dead;
    return t;
}

std::optional<JumpTarget> closed_jump_target(const std::vector<ClosedSession>& closed, const std::string& session_id) {
    for (const ClosedSession& e : closed) {
        // Forgotten entries are passed over rather than ending the search, so a later entry with
        // the same id can still match.
        if (e.forgotten || e.id != session_id) continue;
        JumpTarget t;
        // The stored title is used as it stands, without the trimming of `title_candidates`, and
        // the process id stays unset.
        t.titles = {e.title};
        t.cwd = e.cwd;
        t.dead = true;
        return t;
    }
    return std::nullopt;
}

bool is_live_jump_target(const TrackedSession& row) {
    return known_pid(row) && effective_status(row) != Status::Dead;
}

std::vector<LiveJumpTarget> live_jump_targets(const SessionStore& store) {
    std::vector<LiveJumpTarget> out;
    for (const auto& [id, row] : store.sessions) {
        if (!is_live_jump_target(row)) continue;
        // Dereferencing `known_pid` relies on the check above, which lets through only rows that
        // have one.
        out.push_back({id, title_candidates(row), *known_pid(row)});
    }
    return out;
}

bool contains_session(const SessionStore& store, const std::string& session_id) {
    return store.sessions.contains(session_id);
}

std::set<std::string> session_ids(const SessionStore& store) {
    std::set<std::string> out;
    for (const auto& [id, row] : store.sessions) out.insert(id);
    return out;
}

std::vector<std::pair<std::string, std::vector<std::uint32_t>>> session_pids(const SessionStore& store) {
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
    for (const auto& [id, row] : store.sessions) {
        // The inner list holds exactly one id here; rows without a known one are left out.
        if (auto pid = known_pid(row)) out.emplace_back(id, std::vector<std::uint32_t>{*pid});
    }
    return out;
}

// None covers both an unknown session and a row without a path; `contains_session` tells them
// apart.
std::optional<std::string> transcript_path_of(const SessionStore& store, const std::string& session_id) {
    auto it = store.sessions.find(session_id);
    if (it == store.sessions.end()) return std::nullopt;
    return it->second.transcript_path;
}

std::vector<std::pair<std::string, std::optional<std::string>>> transcript_paths(const SessionStore& store) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    out.reserve(store.sessions.size());
    for (const auto& [id, row] : store.sessions) out.emplace_back(id, row.transcript_path);
    return out;
}

bool has_real_title(const TrackedSession& row) {
    // A raw Dead row passes only while `pending_human` is nonzero, and even then it needs a title
    // other than `kNoTitle`.
    if (row.pending_human == 0 && row.raw_status == Status::Dead) return false;
    return row.title != kNoTitle;
}

}  // namespace tallyhand::core
