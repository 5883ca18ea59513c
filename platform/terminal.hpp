#pragma once
// The terminals that sessions run in, as the operating system shows them: the
// window that hosts a process's console, the tabs of a tabbed terminal, the
// console's input, the terminal in front and new sessions in new tabs.
//
// Only the raw operations live here; every decision (which tab to pick, how to
// pace typing, which sentence to show, when to fall back) is made above this
// seam so that it runs the same against every host and against the fake.
//
// On Windows a "window" is a top-level console or Windows Terminal window and
// a tab is a Windows Terminal tab. On this machine the host is tmux: a
// session's window is the tmux window that holds its pane, and a tab is a
// tmux window (see `platform/linux/terminal_linux.hpp`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

// A top-level terminal window, as a 64-bit value.
using WindowHandle = std::uint64_t;

// A tab's runtime id: a list of signed 32-bit numbers, compared whole.
using TabRuntimeId = std::vector<std::int32_t>;

// The window that shows a process's console.
struct ConsoleWindow {
    WindowHandle handle = 0;
    // Where the host splits a window into panes: the pane that shows the
    // process (tmux "%7"); empty otherwise.
    std::string pane;
    // Set when the host cannot bring this window to the front (here: a
    // terminal program's own window, outside tmux), with the reason; a jump
    // then says the session's terminal cannot be reached.
    std::optional<std::string> cannot_raise;
    bool operator==(const ConsoleWindow&) const = default;
};

// Why a console could not be reached.
struct ConsoleError {
    enum class Kind {
        unreachable,  // could not attach to (or find) the process's console
        no_window,    // attached, but the console has no window
        no_input,     // attached, but its input could not be opened
    };
    Kind kind = Kind::unreachable;
    std::string os_text;  // the operating system's (or the host's) reason
};

// One tab of a tabbed terminal window, in tab order.
struct TerminalTab {
    std::string name;                        // empty when it cannot be read
    std::optional<TabRuntimeId> runtime_id;  // none when it cannot be read
    bool operator==(const TerminalTab&) const = default;
};

// One Windows console input record of the key-event kind.
struct KeyRecord {
    bool key_down = false;
    std::uint16_t repeat_count = 1;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    char16_t unicode_char = 0;
    std::uint32_t control_key_state = 0;
    bool operator==(const KeyRecord&) const = default;
};

// The keyboard layout's answers that key records are built from.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;
    // `VkKeyScanW`: virtual key in the low byte, shift state in the high
    // byte; -1 when no key produces the unit.
    virtual std::int16_t vk_key_scan(char16_t unit) const = 0;
    // `MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)`; 0 when the key has no scan code.
    virtual std::uint32_t scan_code(std::uint16_t virtual_key) const = 0;
};

// A console's input, open for writing key records. Closed when destroyed.
class ConsoleInput {
public:
    virtual ~ConsoleInput() = default;
    // Writes records in order; the number the console took (0 when its input
    // is full), or the system's reason when the write failed.
    virtual Result<std::size_t> write(std::span<const KeyRecord> records) = 0;
};

// What one look at the screen finds in front.
struct ForegroundTerminal {
    std::optional<std::string> tab_title;        // Windows Terminal only
    std::optional<TabRuntimeId> tab_runtime_id;  // the selected tab, when known
    std::uint32_t pid = 0;                       // the foreground window's process
    bool windows_terminal = false;
    bool operator==(const ForegroundTerminal&) const = default;
};

struct ForegroundProbe {
    enum class Kind {
        nothing,    // no terminal in front
        unchanged,  // a tabbed terminal whose selected tab cannot be read: change nothing
        terminal,   // `terminal` is in front
    };
    Kind kind = Kind::nothing;
    ForegroundTerminal terminal;
};

// One new session tab: `claude` with these arguments, in this folder, under
// this title (none when empty).
struct SessionTab {
    std::filesystem::path folder;
    std::string title;
    std::vector<std::string> claude_args;
    // The Claude Code the session last ran, for a host that finds no claude
    // on its search path (a native install outside it).
    std::optional<std::filesystem::path> program;
    bool operator==(const SessionTab&) const = default;
};

// Where new tabs go.
enum class TabPlacement {
    current_window,  // a new tab of the most recent terminal window
    new_window,      // one new window holding all the tabs
};

// How the host names its two ways of starting sessions, for the log and for
// the sentence shown when both fail.
struct LaunchWords {
    std::string tabs_program;  // in log lines: "wt.exe"
    std::string tabs;          // in sentences: "Windows Terminal"
    std::string console;       // "a console window"
};

class TerminalHost {
public:
    virtual ~TerminalHost() = default;

    // --- windows and tabs --------------------------------------------------
    // The window that shows the process's console.
    virtual Result<ConsoleWindow, ConsoleError> find_console_window(std::uint32_t pid) = 0;
    // Whether the window still exists.
    virtual bool window_exists(WindowHandle window) = 0;
    // Those of `windows` that still exist, in one look (a host may answer
    // many at once for the price of one).
    virtual std::set<WindowHandle> existing_windows(const std::set<WindowHandle>& windows) {
        std::set<WindowHandle> out;
        for (const auto w : windows)
            if (window_exists(w)) out.insert(w);
        return out;
    }
    // A number that changes whenever the host sees the windows that hold
    // processes change (one appeared, went or took another pane) and whenever
    // it could not look. A process found in no window stays in none while it
    // runs and this number holds, so a caller may keep that answer instead of
    // asking again. Asking costs nothing.
    virtual std::uint64_t layout_version() { return 0; }
    // The full path of the program that owns the window; empty when unknown.
    virtual std::string window_process_image(WindowHandle window) = 0;
    // The tabs of a tabbed terminal window, in tab order; the system's reason
    // when they cannot be read.
    virtual Result<std::vector<TerminalTab>> list_tabs(WindowHandle window) = 0;
    // Selects the tab at this position of `list_tabs`.
    virtual Result<void> select_tab(WindowHandle window, std::size_t index) = 0;
    // Restores the window when minimised and brings it to the front (and its
    // pane, where it has panes). Failures are not reported.
    virtual void raise_window(const ConsoleWindow& window) = 0;

    // --- typing --------------------------------------------------------------
    virtual const KeyboardLayout& keyboard_layout() const = 0;
    // Opens the process's console input. Callers hold the console lock.
    virtual Result<std::unique_ptr<ConsoleInput>, ConsoleError> open_console_input(std::uint32_t pid) = 0;

    // --- the terminal in front ----------------------------------------------
    // The process that owns what is in front, then its parent, grandparent
    // and so on (at most 40); empty when nothing is in front or sampling
    // failed or did not finish within `limit` (whatever answers is stopped).
    virtual std::vector<std::uint32_t> foreground_chain(std::chrono::milliseconds limit) = 0;
    // What is in front for the focus watcher; cheap enough to ask every second
    // while a page shows it.
    virtual ForegroundProbe probe_foreground() = 0;

    // --- launching -----------------------------------------------------------
    // Starts the tabs without waiting for them. An error only when nothing
    // could be started; the error is the system's reason.
    virtual Result<void> open_tabs(const std::vector<SessionTab>& tabs, TabPlacement placement) = 0;
    // The fallback: one session on its own, outside the tabbed terminal.
    virtual Result<void> open_console(const SessionTab& tab, bool resuming) = 0;
    virtual const LaunchWords& launch_words() const = 0;
};

}  // namespace tallyhand::platform
