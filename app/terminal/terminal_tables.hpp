#pragma once
// What the terminal side remembers of the sessions between passes: the tab
// each session was last found in (`tab_ids`), the process chain of the window
// in front with when it was sampled (`foreground cache`), and the executable
// each session's Claude Code ran (`claude_programs`). `TerminalTables` owns
// the three and their locks; the shared context holds the one the program
// runs with. Each table is taken alone: no function takes one lock while
// holding another.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/sync.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

// The process-id chain of the window in front and when it was sampled.
struct ForegroundSample {
    std::vector<std::uint32_t> chain;
    std::uint64_t sampled_at_ms = 0;
};

class TerminalTables {
public:
    TerminalTables() = default;
    TerminalTables(const TerminalTables&) = delete;
    TerminalTables& operator=(const TerminalTables&) = delete;

    // --- tab ids ---
    std::map<std::string, platform::TabRuntimeId> tab_ids() const;
    // Gives the tab to the session, taking it from any other that had it;
    // false when the session had it already.
    bool assign_tab(const std::string& session_id, const platform::TabRuntimeId& tab);
    // Runs `use` with the session's tab (none when none is known) while the
    // table stays locked, so the tab stays the session's until it returns.
    template <class Use>
    auto with_tab_held(const std::string& session_id, Use&& use) {
        auto tabs = tab_ids_.lock();
        std::optional<platform::TabRuntimeId> stored;
        if (auto it = tabs->find(session_id); it != tabs->end()) stored = it->second;
        return std::forward<Use>(use)(stored);
    }

    // --- the window in front ---
    void store_foreground(ForegroundSample sample);
    // The last sample stored; none before the first.
    std::optional<ForegroundSample> foreground() const;

    // --- the program each session ran ---
    // The executable the session's Claude Code ran, as a listing saw it.
    std::optional<std::string> program_of(const std::string& session_id) const;
    // Forgets the programs of sessions not in `known`, then records `seen`
    // (session id, executable) over what was there.
    void refresh_programs(const std::set<std::string>& known, std::vector<std::pair<std::string, std::string>> seen);
    std::map<std::string, std::string> programs() const;

private:
    mutable Mutex<std::map<std::string, platform::TabRuntimeId>> tab_ids_{"tab_ids", LockId::tab_ids};
    mutable Mutex<std::optional<ForegroundSample>> foreground_{"foreground cache", LockId::foreground};
    // Session id -> the executable its Claude Code process ran, as the
    // listing saw it while the session lived; a resume runs it when no
    // claude is on the search path.
    mutable Mutex<std::map<std::string, std::string>> programs_{"claude_programs", LockId::claude_programs};
};

}  // namespace tallyhand::app
