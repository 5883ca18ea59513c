#pragma once
// Processes and the windows that show their consoles: the names the close
// command and the watchers compare, the one lock around every console attach
// sequence, and the console-window lookup with its error sentences.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

// Lower-cased by the Unicode rules, then a trailing ".exe" removed ("claude.exe"
// and "Claude.EXE" both give "claude"; ".exe" alone gives "").
std::string exe_base_name(std::string_view image_name);

// conhost, explorer, openconsole or windowsterminal (Windows' terminal hosts),
// or tmux (this machine's), by base name.
bool is_terminal_host(std::string_view image_name);

// Held for every sequence that reaches into another process's console (the
// lookup of its window, typing into it). It guards no data but the process's
// own console attachment, of which there is one per process whatever shell
// runs, so it stays process-wide; a poisoned lock is taken over, never
// failing a caller.
struct ConsoleLockTag {};
Mutex<ConsoleLockTag>& console_lock();

// The sentence a caller shows for a console that could not be reached:
// "could not reach the session's console: …", "the session has no console
// window" or "could not open the session's input: …".
std::string console_error_sentence(const platform::ConsoleError& e);

// The window that shows the process's console, or the sentence why not.
Result<platform::ConsoleWindow> find_console_window(platform::TerminalHost& host, std::uint32_t pid);
// The same window, or none.
std::optional<platform::WindowHandle> has_console_window(platform::TerminalHost& host, std::uint32_t pid);

}  // namespace tallyhand::app
