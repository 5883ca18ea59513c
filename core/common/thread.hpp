#pragma once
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

// Name of the calling thread as given to spawn_named ("main" for the main thread,
// "" for threads started otherwise).
const std::string& current_thread_name();

namespace detail {
// Gives the calling thread its name as the operating system shows it (in
// debuggers and process listings). Best effort.
void set_os_thread_name(const std::string& name);
}  // namespace detail

}  // namespace tallyhand
