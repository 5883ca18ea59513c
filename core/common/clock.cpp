/*
 * Reads the system's wall and steady clocks as whole milliseconds and offers each through one
 * shared clock object, made on first use.
 */
#include "core/common/clock.hpp"

#include <chrono>

namespace tallyhand {

std::uint64_t unix_now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A system time before 1970 counts below zero and would wrap to a huge unsigned number, so it
    // reads as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t steady_now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t SystemClock::now_ms() const { return unix_now_ms(); }
// Never destroyed: detached threads may still ask for the time while the
// process ends.
const SystemClock& SystemClock::instance() {
    static const SystemClock* c = new SystemClock;
    return *c;
}

std::uint64_t SteadyClock::now_ms() const { return steady_now_ms(); }
const SteadyClock& SteadyClock::instance() {
    static const SteadyClock* c = new SteadyClock;
    return *c;
}

}  // namespace tallyhand
