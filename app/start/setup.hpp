#pragma once
// The application's set-up: what runs once on the main thread when the shell's
// event loop starts and the configured windows exist. It wires the tray, the
// windows' behaviour, the shared context, the registrations, the background
// threads and the services together, in a fixed order. A failing step is
// logged and set-up goes on, except the tray (set-up fails) and the threads
// that must run (the session-link thread and the engine, answers and perms
// threads), whose failure to start is a panic.
//
// Parts of the application that are built separately plug in through
// `SetupServices`. A service that is not part of this build is an empty
// function: its step logs "… is not available in this build" and set-up goes
// on without it.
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
#include "app/state/shared_ctx.hpp"
#include "app/terminal/services.hpp"
#include "app/desktop/update.hpp"
#include "core/common/environment.hpp"
#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class Autostart;
class HotkeyService;
class Launcher;
class Registry;
class SystemInfo;
class ToastService;
class TrayHost;
}  // namespace tallyhand::platform

namespace tallyhand::app {

struct World;

using CtxRef = std::shared_ptr<SharedCtx>;
struct HistoryEnv;

// The services of other parts of the application that set-up starts.
struct SetupServices {
    // Phone link: loads identity and devices, registers its state, starts its
    // server when phone access is on. Reports its own failures.
    std::function<void(const platform::AppHandle&, const CtxRef&)> setup_phone_link;
    // Remote PC client: reads `remote/remote.json`, registers its state and
    // starts its link task, paired or not.
    std::function<void(const platform::AppHandle&, const std::filesystem::path& data_dir)> start_remote_client;
    // MCP server: builds its own runtime, starts serving and gives the bound
    // port; an error text when it cannot start (the service keeps its runtime
    // either way).
    std::function<Result<std::uint16_t>(const CtxRef&)> start_mcp_server;
    // Bodies of "tallyhand-engine", "tallyhand-answers" and "tallyhand-perms".
    std::function<void(CtxRef)> engine_main;
    std::function<void(CtxRef)> answers_watcher_thread;
    std::function<void(CtxRef)> perms_watcher_thread;
    // Rebuilds and publishes the UI state (`push_ui_state`).
    std::function<void(const platform::AppHandle&)> push_ui_state;
    // The terminal jump and the typed session actions behind links and toasts;
    // an error sentence when they did not happen.
    std::function<Result<void>(const CtxRef&, const std::string& session_id)> jump_to_session;
    std::function<Result<void>(const CtxRef&, const std::string& action, const std::string& session_id)>
        run_session_action;
    // Where the history search finds Claude Code's transcripts and how it
    // reads them; the `search_history` command reaches it here.
    std::shared_ptr<const HistoryEnv> history;
};

// What this build has of those services.
SetupServices built_services(const Environment& env);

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
};

// True when the environment names a display (`DISPLAY` or `WAYLAND_DISPLAY`
// set and not empty).
bool graphical_session(const Environment& env);

// Opens one of our page addresses in the user's browser through the
// desktop's opener. The address carries a secret, and another user can read a
// program's arguments; so the opener gets an owner-only page in the data
// folder (`file_name`, "open.html" for the popup) that forwards to the
// address, never the address itself. Returns that page's path.
Result<std::filesystem::path> open_main_page(const std::string& url, const std::filesystem::path& data_dir,
                                             platform::Launcher& launcher, const std::string& file_name = "open.html");

// The forwarding page of a window's opening: "open.html" for the popup,
// "open-<label>.html" for the others, so two openings at once never share one.
std::string forwarding_file_name(const std::string& label);

// This machine's facilities.
SetupPlatform this_machine_platform(std::vector<std::string> args, std::shared_ptr<HandoverRouter> handovers,
                                    const World& world);

// Claude Code's settings.json: the core's `claude_dir` joined with "settings.json".
std::optional<std::filesystem::path> claude_settings_json_path(const Environment& env);
// True when the file can be read as settings and one of its hook lists holds
// one of our entries (our status-line command alone does not count).
bool hooks_present(const std::optional<std::filesystem::path>& claude_settings);

// "cmd" when the settings' extra key `resumeShell` is the text "cmd", else
// "powershell".
std::string resume_shell_setting(const std::map<std::string, json::Value>& extra);

// Turns start at login on or off to match `enable`; under data-folder
// isolation only logs that it skipped. Failures are logged, never returned.
// `isolated`: `data_dir_isolated` of the environment read at the entry.
void sync_autostart(platform::Autostart& autostart, bool enable, bool isolated);

// Runs `push_ui_state` when the shared context is registered; otherwise does nothing.
void push_ui_state_if_ready(const platform::AppHandle& app, const SetupServices& services);

// The link handlers' view of the running application.
LinkHost link_host(const platform::AppHandle& app, const SetupServices& services, const SetupPlatform& os);

// The set-up routine. Fails only when the tray cannot be built; panics when a
// thread that must run cannot be started.
Result<void> setup_app(const std::filesystem::path& data_dir, const platform::AppHandle& app,
                       const SetupServices& services, const SetupPlatform& os);

}  // namespace tallyhand::app
