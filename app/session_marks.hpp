#pragma once
// The `marks` record of the shared context: which session the user is looking
// at, which sessions have news not yet seen, and when each was last visited.
// The focus watcher and the jump write it; the UI state reads it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tallyhand::app {

struct SessionMarks {
    // The session whose terminal was last found in front.
    std::optional<std::string> focused;
    // Whether `focused` is in front now.
    bool here = false;
    // Sessions with news the user has not looked at.
    std::set<std::string> unseen;
    // Session id -> Unix ms of the last visit.
    std::map<std::string, std::uint64_t> visited;
};

// Stores `now_ms` as the session's last visit, replacing an earlier one.
inline void record_visit(SessionMarks& marks, const std::string& session_id, std::uint64_t now_ms) {
    marks.visited[session_id] = now_ms;
}

}  // namespace tallyhand::app
