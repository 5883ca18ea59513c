#pragma once
// The desktop application's shell: the UI-state cache, the command table's
// invoke handler, the configuration built on a roomy thread, the shell built
// and its event loop run with set-up at its start.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/ui_commands.hpp"
#include "app/desktop/links.hpp"
#include "app/start/setup.hpp"
#include "app/data/world.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

// The configuration is built on a thread with this much stack.
inline constexpr std::size_t kConfigStackBytes = 8u * 1024 * 1024;

// What `run_desktop_shell` is built from; the defaults are the real program.
struct DesktopParts {
    // The application configuration; an error or an exception is a panic.
    std::function<Result<platform::AppContext>()> build_context;
    // Builds the shell from the assembled builder.
    std::function<Result<platform::Shell>(platform::ShellBuilder&)> build_shell;
    platform::InvokeHandler invoke_handler = ui_invoke_handler;
    // The real services over an empty environment and this machine's files;
    // the program's own are built over the entry's world (`desktop_parts`).
    SetupServices services = built_services(Environment{}, std::make_shared<disk::RealDisk>());
    // This machine's facilities, made when set-up runs.
    std::function<SetupPlatform()> platform;
};

// The exit code of a process that ends with a panic.
inline constexpr int kPanicExitCode = 101;

// The real program's parts for this argument list (program path first) and
// hand-over router.
DesktopParts desktop_parts(std::vector<std::string> args, std::shared_ptr<HandoverRouter> handovers,
                           std::shared_ptr<const World> world);

// Builds the configuration on a thread with an 8 MiB stack, then the shell,
// and runs the event loop on the calling thread until it ends. Returns the
// exit code: the loop's; 1 when the shell cannot be built ("Tallyhand exited
// with a fatal error" logged); `kPanicExitCode` when building the configuration
// panicked.
// A configured window that cannot be made, or a failed set-up, is a panic
// (throws PanicError after reporting it).
int run_desktop_shell(std::shared_ptr<World> world, DesktopParts parts);

}  // namespace tallyhand::app
