/*
 * Finds the console window of a process through the terminal host and words the failures. Lookups
 * made through `find_console_window` run one at a time under a single process-wide lock; the
 * image-name helpers are independent of it.
 */
#include "app/terminal/processes.hpp"

#include <array>

#include "core/common/text.hpp"

namespace tallyhand::app {

// "WindowsTerminal.exe" gives "windowsterminal", the lower-case form without extension that
// `kHosts` uses.
std::string exe_base_name(std::string_view image_name) {
    std::string lower = text::to_lower(image_name);
    if (lower.size() >= 4 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    return lower;
}

bool is_terminal_host(std::string_view image_name) {
    static constexpr std::array<std::string_view, 5> kHosts{"conhost", "explorer", "openconsole", "windowsterminal",
                                                            "tmux"};
    const std::string base = exe_base_name(image_name);
    for (auto h : kHosts) {
        if (base == h) return true;
    }
    return false;
}

Mutex<ConsoleLockTag>& console_lock() {
    // Process-wide on purpose: a process is attached to at most one console.
    static Mutex<ConsoleLockTag> lock{"console_lock", LockId::console};
    return lock;
}

std::string console_error_sentence(const platform::ConsoleError& e) {
    switch (e.kind) {
        case platform::ConsoleError::Kind::no_window:
            return "the session has no console window";
        case platform::ConsoleError::Kind::no_input:
            return "could not open the session's input: " + e.os_text;
        case platform::ConsoleError::Kind::unreachable:
            break;
    }
    return "could not reach the session's console: " + e.os_text;
}

Result<platform::ConsoleWindow> find_console_window(platform::TerminalHost& host, std::uint32_t pid) {
    // The lambda limits the lock to the host call, so it is released before the result is
    // examined.
    auto found = [&] {
        auto lock = console_lock().lock_recover();
        return host.find_console_window(pid);
    }();
    if (!found) return err(console_error_sentence(found.error()));
    return *found;
}

std::optional<platform::WindowHandle> has_console_window(platform::TerminalHost& host, std::uint32_t pid) {
    auto w = find_console_window(host, pid);
    // The reason is dropped, so an empty result can mean no window or a failed lookup.
    if (!w) return std::nullopt;
    return w->handle;
}

}  // namespace tallyhand::app
