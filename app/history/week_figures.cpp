/*
 * Copies each figure out or replaces it under its own lock, held for that one statement.
 */
#include "app/history/week_figures.hpp"

namespace tallyhand::app {

std::optional<WeekSample> WeekFigures::sample() const { return *sample_.lock(); }

void WeekFigures::set_sample(const WeekSample& sample) { *sample_.lock() = sample; }

std::shared_ptr<const WeekCost> WeekFigures::cost() const { return *cost_.lock(); }

void WeekFigures::publish_cost(WeekCost cost) {
    // Allocated before the lock is taken, so readers don't wait on it.
    auto published = std::make_shared<const WeekCost>(std::move(cost));
    *cost_.lock() = std::move(published);
}

}  // namespace tallyhand::app
