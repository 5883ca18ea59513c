#pragma once
// The tables the tick keeps about prompt-cache timers: each session's parsed
// status-line capture (`status_info`), the automatic wakes given in the
// current idle stretch (`auto_woke`), and the expiry each "cachecold" warning
// was last given for (`cache_warned`). `CacheTimerTables` owns the three and
// their locks; the shared context holds the one the program runs with. It
// sits in `shared/` because the UI state reads the captures; the code that
// fills it is in `app/engine/cache_timers.*`.
//
// The captures are read and written in steps that must see one table (a
// refresh, the wake candidates, the rows' status lines), so they are reached
// through callables run under the lock. A wake is decided under `auto_woke`,
// which may be taken while `status_info` is held, never the other way round.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/data/status_info.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

// Session id -> its parsed capture.
using StatusInfoTable = std::map<std::string, std::shared_ptr<StatusInfo>>;
// Per session: the last automatic wake (Unix ms) and the wakes in the current
// idle stretch.
using AutoWakes = std::map<std::string, std::pair<std::uint64_t, std::uint32_t>>;

class CacheTimerTables {
public:
    CacheTimerTables() = default;
    CacheTimerTables(const CacheTimerTables&) = delete;
    CacheTimerTables& operator=(const CacheTimerTables&) = delete;

    // --- status-line captures ---
    // Runs `change` on the captures under the lock and returns what it
    // returns.
    template <class Change>
    auto edit_status(Change&& change) {
        return status_.with(std::forward<Change>(change));
    }
    template <class See>
    auto visit_status(See&& see) const {
        return status_.see(std::forward<See>(see));
    }

    // --- automatic wakes ---
    // Forgets the wakes of sessions without a capture in `table` (the
    // captures as a caller holds them under their lock).
    void forget_wakes_outside(const StatusInfoTable& table);
    // Runs `decide` on the wakes under the lock, so a wake is counted once
    // however many ticks decide at a time, and returns what it returns.
    template <class Decide>
    auto decide_wake(Decide&& decide) {
        return wakes_.with(std::forward<Decide>(decide));
    }
    AutoWakes wakes() const;

    // --- cache warnings ---
    // Records that the session's cache was warned of for `expires_at`;
    // returns the expiry warned of before, if any.
    std::optional<std::uint64_t> note_warning(const std::string& session_id, std::uint64_t expires_at);

private:
    mutable Mutex<StatusInfoTable> status_{"status_info", LockId::status_info};
    mutable Mutex<AutoWakes> wakes_{"auto_woke", LockId::auto_woke};
    mutable Mutex<std::map<std::string, std::uint64_t>> warned_{"cache_warned", LockId::cache_warned};
};

}  // namespace tallyhand::app
