/*
 * Locked access to what is remembered about tabs, the foreground window and programs. Readers get
 * copies made under the lock, so a result can be out of date but never changes under its holder.
 * While `with_tab_held` runs its callback, calls that need the tab table wait.
 */
#include "app/terminal/terminal_tables.hpp"

#include "app/terminal/focus.hpp"

namespace tallyhand::app {

std::map<std::string, platform::TabRuntimeId> TerminalTables::tab_ids() const { return *tab_ids_.lock(); }

bool TerminalTables::assign_tab(const std::string& session_id, const platform::TabRuntimeId& tab) {
    auto tabs = tab_ids_.lock();
    return assign_tab_id(*tabs, session_id, tab);
}

void TerminalTables::store_foreground(ForegroundSample sample) { *foreground_.lock() = std::move(sample); }

std::optional<ForegroundSample> TerminalTables::foreground() const { return *foreground_.lock(); }

std::optional<std::string> TerminalTables::program_of(const std::string& session_id) const {
    auto programs = programs_.lock();
    auto it = programs->find(session_id);
    if (it == programs->end()) return std::nullopt;
    return it->second;
}

void TerminalTables::refresh_programs(const std::set<std::string>& known,
                                      std::vector<std::pair<std::string, std::string>> seen) {
    auto programs = programs_.lock();
    // Forgetting comes first, so a session in `seen` is recorded even if `known` lacks it; a known
    // one not seen keeps its earlier program.
    std::erase_if(*programs, [&](const auto& e) { return !known.contains(e.first); });
    for (auto& [id, exe] : seen) (*programs)[id] = std::move(exe);
}

std::map<std::string, std::string> TerminalTables::programs() const { return *programs_.lock(); }

}  // namespace tallyhand::app
