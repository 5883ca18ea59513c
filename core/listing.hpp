#pragma once
// Read-only views of the session table: the session list in display order, the
// jump targets the terminal finder needs to raise a session's window, and small
// lookups (ids, process ids, transcript paths).
//
// Every call runs under the caller's `store` lock and returns copies, so the
// caller can let go of the lock before it uses the result.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.hpp"

namespace tallyhand::core {

// One listed session, from which the UI row is built.
struct SessionSummary {
    std::string session_id;
    std::string project;
    std::string title;
    std::string cwd;  // empty when the row has none
    std::optional<std::string> branch;
    std::optional<std::string> last_prompt;
    std::optional<std::uint32_t> claude_pid;
    Status status = Status::Idle;     // effective, computed afresh
    std::uint64_t status_age_ms = 0;  // since the shown status last changed
    std::uint64_t age_ms = 0;         // since the session started (or was first seen active)
    std::optional<std::uint64_t> work_started_ms;
    std::optional<std::uint64_t> last_work_ms;
    std::uint32_t subagents = 0;
    bool inferred = false;

    bool operator==(const SessionSummary&) const = default;
};

// What the terminal finder needs to find and raise a session's console window.
struct JumpTarget {
    std::vector<std::string> titles;  // window-title candidates, best first, at most three
    std::optional<std::string> cwd;
    std::optional<std::uint32_t> claude_pid;
    bool dead = false;  // effectively Dead, or closed

    bool operator==(const JumpTarget&) const = default;
};

// A live session the focus and window watchers can match against windows.
struct LiveJumpTarget {
    std::string session_id;
    std::vector<std::string> titles;
    std::uint32_t claude_pid = 0;

    bool operator==(const LiveJumpTarget&) const = default;
};

// Order rank of a shown status: Attention, then Working, then Waiting and Idle
// alike, then Dead.
int status_rank(Status s);

// Every row as a summary, in display order: rank, then most recent hook event,
// then session id, so the order is total.
std::vector<SessionSummary> session_summaries(const SessionStore& store);
// The same, with elapsed times counted up to `now` (Unix ms) rather than the
// store's clock read afresh.
std::vector<SessionSummary> session_summaries(const SessionStore& store, std::uint64_t now);

// None when the session has no row.
std::optional<JumpTarget> jump_target(const SessionStore& store, const std::string& session_id);
// From the first visible closed entry of that id; none when there is none.
std::optional<JumpTarget> closed_jump_target(const std::vector<ClosedSession>& closed, const std::string& session_id);
// Jump targets of every row that is not effectively Dead and knows its
// process id; in no particular order.
std::vector<LiveJumpTarget> live_jump_targets(const SessionStore& store);
// Whether `live_jump_targets` takes this row (asked where only "any?" matters).
bool is_live_jump_target(const TrackedSession& row);

bool contains_session(const SessionStore& store, const std::string& session_id);
std::set<std::string> session_ids(const SessionStore& store);
// (session id, its process ids) for every row that knows its process id.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> session_pids(const SessionStore& store);
std::optional<std::string> transcript_path_of(const SessionStore& store, const std::string& session_id);
// Every row's session id with its transcript path, present or not.
std::vector<std::pair<std::string, std::optional<std::string>>> transcript_paths(const SessionStore& store);

// Whether the row is worth keeping in the open-sessions snapshot: it has a real
// title and is not a dead session without a pending prompt.
bool has_real_title(const TrackedSession& row);

}  // namespace tallyhand::core
