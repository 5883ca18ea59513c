/*
 * Each method here holds one table's lock for its whole body and gives its result back by value,
 * so callers never keep a reference into a table.
 */
#include "app/shared/cache_timer_tables.hpp"

namespace tallyhand::app {

void CacheTimerTables::forget_wakes_outside(const StatusInfoTable& table) {
    auto wakes = wakes_.lock();
    std::erase_if(*wakes, [&](const auto& e) { return !table.count(e.first); });
}

AutoWakes CacheTimerTables::wakes() const { return *wakes_.lock(); }

std::optional<std::uint64_t> CacheTimerTables::note_warning(const std::string& session_id, std::uint64_t expires_at) {
    auto warned = warned_.lock();
    std::optional<std::uint64_t> previous;
    // The old expiry is copied out before the write below replaces it.
    if (auto it = warned->find(session_id); it != warned->end()) previous = it->second;
    (*warned)[session_id] = expires_at;
    return previous;
}

}  // namespace tallyhand::app
