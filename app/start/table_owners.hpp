#pragma once
// The owners of the shared context's small tables, built in one place: set-up
// builds them before it shares the context, and tests and benchmarks start
// their contexts through the same call, so a new owner is added here once.
#include <vector>

#include "app/data/pinned.hpp"
#include "core/common/clock.hpp"

namespace tallyhand::app {

struct SharedCtx;

// Hangs every table owner on `ctx`: the shelves hold `pins`, the prompts are
// due by `clock`, every other table starts empty.
void give_table_owners(SharedCtx& ctx, const Clock* clock = &SystemClock::instance(), std::vector<Pinned> pins = {});

}  // namespace tallyhand::app
