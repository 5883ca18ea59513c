/*
 * Starts named threads and runs periodic loops. A spawned thread first stores its full name in a
 * thread-local and gives the system its own name, then runs its body inside handlers that turn an
 * escaping exception into a log line. Name lookups read that same thread-local, so they answer for
 * the calling thread alone.
 */
#include "core/common/thread.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/common/log.hpp"
#include "core/common/panic.hpp"

namespace tallyhand {
namespace {
thread_local std::string t_name;
// Static initialisation runs on the main thread, so this is its id.
const std::thread::id g_main_id = std::this_thread::get_id();
const std::string g_main_name = "main";
}  // namespace

// The reference can point into the calling thread's own storage, so copy the name before it has to
// outlive that thread.
const std::string& current_thread_name() {
    if (t_name.empty() && std::this_thread::get_id() == g_main_id) return g_main_name;
    return t_name;
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
    // Copied before the call below, whose arguments are evaluated in no fixed order and which
    // moves from `name`.
    std::string os_name = name;
    return spawn_named(std::move(name), std::move(os_name), std::move(body));
}

Result<std::thread> spawn_named(std::string name, std::string os_name, std::function<void()> body) {
    try {
        std::thread t([name, os_name = std::move(os_name), body = std::move(body)]() mutable {
            t_name = name;
            detail::set_os_thread_name(os_name);
            try {
                body();
            } catch (const PanicError& e) {
                // Reported to the panic hook where it was raised.
                log::error("tallyhand_lib", "thread " + name + " ended: " + e.what());
            } catch (const std::exception& e) {
                report_panic({e.what(), "", name});
                log::error("tallyhand_lib", "thread " + name + " ended: " + e.what());
            } catch (...) {
                report_panic({"unknown exception", "", name});
                log::error("tallyhand_lib", "thread " + name + " ended: unknown exception");
            }
        });
        return t;
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    }
}

void run_periodically(std::chrono::milliseconds period, FirstPass first,
                      const std::function<void(std::chrono::milliseconds)>& sleep, const std::function<void()>& pass) {
    const auto rest = [&] {
        if (sleep)
            sleep(period);
        else
            std::this_thread::sleep_for(period);
    };
    if (first == FirstPass::after_one_period) rest();
    // The rest starts once `pass` returns, so a 3 s pass with a 10 s period begins every 13 s.
    for (;;) {
        pass();
        rest();
    }
}

}  // namespace tallyhand
