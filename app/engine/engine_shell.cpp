// The engine thread in the running application: what `EngineServices` is on
// this machine, and the body set-up starts as "tallyhand-engine".
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/asks/prompts.hpp"
#include "app/asks/wiring.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/engine/engine_host.hpp"
#include "app/engine/desktop_watch.hpp"
#include "app/engine/discovery.hpp"
#include "app/engine/maintenance.hpp"
#include "app/engine/settled_prompts.hpp"
#include "app/engine/snapshot.hpp"
#include "app/history/token_tally.hpp"
#include "app/state/push_pump.hpp"
#include "app/engine/window_watch.hpp"
#include "app/desktop/tray.hpp"
#include "app/data/held_folders.hpp"
#include "app/data/log_target.hpp"
#include "app/data/logging.hpp"
#include "app/data/world.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/typing.hpp"
#include "app/history/session_names.hpp"
#include "app/data/settings.hpp"
#include "app/terminal/focus.hpp"
#include "app/shared/services.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/history/transcripts.hpp"
#include "app/history/week_cost.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "core/common/echo.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"
#include "platform/folder_watch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// The hook files are run by Claude Code at any moment: each is written whole
// under a temporary name and moved into place, owner-only and executable.
Result<void, std::error_code> write_hook_file(const fs::path& target, std::string_view bytes) {
    disk::ReplaceOptions options;
    options.make_parents = false;
    options.mode = fs::perms::owner_all;
    return disk::replace_file(target, bytes, options);
}

}  // namespace

void leave_replaced_data_folder(SharedCtx& ctx, const HeldDataFolder& held) {
    const std::string folder = text::echo_value(held.path().string());
    log::error(kTarget, "the data folder was replaced while Tallyhand ran; stopping",
               {{"data_dir", debug_text(held.path().string())}});
    // Another user who could rename it chose every file in the new one: the
    // hook scripts Claude Code runs among them. Nothing more goes into it,
    // the files that every quit writes included, so the program ends here.
    if (ctx.notifier)
        (void)ctx.notifier->notify_toast(
            ToastRequest{"data-folder", "Tallyhand",
                         "Tallyhand stopped because another folder was put in place of its data folder " + folder +
                             ". Claude Code's hooks run the scripts at that path: check who may change the folders "
                             "above it before you start Claude Code or Tallyhand again.",
                         std::nullopt, ToastKind::Attention},
            false);
    log::flush();
    std::fflush(nullptr);
    std::_Exit(kDataFolderReplacedExitCode);
}

namespace {

// The held folders put right (app/data/held_folders.hpp): the person is told
// of each that someone put another folder in place of, and the engine gets
// the names of those that are new.
std::vector<std::string> renew_held_folders(SharedCtx& ctx, OwnFolderKeeper& keeper) {
    std::vector<std::string> fresh;
    for (const auto& renewed : keeper.renew_replaced()) {
        const std::string name = renewed.path.filename().string();
        if (!renewed.restored) fresh.push_back(name);
        if (!renewed.replaced || !ctx.notifier) continue;
        (void)ctx.notifier->notify_text(
            ToastKind::Attention, "data-folder-" + name, "Tallyhand",
            "Something that is not yours was put in place of the folder " + text::echo_value(renewed.path.string()) +
                " in Tallyhand's data folder. Tallyhand set it aside and " +
                (renewed.restored ? "put its own folder back." : "made a new folder there.") +
                " Another user could write in the data folder: keep it closed to others (chmod 700 " +
                text::echo_value(ctx.data_dir.string()) + ").",
            false);
    }
    return fresh;
}

}  // namespace

std::vector<std::uint32_t> fixed_foreground_chain(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string_view piece = text::trim(text.substr(start, comma - start));
        if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
        std::uint32_t pid = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
        if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) out.push_back(pid);
        start = comma + 1;
    }
    return out;
}

TickServices shell_tick_services(const std::shared_ptr<SharedCtx>& ctx, const Environment& env,
                                 const EngineServices& engine) {
    TickServices t;
    const platform::AppHandle app = ctx->app;
    SharedCtx* raw = ctx.get();
    t.uptime_ms = [] { return platform::system_info().uptime_ms(); };
    if (ctx->terminal) t.processes = ctx->terminal->processes;
    if (!t.processes)
        t.processes = std::shared_ptr<platform::ProcessControl>(&platform::process_control(), [](auto*) {});
    t.claude_dir = core::claude_dir(env);
    t.registry_dir = core::registry_dir(env);
    t.load_registry = [disk = ctx->disk](const fs::path& folder) { return core::load_registry(*disk, folder); };
    t.settings = engine.toasts.settings;
    t.push_ui_state = engine.push_ui_state;
    t.drop_prompts_of_ended_sessions = engine.drop_prompts_of_ended_sessions;
    auto prompts = std::make_shared<const PromptServices>(running_prompt_services(app));
    t.drop_perms_claude_left = [raw, prompts](const std::vector<PermLeft>& left) {
        return drop_perms_claude_left(*raw, *prompts, left);
    };
    t.hide_ask_window = [app] { (void)app.run_on_main_thread([app] { (void)hide_ask_window(app); }); };
    t.popup_in_view = engine.toasts.popup_in_view;
    t.notify = [raw](const ToastRequest& request, bool suppress) {
        if (raw->notifier) (void)raw->notifier->notify_toast(request, suppress);
    };
    t.type_into_session = [raw](std::uint32_t pid, const std::string& text) -> Result<void> {
        if (!raw->terminal) return err(std::string("no terminal is known"));
        return type_into_session(*raw, pid, text);
    };
    t.start_thread = engine.start_thread;
    return t;
}

namespace {

// Settings, the popup, the foreground stand-in, the folder watcher, sleeping
// and the named threads: what the engine asks of the machine.
void add_machine_services(EngineServices& s, const std::shared_ptr<SharedCtx>& ctx, const Environment& env) {
    const platform::AppHandle app = ctx->app;
    s.toasts.settings = [disk = ctx->disk, data_dir = ctx->data_dir] { return load_settings(*disk, data_dir); };
    s.toasts.popup_in_view = [app] { return popup_in_view(app); };
    // This build has no sampler of the window in front; the fixed list of the
    // environment stands in for one (and an empty chain holds nothing back).
    const std::vector<std::uint32_t> fixed = fixed_foreground_chain(env.get("TALLYHAND_FAKE_FOREGROUND").value_or(""));
    s.toasts.foreground_chain = [fixed] { return fixed; };

    // On the folder the run holds, whatever stands at its name.
    s.watch_folder = [disk = ctx->disk](const fs::path& folder) {
        return watch_folder(platform::system_folder_watcher(), folder, kWatchQuietPeriod, SteadyClock::instance(),
                            disk->reach(folder));
    };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.start_thread = [](std::string name, std::function<void()> body) -> Result<void> {
        auto t = spawn_named(std::move(name), std::move(body));
        if (!t) return err(t.error());
        t->detach();
        return {};
    };
}

// Where the hook scripts come from, and how each is written into the data folder.
void add_hook_file_services(EngineServices& s, const Environment& env) {
    std::optional<fs::path> hooks_override;
    if (auto v = env.non_empty("TALLYHAND_HOOKS_SRC")) hooks_override = fs::path(*v);
    s.hook_scripts_source = [hooks_override] {
        const auto& sys = platform::system_info();
        auto resources = sys.resource_dir();
        auto exe = sys.executable_path();
        return core::hook_scripts_source_dir(hooks_override,
                                             resources ? std::optional<fs::path>(*resources) : std::nullopt,
                                             exe ? std::optional<fs::path>(exe->parent_path()) : std::nullopt);
    };
    s.write_hook_file = write_hook_file;
}

// The UI-state push the engine and the watches ask for: a pump thread of its
// own builds and sends, else each asking thread pushes itself.
std::function<void()> state_push(const platform::AppHandle& app) {
    auto push_now = [app] {
        if (auto services = app.state<SetupServices>()) push_ui_state_if_ready(app, *services);
    };
    auto pump = std::make_shared<PushPump>(push_now);
    auto t = spawn_named("tallyhand-push", [pump] { pump->run(); });
    if (!t) {
        log::warn(kTarget, "failed to start the state pusher; pushing on each asking thread", {{"error", t.error()}});
        return push_now;
    }
    t->detach();
    return [pump] { pump->request(); };
}

// The pending prompts the engine drops, and the ask window it brings back.
void add_prompt_upkeep(EngineServices& s, SharedCtx* raw, const platform::AppHandle& app) {
    auto prompts = std::make_shared<const PromptServices>(running_prompt_services(app));
    s.drop_prompts_of_ended_sessions = [raw, prompts] { drop_prompts_of_ended_sessions(*raw, *prompts); };
    s.asks_empty = [raw] { return asks_empty(*raw); };
    s.ask_window_visible = [app] {
        auto w = app.get_window(kAskLabel);
        if (!w) return false;
        auto visible = w->is_visible();
        return visible.ok() && *visible;
    };
    s.show_ask_window = [app] {
        (void)app.run_on_main_thread([app] {
            if (auto r = show_ask_window(app); !r)
                log::warn(kTarget, "failed to surface ask window", {{"error", r.error()}});
        });
    };
}

// The threads the engine starts once its start-up is done; each body holds
// its own reference to the context.
std::vector<PeriodicThread> engine_threads(const std::shared_ptr<SharedCtx>& ctx, const Environment& env,
                                             const EngineServices& s) {
    const platform::AppHandle app = ctx->app;
    auto week_cost = [ctx, data_dir = ctx->data_dir, push = s.push_ui_state, claude = core::claude_dir(env)] {
        auto env = week_cost_env(data_dir, claude, push, ctx->disk);
        // The transcripts through what their watches keep; the settings as they are.
        env.disk = transcript_disk_of(*ctx);
        week_cost_thread(ctx, std::move(env));
    };
    return {
        {"tallyhand-restart", "failed to start the open-sessions snapshot",
         // The thread holds the quit state itself: the shell forgets what it
         // registered when it shuts down, and a pass that ran after that
         // must still see the quit and write nothing.
         [ctx, push = s.push_ui_state, quit = quit_state(app)] {
             SnapshotServices snap;
             snap.push_ui_state = push;
             snap.quit_requested = [quit] { return !quit || quit->requested.load(); };
             auto snapshot = std::make_shared<OpenSessionsSnapshot>(ctx, snap);
             // Only now: the thread starts after the carry-over has read the
             // previous snapshot, which a quit before it must leave alone.
             if (quit) quit->set_keep_open_sessions([snapshot] { snapshot->keep_for_next_start(); });
             snapshot->run();
         }},
        {"tallyhand-windows", "failed to start the terminal window watch",
         [ctx, push = s.push_ui_state] {
             WindowWatchServices w;
             w.push_ui_state = push;
             TerminalWindowWatch(ctx, w).run();
         }},
        {"tallyhand-focus", "failed to start the focus watcher",
         focus_thread_body(ctx, platform::system_info().current_pid(), s.push_ui_state, s.toasts.popup_in_view)},
        {"tallyhand-tokens", "failed to start the token tally",
         [ctx, push = s.push_ui_state, settings = s.toasts.settings] {
             TokenTally(ctx, TokenTallyServices{settings, push, {}}).run();
         }},
        {"tallyhand-weekcost", "failed to start the 7-day spend tally", week_cost},
        {"tallyhand-desktop", "failed to start the desktop-session watch",
         [ctx, push = s.push_ui_state, claude = core::claude_dir(env)] {
             DesktopWatch(ctx, DesktopWatchServices{claude, push, {}}).run();
         }},
    };
}

}  // namespace

EngineServices shell_engine_services(const std::shared_ptr<SharedCtx>& ctx, const Environment& env) {
    EngineServices s;
    const platform::AppHandle app = ctx->app;
    SharedCtx* raw = ctx.get();  // the engine holds its own reference for its whole life
    add_machine_services(s, ctx, env);
    add_hook_file_services(s, env);
    // The engine and the watches only ask; the pump builds and sends.
    s.push_ui_state = state_push(app);
    add_prompt_upkeep(s, raw, app);
    s.periodic_threads = engine_threads(ctx, env, s);
    if (auto held = world(app)->held) {
        s.data_folder_replaced = [held] { return held->replaced(); };
        s.leave_replaced_data_folder = [raw, held] { leave_replaced_data_folder(*raw, *held); };
        auto keeper = std::make_shared<OwnFolderKeeper>(*ctx->disk, ctx->data_dir);
        s.renew_held_folders = [raw, keeper] { return renew_held_folders(*raw, *keeper); };
    }
    const TickServices tick_services = shell_tick_services(ctx, env, s);
    // Discovery and the carry-over run back to back: the carry-over takes the
    // registry entries from before the boot that discovery set aside.
    s.discover_sessions = [raw, tick_services] { discover_and_carry_over(*raw, tick_services); };
    auto tick = std::make_shared<MaintenanceTick>(ctx, tick_services);
    s.maintenance_tick = [tick] { tick->run(); };
    s.on_prompt_added = [raw](std::function<void()> added) { raw->prompts->on_added(std::move(added)); };
    s.check_open_prompts = [raw, tick_services, held = std::make_shared<HeldRows>()] {
        return check_open_prompts(*raw, tick_services, *held);
    };
    return s;
}

void engine_main(std::shared_ptr<SharedCtx> ctx, const Environment& env) {
    EngineServices services = shell_engine_services(ctx, env);
    EngineHost host(std::move(ctx), std::move(services));
    host.run();
}

}  // namespace tallyhand::app
