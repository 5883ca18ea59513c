// The facilities set-up uses on this machine.
#include "app/start/setup.hpp"
#include "app/terminal/services.hpp"
#include "app/desktop/update.hpp"
#include "app/data/world.hpp"
#include "core/common/environment.hpp"
#include "core/registry.hpp"
#include "platform/linux/autostart_linux.hpp"
#include "platform/linux/hotkey_linux.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/registry_linux.hpp"
#include "platform/linux/toast_linux.hpp"
#include "platform/linux/tray_linux.hpp"
#include "platform/linux/xdg.hpp"
#include "platform/desktop_focus.hpp"
#include "platform/quit_signals.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

// Gathers this machine's facilities into one `SetupPlatform` for set-up to use. The folders, the
// session bus address, the terminals, the display check and the runtime folder come from the
// `Environment` inside `world`. Those are settled during this call, while the update parts are
// stored as functions that run later. The result takes over `args` and `handovers`.
SetupPlatform this_machine_platform(std::vector<std::string> args, std::shared_ptr<HandoverRouter> handovers,
                                    const World& world) {
    const Environment& env = world.env;
    SetupPlatform os;
    // The process-wide facts live for the whole process; nothing to free.
    os.system =
        std::shared_ptr<const platform::SystemInfo>(&platform::system_info(), [](const platform::SystemInfo*) {});
    auto dirs = platform::xdg::user_dirs(env);
    // When the user's folders cannot be worked out, an empty `Dirs` stands in, so the registry and
    // the autostart entry are still built instead of the whole call failing.
    const platform::xdg::Dirs xdg_dirs = dirs ? *dirs : platform::xdg::Dirs{};
    os.registry = std::make_shared<platform::LinuxRegistry>(xdg_dirs);
    auto exe = os.system->program_path();
    // A start at login must read the Claude Code folder this run reads.
    platform::XdgAutostart::Variables login_env;
    // Added only when set and not empty; otherwise the login entry is given no variables at all.
    if (auto claude = env.non_empty("CLAUDE_CONFIG_DIR")) login_env.emplace_back("CLAUDE_CONFIG_DIR", *claude);
    // If the program's own path is unknown, the bare name `tallyhand` is used, which carries no
    // folder.
    os.autostart = std::make_shared<platform::XdgAutostart>(xdg_dirs.config_home, exe ? *exe : fs::path("tallyhand"),
                                                            std::move(login_env));
    // Through the desktop portal, which the person's desktop may or may not offer.
    os.hotkeys = std::make_shared<platform::PortalHotkeys>(env.get("DBUS_SESSION_BUS_ADDRESS"),
                                                           "Open or close the Tallyhand quick menu");
    os.tray_host = std::make_shared<platform::StatusNotifierTray>(env.get("DBUS_SESSION_BUS_ADDRESS"));
    os.toasts = std::make_shared<platform::FreedesktopToasts>(env.get("DBUS_SESSION_BUS_ADDRESS"));
    os.launcher = std::make_shared<platform::LinuxLauncher>(env);
    os.args = std::move(args);
    os.handovers = std::move(handovers);
    // The path is worked out now, and later calls return this stored answer.
    os.claude_settings_path = [settings = claude_settings_json_path(env)] { return settings; };
    // Captures a copy of the `World`, not the reference, because the function can be called after
    // the caller's object is gone.
    os.update_deps = [world] { return default_update_deps(world); };
    os.installed_with_setup = [](const Updater& updater) { return updater.installed_with_setup(); };
    os.start_update_thread = [](std::shared_ptr<Updater> updater) { (void)start_update_thread(updater); };
    os.watch_quit_signals = platform::watch_quit_signals;
    os.terminal = this_machine_terminal(env, core::registry_dir(env));
    os.graphical_session = graphical_session(env);
    os.desktop_focus = platform::desktop_focus(env);
    os.runtime_dir = platform::private_runtime_dir(env);
    return os;
}

}  // namespace tallyhand::app
