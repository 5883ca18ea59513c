#pragma once
// What the terminal integration needs of the world, built once by set-up and
// reachable from the shared context (`SharedCtx::terminal`): the terminal host,
// the process table, the environment read at start, the clocks and the ways to
// wait and to start a thread. Tests build one around the fakes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "core/common/clock.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform {
class Launcher;
class ProcessControl;
class TerminalHost;
}  // namespace tallyhand::platform

namespace tallyhand::app {

struct TerminalServices {
    std::shared_ptr<platform::TerminalHost> host;
    std::shared_ptr<platform::ProcessControl> processes;
    // Runs `claude` for a background compact; none: not in this build.
    std::shared_ptr<platform::Launcher> launcher;
    // TALLYHAND_FAKE_FOREGROUND, PATH and the variables launched sessions must
    // not inherit are read from here, never from the process.
    Environment env;
    // Claude Code's session registry, read to find the process a
    // conversation runs in; none reads nothing.
    std::optional<std::filesystem::path> registry_dir;
    const MonotonicClock* steady = &SteadyClock::instance();
    const Clock* wall = &SystemClock::instance();
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) { sleep_for(d); };
    // Starts a detached thread with this name; the OS's reason when none starts.
    std::function<Result<void>(std::string name, std::function<void()> body)> start_thread = start_detached;

    static void sleep_for(std::chrono::milliseconds d);
    static Result<void> start_detached(std::string name, std::function<void()> body);
};

// This machine's terminal services: tmux found on `env`'s PATH, the /proc
// process table, and Claude Code's session registry (whose files name a
// session's pane). Works without tmux installed: every terminal operation
// then answers that tmux is missing.
std::shared_ptr<TerminalServices> this_machine_terminal(Environment env,
                                                        std::optional<std::filesystem::path> registry_dir);

}  // namespace tallyhand::app
