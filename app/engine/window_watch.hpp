#pragma once
// The terminal-window watch, body of "tallyhand-windows": every 4 s it notes
// which terminal window (here: tmux window) holds each live session. When a
// window that held two or more sessions disappears, those sessions move to
// Recently closed together, flagged `windowClosed` with one group label, so
// they can be reopened as a group. It also publishes each live session's
// group label in `session_groups` for the open-sessions snapshot.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/clock.hpp"
#include "core/listing.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kWindowsThreadName = "tallyhand-windows";
inline constexpr std::uint64_t kWindowWatchPeriodMs = 4'000;
inline constexpr std::uint64_t kConsoleCacheLifeMs = 179'999;
inline constexpr std::uint64_t kSessionLifeInWindowMs = 12'000;
inline constexpr std::uint64_t kClosedEntryMatchMs = 120'000;

// "w<handle in lower-case hex>-<ms>".
std::string group_label(platform::WindowHandle window, std::uint64_t now_ms);

// Whether the session ended with `closed`: it has no live target, its console
// window cannot be found, is that window, or no longer exists.
bool session_gone_with_window(platform::TerminalHost& host, const std::vector<core::LiveJumpTarget>& targets,
                              platform::WindowHandle closed, const std::string& session_id);

struct WindowWatchServices {
    const Clock* wall = &SystemClock::instance();
    std::function<void()> push_ui_state;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class TerminalWindowWatch {
public:
    TerminalWindowWatch(std::shared_ptr<SharedCtx> ctx, WindowWatchServices services);
    // One pass without the sleep.
    void pass();
    [[noreturn]] void run();

private:
    std::shared_ptr<SharedCtx> ctx_;
    WindowWatchServices s_;
    std::map<platform::WindowHandle, std::map<std::string, std::uint64_t>> window_sessions_;
    std::map<platform::WindowHandle, std::string> window_labels_;
    std::map<std::uint32_t, std::pair<platform::WindowHandle, std::uint64_t>> console_cache_;
};

}  // namespace tallyhand::app
