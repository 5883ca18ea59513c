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
#include <set>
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

// The console window of a process, as one pass of the watch found it.
using ConsoleLookup = std::function<std::optional<platform::WindowHandle>(std::uint32_t pid)>;

// Whether the session ended with `closed`: it has no live target, its console
// window (by `console_of`) cannot be found, is that window, or no longer exists.
bool session_gone_with_window(platform::TerminalHost& host, const std::vector<core::LiveJumpTarget>& targets,
                              platform::WindowHandle closed, const std::string& session_id,
                              const ConsoleLookup& console_of);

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
    // The windows of the last passes, and of the console cache, that still exist.
    std::set<platform::WindowHandle> existing_windows(platform::TerminalHost& host, std::uint64_t now) const;
    // Each window gone with two or more of its sessions: they move to
    // Recently closed together, under the window's group label.
    void keep_sessions_of_closed_windows(platform::TerminalHost& host, const std::set<platform::WindowHandle>& existing,
                                         const std::vector<core::LiveJumpTarget>& targets,
                                         const ConsoleLookup& console_of, std::uint64_t now);
    // Files the sessions of one closed window (rows, or closed entries made
    // of them a moment ago) under `label`; how many it kept.
    std::size_t keep_together(const std::vector<std::string>& ids, const std::string& label, std::uint64_t now);
    // Notes the window of each session still listed; session id -> group label.
    std::map<std::string, std::string> note_windows(std::vector<core::LiveJumpTarget> targets,
                                                    const std::set<platform::WindowHandle>& existing,
                                                    const ConsoleLookup& console_of, std::uint64_t version,
                                                    std::uint64_t now);
    // Sessions not seen in a window for a while leave it; empty windows go.
    void forget_old_sightings(std::uint64_t now);

    std::shared_ptr<SharedCtx> ctx_;
    WindowWatchServices s_;
    std::map<platform::WindowHandle, std::map<std::string, std::uint64_t>> window_sessions_;
    std::map<platform::WindowHandle, std::string> window_labels_;
    // The last console-window lookup of each session process. A window found
    // is kept for `kConsoleCacheLifeMs` while it exists; a process found in
    // no window (a `claude -p` started by a script has none) is kept as such
    // until it ends or the host's windows change (`layout_version`), so that
    // it costs no look at every pass.
    struct ConsoleLook {
        std::optional<platform::WindowHandle> window;
        std::uint64_t at_ms = 0;
        std::uint64_t version = 0;
    };
    std::map<std::uint32_t, ConsoleLook> console_cache_;
};

}  // namespace tallyhand::app
