#pragma once
// Panics: a failure after which the thread that meets it cannot go on (a
// required thread that will not start, a poisoned lock). A panic is first
// reported to the process-wide panic hook, then unwinds as `PanicError`. The
// default hook writes the report on standard error; the application installs
// one that logs it first and then calls the hook it replaced.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace tallyhand {

struct PanicInfo {
    std::string message;
    std::string location;  // "file:line:column", empty when unknown
    std::string thread;    // the panicking thread's name, empty when unnamed
};

using PanicHook = std::function<void(const PanicInfo&)>;

class PanicError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces the hook and returns the one that was installed (the default
// standard-error report when none was set).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Reports to the installed hook without unwinding (threads whose body ended
// with an exception).
void report_panic(const PanicInfo& info);

// Reports and then throws PanicError(message).
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// "file:line:column" of a source location.
std::string location_text(const std::source_location& where);

// The default report: "thread '<name>' panicked at <location>:\n<message>\n".
void default_panic_report(const PanicInfo& info);

}  // namespace tallyhand
