/*
 * Each call takes one table's lock and returns a copy or a plain flag, so a caller's map stays as
 * it was while the table moves on.
 */
#include "app/shared/session_groupings.hpp"

namespace tallyhand::app {

void SessionGroupings::set_window_groups(std::map<std::string, std::string> groups) {
    *window_groups_.lock() = std::move(groups);
}

std::map<std::string, std::string> SessionGroupings::window_groups() const { return *window_groups_.lock(); }

bool SessionGroupings::record_desktop(const std::map<std::string, bool>& flags) {
    bool changed = false;
    auto ids = desktop_ids_.lock();
    for (const auto& [id, flag] : flags) {
        auto it = ids->find(id);
        // Only a rise counts: a new id with true reports a change, true to false is stored
        // silently. Ids missing from `flags` keep their old value.
        if (flag && (it == ids->end() || !it->second)) changed = true;
        (*ids)[id] = flag;
    }
    return changed;
}

std::map<std::string, bool> SessionGroupings::desktop_ids() const { return *desktop_ids_.lock(); }

}  // namespace tallyhand::app
