/*
 * Turns the launcher's asynchronous report into a bounded wait: the callback stores the outcome
 * under a mutex and wakes the caller, which sleeps on the condition variable.
 */
#include "platform/launch.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tallyhand::platform {

Result<void> open_and_check(Launcher& launcher, std::string_view target, std::chrono::milliseconds limit) {
    // Shared with the launcher's thread, which may report long after we stop
    // waiting.
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<void>> ended;
    };
    auto outcome = std::make_shared<Outcome>();
    auto started = launcher.open_with_desktop(target, [outcome](Result<void> r) {
        {
            std::lock_guard lk(outcome->mu);
            outcome->ended = std::move(r);
        }
        outcome->cv.notify_all();
    });
    if (!started) return started;
    std::unique_lock lk(outcome->mu);
    // The predicate is tested before sleeping, so a report that came before the wait is not
    // missed; running out of time returns success.
    if (!outcome->cv.wait_for(lk, limit, [&] { return outcome->ended.has_value(); })) return {};
    return *outcome->ended;
}

}  // namespace tallyhand::platform
