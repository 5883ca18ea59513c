/*
 * Clears, copies out or replaces whole tables, holding each table's own lock for a single
 * statement, so a returned map belongs to the caller.
 */
#include "app/history/session_tallies.hpp"

#include "core/usage.hpp"

namespace tallyhand::app {

void SessionTallies::clear_usage() { usage_.lock()->clear(); }

SessionFigures SessionTallies::token_totals() const { return *totals_.lock(); }

void SessionTallies::set_calls(SessionFigures calls, SessionFigures cache_ttls) {
    *calls_.lock() = std::move(calls);
    *ttls_.lock() = std::move(cache_ttls);
}

SessionFigures SessionTallies::last_calls() const { return *calls_.lock(); }

}  // namespace tallyhand::app
