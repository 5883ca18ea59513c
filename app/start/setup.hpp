#pragma once
// The application's set-up: what runs once on the main thread when the shell's
// event loop starts and the configured windows exist. It wires the tray, the
// windows' behaviour, the shared context, the registrations, the background
// threads and the services together, in a fixed order. A failing step is
// logged and set-up goes on, except the tray (set-up fails) and the threads
// that must run (the session-link thread and the engine, answers and perms
// threads), whose failure to start is a panic.
//
// The parts of the application that rooms below set-up reach plug in through
// `SetupServices`, all built by `built_services`; set-up refuses a list that
// lacks one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/links.hpp"
#include "app/data/claude_settings.hpp"
#include "app/shared/services.hpp"
#include "app/terminal/services.hpp"
#include "app/desktop/update.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"
#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class Autostart;
class DesktopFocus;
class HotkeyService;
class Launcher;
class Registry;
class SystemInfo;
class ToastService;
class TrayHost;
}  // namespace tallyhand::platform

namespace tallyhand::app {

struct World;
class OpenerPages;

// Every service, over the environment read at the entry and the disk every
// reader below it is handed.
SetupServices built_services(const Environment& env, std::shared_ptr<disk::DiskInterface> disk);

// The services a list lacks, by name; set-up runs only with none missing.
std::vector<std::string_view> missing_services(const SetupServices& services);

// The operating system's facilities set-up uses, and the process's facts.
struct SetupPlatform {
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<const platform::SystemInfo> system;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::HotkeyService> hotkeys;
    // The desktop's tray, which shows the tray model's icon; none: the start
    // page alone stands in for it.
    std::shared_ptr<platform::TrayHost> tray_host;
    std::shared_ptr<platform::ToastService> toasts;
    std::shared_ptr<platform::Launcher> launcher;
    // The whole argument list, program path first.
    std::vector<std::string> args;
    // Later starts handed over before the windows existed wait here.
    std::shared_ptr<HandoverRouter> handovers;
    // Claude Code's settings.json, when its folder is known.
    std::function<std::optional<std::filesystem::path>()> claude_settings_path;
    // Starts one of set-up's own threads (unnamed when the name is empty).
    std::function<Result<void>(std::string name, std::function<void()> body)> start_thread =
        LinkHost::start_detached_thread;
    // How the session-link thread of the command line waits before its jump.
    std::function<void(std::chrono::milliseconds)> sleep = LinkHost::sleep_for;
    // The update thread: started only for a copy installed with Setup.
    std::function<bool(const Updater&)> installed_with_setup;
    std::function<void(std::shared_ptr<Updater>)> start_update_thread;
    // What the application's updater is built from (set-up adds the UI
    // refresh and the exit request).
    std::function<UpdateDeps()> update_deps;
    // Hands the system's requests to end the program to the given call, on a
    // thread of its own; empty: they end it the system's way.
    std::function<Result<void>(std::function<void()>)> watch_quit_signals;
    // The terminals sessions run in; handed to the shared context.
    std::shared_ptr<TerminalServices> terminal;
    // A desktop is there to show a browser: set-up opens the printed address.
    bool graphical_session = false;
    // Which window the desktop has active; none: it cannot be asked.
    std::shared_ptr<platform::DesktopFocus> desktop_focus;
    // The person's private runtime folder, where the pages that open our
    // windows are kept; none: they are kept in the data folder.
    std::optional<std::filesystem::path> runtime_dir;
};

// True when the environment names a display (`DISPLAY` or `WAYLAND_DISPLAY`
// set and not empty).
bool graphical_session(const Environment& env);

// Opens one of our page addresses in the user's browser through the
// desktop's opener. The address carries a secret, and another user can read a
// program's arguments; so the opener gets an owner-only page among `pages`
// (`file_name`, "open.html" for the popup) that forwards to the address,
// never the address itself. Returns that page's path; `ended` hears how the
// opener ended.
Result<std::filesystem::path> open_main_page(const std::string& url, const OpenerPages& pages,
                                             platform::Launcher& launcher, const std::string& file_name = "open.html",
                                             std::function<void(Result<void>)> ended = {});

// The forwarding page of a window's opening: "open.html" for the popup,
// "open-<label>.html" for the others, so two openings at once never share one.
std::string forwarding_file_name(const std::string& label);

// This machine's facilities.
SetupPlatform this_machine_platform(std::vector<std::string> args, std::shared_ptr<HandoverRouter> handovers,
                                    const World& world);





// The link handlers' view of the running application.
LinkHost link_host(const platform::AppHandle& app, const SetupServices& services, const SetupPlatform& os);

// The set-up routine. Fails when a service is missing or the tray cannot be
// built; panics when a thread that must run cannot be started.
Result<void> setup_app(const std::filesystem::path& data_dir, const platform::AppHandle& app,
                       const SetupServices& services, const SetupPlatform& os);

}  // namespace tallyhand::app
