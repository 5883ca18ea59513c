#pragma once
// The session marks: which session the user is looking at, which sessions
// have news not yet seen, when each was last visited, and when something was
// last typed into each (a mark silences the session's idle toast for a
// while). The focus watcher, the jump and the wakes write them; the UI state
// and the toasts read them. `SessionMarksTable` owns the record and its lock,
// `marks`; the shared context holds the one the program runs with.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/shared/shared_ctx.hpp"
#include "core/common/clock.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

// Text typed into a session within this window keeps its finish from being
// news and silences its idle toast.
inline constexpr std::uint64_t kMarkQuietMs = 300'000;

struct SessionMarks {
    // The session whose terminal was last found in front.
    std::optional<std::string> focused;
    // Whether `focused` is in front now.
    bool here = false;
    // Sessions with news the user has not looked at.
    std::set<std::string> unseen;
    // Session id -> Unix ms of the last visit.
    std::map<std::string, std::uint64_t> visited;
    // Session id -> Unix ms of the last time text was typed into it.
    std::map<std::string, std::uint64_t> marks;
};

// Stores `now_ms` as the session's last visit, replacing an earlier one.
inline void record_visit(SessionMarks& marks, const std::string& session_id, std::uint64_t now_ms) {
    marks.visited[session_id] = now_ms;
}

class SessionMarksTable {
public:
    SessionMarksTable() = default;
    SessionMarksTable(const SessionMarksTable&) = delete;
    SessionMarksTable& operator=(const SessionMarksTable&) = delete;

    // Records that text was typed into the session at `now_ms`.
    void mark_typed(const std::string& session_id, std::uint64_t now_ms);
    // When text was last typed into the session; none when never.
    std::optional<std::uint64_t> typed_at(const std::string& session_id) const;
    // The session whose terminal is in front now; none when no session's is.
    std::optional<std::string> in_front() const;
    // The person reached the session by a jump: its news is seen, and
    // `now_ms` is its last visit.
    void record_jump(const std::string& session_id, std::uint64_t now_ms);
    // Runs `change` on the record under the lock, for the steps that read
    // and write it as one (a focus pass, the rows' marks), and returns what
    // `change` returns.
    template <class Change>
    auto edit(Change&& change) {
        return marks_.with(std::forward<Change>(change));
    }
    SessionMarks snapshot() const;

private:
    mutable Mutex<SessionMarks> marks_{"marks", LockId::marks};
};

// Records that text was just typed into the session.
inline void mark_session(SharedCtx& ctx, const std::string& session_id, const Clock& wall = SystemClock::instance()) {
    ctx.marks->mark_typed(session_id, wall.now_ms());
}

}  // namespace tallyhand::app
