/*
 * Builds the terminal services for Linux. The tmux options are completed first, then one launcher
 * and one process table are created and shared between the bundle and the tmux host.
 */
#include <unistd.h>

#include "app/terminal/launch.hpp"
#include "app/terminal/services.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "platform/linux/process_linux.hpp"

namespace tallyhand::app {

std::shared_ptr<TerminalServices> this_machine_terminal(Environment env,
                                                        std::optional<std::filesystem::path> registry_dir) {
    // An unset PATH is treated like an empty one.
    auto options = platform::tmux_options_from_path(env.get("PATH").value_or(""));
    options.registry_dir = registry_dir;
    // A tmux server we start keeps this environment for every window it opens.
    options.env_remove = strip_claudecode_env(env);
    // Computed from `server_args`, so those must be settled before this line.
    options.socket = platform::tmux_socket_path(options.server_args, env, static_cast<std::uint32_t>(::getuid()));
    auto services = std::make_shared<TerminalServices>();
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    services->processes = processes;
    auto launcher = std::make_shared<platform::LinuxLauncher>(env);
    services->launcher = launcher;
    services->host = std::make_shared<platform::TmuxHost>(std::move(options), launcher, processes);
    // Moved last, because the options and the launcher above still read `env`.
    services->env = std::move(env);
    services->registry_dir = std::move(registry_dir);
    return services;
}

}  // namespace tallyhand::app
