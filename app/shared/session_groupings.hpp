#pragma once
// How sessions group beyond their rows: the terminal window each open
// session's process runs in, as a group label (`session_groups`, written
// whole by the window watch, read by the carry-over snapshot), and whether a
// session was started from Claude's desktop app (`desktop_ids`, kept by the
// desktop watch, shown as a flag on the rows). `SessionGroupings` owns both
// tables and their locks; the shared context holds the one the program runs
// with. It sits in `shared/` because the UI state reads the desktop flags.
// Each table is taken alone.
#include <map>
#include <string>
#include <utility>

#include "core/common/sync.hpp"

namespace tallyhand::app {

class SessionGroupings {
public:
    SessionGroupings() = default;
    SessionGroupings(const SessionGroupings&) = delete;
    SessionGroupings& operator=(const SessionGroupings&) = delete;

    // --- windows ---
    // Replaces every label: session id -> the label of its window's group.
    void set_window_groups(std::map<std::string, std::string> groups);
    std::map<std::string, std::string> window_groups() const;

    // --- the desktop app ---
    // Records each session's flag (true: started from the desktop app);
    // true when a session now counts as the desktop's that did not before.
    bool record_desktop(const std::map<std::string, bool>& flags);
    std::map<std::string, bool> desktop_ids() const;
    // Runs `see` on the flags under the lock, for a reader that looks up
    // many sessions at once.
    template <class See>
    auto visit_desktop_ids(See&& see) const {
        return desktop_ids_.see(std::forward<See>(see));
    }

private:
    mutable Mutex<std::map<std::string, std::string>> window_groups_{"session_groups", LockId::session_groups};
    mutable Mutex<std::map<std::string, bool>> desktop_ids_{"desktop_ids", LockId::desktop_ids};
};

}  // namespace tallyhand::app
