/*
 * Sends a panic to one process-wide hook, guarded by g_mu, and then unwinds by throwing
 * PanicError. To chain hooks, call take_panic_hook first and let the new hook call the one it
 * returned; a panic between that call and set_panic_hook gets the default report.
 */
#include "core/common/panic.hpp"

#include <cstdio>
#include <mutex>

#include "core/common/thread.hpp"

namespace tallyhand {
namespace {

std::mutex g_mu;
PanicHook g_hook;  // empty: the default report

}  // namespace

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void default_panic_report(const PanicInfo& info) {
    const std::string name = info.thread.empty() ? "<unnamed>" : info.thread;
    const std::string at = info.location.empty() ? "<unknown>" : info.location;
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", name.c_str(), at.c_str(), info.message.c_str());
    std::fflush(stderr);
}

PanicHook take_panic_hook() {
    std::lock_guard lk(g_mu);
    // The result is never an empty function, so a caller can chain to it unchecked.
    PanicHook h = g_hook ? g_hook : PanicHook(default_panic_report);
    g_hook = nullptr;
    return h;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lk(g_mu);
    g_hook = std::move(hook);
}

void report_panic(const PanicInfo& info) {
    PanicHook h;
    {
        std::lock_guard lk(g_mu);
        h = g_hook;
    }
    // Called outside the lock: the hook may log, and logging may panic.
    if (h) {
        h(info);
    } else {
        default_panic_report(info);
    }
}

void panic(const std::string& message, std::source_location where) {
    // Reported before the throw, so the report is made even when a caller catches the exception.
    report_panic({message, location_text(where), current_thread_name()});
    throw PanicError(message);
}

}  // namespace tallyhand
