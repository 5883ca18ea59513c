#pragma once
// Injectable clocks, so time rules can be tested without sleeping.
#include <atomic>
#include <cstdint>

namespace tallyhand {

// Wall-clock time in Unix milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
    static const SystemClock& instance();
};

// Milliseconds from an arbitrary start that never go backwards.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::uint64_t now_ms() const = 0;
};

class SteadyClock final : public MonotonicClock {
public:
    std::uint64_t now_ms() const override;
    static const SteadyClock& instance();
};

// A clock for tests: time moves only when told.
class ManualClock final : public Clock, public MonotonicClock {
public:
    explicit ManualClock(std::uint64_t start_ms = 0) : t_(start_ms) {}
    std::uint64_t now_ms() const override { return t_.load(); }
    void set(std::uint64_t ms) { t_.store(ms); }
    void advance(std::uint64_t ms) { t_.fetch_add(ms); }

private:
    std::atomic<std::uint64_t> t_;
};

std::uint64_t unix_now_ms();
std::uint64_t steady_now_ms();

}  // namespace tallyhand
