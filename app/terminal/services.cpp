/*
 * Default ways to wait and to start a thread.
 */
#include "app/terminal/services.hpp"

#include <thread>

#include "core/common/thread.hpp"

namespace tallyhand::app {

void TerminalServices::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Result<void> TerminalServices::start_detached(std::string name, std::function<void()> body) {
    auto t = spawn_named(std::move(name), std::move(body));
    if (!t) return err(t.error());
    // Nobody joins this thread, so `body` must own or outlive whatever it uses.
    t->detach();
    return {};
}

}  // namespace tallyhand::app
