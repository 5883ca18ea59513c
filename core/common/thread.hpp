#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/result.hpp"

namespace tallyhand {

// Starts an OS thread with the given name (the OS truncates long names; the full
// name is kept for our own logs). An exception that escapes `body` is logged as
// "thread <name> ended: <what>" and ends only this thread. The caller joins or
// detaches the returned thread. Fails with the OS's reason when no thread starts.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);
// The same with the name the system shows given apart (cut to its limit), for
// threads whose full names would not tell them apart once cut.
Result<std::thread> spawn_named(std::string name, std::string os_name, std::function<void()> body);

// The one loop of the periodic threads (windows, desktop, focus, tokens, week
// cost, the open-sessions snapshot): `pass`, then a rest of `period`, for the
// life of the thread; with `after_one_period` the rest comes first. `sleep`
// rests (the thread's own sleep when empty), so a test can count the rests or
// end the loop by throwing from one; a throw from `pass` ends it too.
enum class FirstPass { at_once, after_one_period };
[[noreturn]] void run_periodically(std::chrono::milliseconds period, FirstPass first,
                                   const std::function<void(std::chrono::milliseconds)>& sleep,
                                   const std::function<void()>& pass);

// Name of the calling thread as given to spawn_named ("main" for the main thread,
// "" for threads started otherwise).
const std::string& current_thread_name();

namespace detail {
// Gives the calling thread its name as the operating system shows it (in
// debuggers and process listings). Best effort.
void set_os_thread_name(const std::string& name);
}  // namespace detail

}  // namespace tallyhand
