#pragma once
// The 7-day figures: the seven-day limit as the status line last reported it
// (`week`) and the cost the tally last worked out for its window
// (`week_cost`). `WeekFigures` owns the two and their locks; the shared
// context holds the one the program runs with. The tick merges each sample it
// reads into the last (`app/engine/cache_timers.*`), the tally reads the
// sample's reset time and publishes the cost (`app/history/week_cost.*`), and
// the UI-state push reads both. Each is taken alone.
#include <memory>
#include <optional>
#include <utility>

#include "app/history/week_cost.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

class WeekFigures {
public:
    WeekFigures() = default;
    WeekFigures(const WeekFigures&) = delete;
    WeekFigures& operator=(const WeekFigures&) = delete;

    // --- the seven-day sample (none before the first) ---
    std::optional<WeekSample> sample() const;
    void set_sample(const WeekSample& sample);
    // Runs `change` on the sample under the lock, so a reading merged into it
    // is never lost to another merge, and returns what it returns.
    template <class Change>
    auto edit_sample(Change&& change) {
        return sample_.with(std::forward<Change>(change));
    }

    // --- the seven-day cost (none before the first publication) ---
    // The cost as published; a later publication replaces it whole, so the
    // record handed out never changes.
    std::shared_ptr<const WeekCost> cost() const;
    void publish_cost(WeekCost cost);

private:
    mutable Mutex<std::optional<WeekSample>> sample_{"week", LockId::week};
    mutable Mutex<std::shared_ptr<const WeekCost>> cost_{"week_cost", LockId::week_cost};
};

}  // namespace tallyhand::app
