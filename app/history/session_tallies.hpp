#pragma once
// What is tallied per session from its transcript and its captures: the token
// usage the toasts and rows show (`usage`), the token totals (`token_totals`),
// the time of the latest model call and the cache lifetime its cache write
// named (`last_calls`, `call_cache_ttls`), and the prompt-cache expiry
// remembered for the Recently closed list (`cache_memory`).
// `SessionTallies` owns the five and their locks; the shared context holds
// the one the program runs with. The token tally (`app/history/token_tally.*`)
// fills the totals and calls, the engine's toasts the usage, the tick's cache
// timers the remembered expiries (under `status_info`); the UI-state push reads
// them all.
//
// The usage is refreshed and the expiries remembered in steps that must see
// one table, so those are reached through callables run under the lock. The
// rows' status lines read the expiries, calls and lifetimes together
// (`visit_cache_tables`), in that order, under `status_info`.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/common/sync.hpp"

namespace tallyhand::core {
struct SessionUsage;
}  // namespace tallyhand::core

namespace tallyhand::app {

// Session id -> its token usage as last read from its transcript.
using UsageTable = std::map<std::string, std::shared_ptr<core::SessionUsage>>;
// Session id -> a figure of the session (a token count, a time in Unix ms, a
// lifetime in ms).
using SessionFigures = std::map<std::string, std::uint64_t>;

class SessionTallies {
public:
    SessionTallies() = default;
    SessionTallies(const SessionTallies&) = delete;
    SessionTallies& operator=(const SessionTallies&) = delete;

    // --- token usage ---
    // Runs `change` on the usage under the lock and returns what it returns.
    template <class Change>
    auto edit_usage(Change&& change) {
        return usage_.with(std::forward<Change>(change));
    }
    template <class See>
    auto visit_usage(See&& see) const {
        return usage_.see(std::forward<See>(see));
    }
    void clear_usage();

    // --- token totals ---
    // Runs `change` on the totals under the lock, so a pass decides whether
    // they changed against the totals it replaces, and returns what it
    // returns.
    template <class Change>
    auto edit_token_totals(Change&& change) {
        return totals_.with(std::forward<Change>(change));
    }
    template <class See>
    auto visit_token_totals(See&& see) const {
        return totals_.see(std::forward<See>(see));
    }
    SessionFigures token_totals() const;

    // --- latest calls and their cache lifetimes ---
    // Replaces both tables, each alone under its lock.
    void set_calls(SessionFigures calls, SessionFigures cache_ttls);
    SessionFigures last_calls() const;

    // --- remembered cache expiries (Unix ms) ---
    // Runs `change` on the expiries under the lock and returns what it
    // returns.
    template <class Change>
    auto edit_cache_memory(Change&& change) {
        return memory_.with(std::forward<Change>(change));
    }
    template <class See>
    auto visit_cache_memory(See&& see) const {
        return memory_.see(std::forward<See>(see));
    }

    // Runs `see` on the remembered expiries, the latest calls and their cache
    // lifetimes, the three locked together, and returns what it returns.
    template <class See>
    auto visit_cache_tables(See&& see) const {
        auto memory = memory_.lock();
        auto calls = calls_.lock();
        auto ttls = ttls_.lock();
        return std::forward<See>(see)(static_cast<const SessionFigures&>(*memory),
                                      static_cast<const SessionFigures&>(*calls),
                                      static_cast<const SessionFigures&>(*ttls));
    }

private:
    mutable Mutex<UsageTable> usage_{"usage", LockId::usage};
    mutable Mutex<SessionFigures> totals_{"token_totals", LockId::token_totals};
    mutable Mutex<SessionFigures> calls_{"last_calls", LockId::last_calls};
    mutable Mutex<SessionFigures> ttls_{"call_cache_ttls", LockId::call_cache_ttls};
    mutable Mutex<SessionFigures> memory_{"cache_memory", LockId::cache_memory};
};

}  // namespace tallyhand::app
