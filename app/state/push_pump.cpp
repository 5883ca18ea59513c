#include "app/state/push_pump.hpp"

#include <exception>

#include "app/data/log_target.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

void PushPump::request() {
    {
        std::lock_guard lk(mu_);
        wanted_ = true;
    }
    cv_.notify_one();
}

void PushPump::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
}

void PushPump::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        // Cleared before the build starts: a change made while it reads the
        // tables asks again and gets a push of its own afterwards.
        wanted_ = false;
        lk.unlock();
        try {
            push_();
        } catch (const std::exception& e) {
            // One failed push must not end every later one.
            log::warn(kTarget, "state push failed", {{"error", e.what()}});
        }
        lk.lock();
    }
}

}  // namespace tallyhand::app
