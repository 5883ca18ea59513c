#pragma once
// The `marks` record of the shared context: which session the user is looking
// at, which sessions have news not yet seen, when each was last visited, and
// when something was last typed into each (a mark silences the session's idle
// toast for a while). The focus watcher, the jump and the wakes write it; the
// UI state and the toasts read it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/shared/shared_ctx.hpp"
#include "core/common/clock.hpp"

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

// Records that text was just typed into the session.
inline void mark_session(SharedCtx& ctx, const std::string& session_id, const Clock& wall = SystemClock::instance()) {
    auto marks = ctx.marks.lock();
    if (!*marks) *marks = std::make_shared<SessionMarks>();
    (*marks)->marks[session_id] = wall.now_ms();
}

}  // namespace tallyhand::app
