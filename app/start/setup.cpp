#include "app/start/setup.hpp"

#include <chrono>
#include <thread>

#include "app/start/opener_pages.hpp"
#include "app/start/table_owners.hpp"

#include "app/asks/closed_ask_window.hpp"
#include "app/asks/wiring.hpp"
#include "app/commands/claude_config.hpp"
#include "app/mcp/local_server.hpp"
#include "app/mcp/server.hpp"
#include "app/phone/service.hpp"
#include "app/remote/host.hpp"
#include "app/desktop/notify.hpp"
#include "app/engine/engine_host.hpp"
#include "app/engine/settled_prompts.hpp"
#include "app/engine/title_checks.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "app/history/history_table.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/week_figures.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/history/transcript_reads.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/state/session_marks.hpp"
#include "app/history/history.hpp"
#include "app/history/shelves.hpp"
#include "app/desktop/quick_hotkey.hpp"
#include "app/data/data_folder_room.hpp"
#include "app/data/pinned.hpp"
#include "app/desktop/registrations.hpp"
#include "app/data/settings.hpp"
#include "app/data/log_target.hpp"
#include "app/terminal/session_jump.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "app/desktop/desktop_tray.hpp"
#include "app/desktop/tray.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/desktop/update.hpp"
#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "core/common/fs.hpp"
#include "tallyhand/version.hpp"
#include "core/common/log.hpp"
#include "core/common/panic.hpp"
#include "core/hooks_config.hpp"
#include "core/registry.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_focus.hpp"
#include "platform/launch.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// Step 2: the popup's own behaviour (rebuilt from its configuration when it
// is missing) and the quick menu's handler.
void setup_windows(const platform::AppHandle& app) {
    Result<void> popup = [&]() -> Result<void> {
        if (auto w = app.get_window(kPopupLabel)) return install_popup_events(app, *w, world(app)->settings);
        auto rebuilt = ensure_window_from_config(app, kPopupLabel);
        if (!rebuilt) return err(rebuilt.error());
        return {};
    }();
    if (!popup) log::warn(kTarget, "failed to set up popup behavior", {{"error", popup.error()}});
    // A missing quick menu only means no quick menu; nothing to report.
    (void)install_quick_events(app);
}

// Step 9: the popup's stored states, each applied on its own.
void apply_stored_popup_states(const platform::AppHandle& app, const Settings& s) {
    if (auto r = set_popup_pinned(app, s.popup_pinned); !r)
        log::warn(kTarget, "failed to apply persisted pin state at startup (R-14.2)", {{"error", r.error()}});
    if (auto r = set_popup_on_top(app, s.popup_on_top); !r)
        log::warn(kTarget, "failed to apply persisted always-on-top at startup (R-14.4)", {{"error", r.error()}});
    if (auto r = set_popup_full_height(app, s.popup_full_height); !r)
        log::warn(kTarget, "failed to apply persisted full height at startup (R-14.5)", {{"error", r.error()}});
    if (s.popup_pinned && s.popup_pos) {
        // Best effort: a position that cannot be applied leaves the popup where it is.
        // No move is announced as ours here: a stored position the popup
        // already has makes no move event, and the count would then swallow
        // the user's first drag.
        if (auto w = popup_window(app)) {
            if (w->set_position(platform::LogicalPosition{s.popup_pos->x, s.popup_pos->y})) {
                set_popup_user_moved(app, true);
                (void)clamp_popup_to_screen(app, *w);
            }
        }
    }
    if (auto r = set_popup_dock(app, dock_side_from(s.popup_dock)); !r)
        log::warn(kTarget, "failed to apply persisted dock at startup (R-14.6)", {{"error", r.error()}});
}

// Hook entries an earlier version wrote ran whatever script stood at their
// path; they are brought to the form that runs only the person's own.
void upgrade_hook_entries(const platform::AppHandle& app, const SetupPlatform& os) {
    const auto claude_settings = os.claude_settings_path ? os.claude_settings_path() : std::nullopt;
    if (!claude_settings) return;
    auto r = core::upgrade_hook_commands(*world(app)->disk, *claude_settings);
    if (!r)
        log::warn(kTarget, "could not bring Claude Code's hook entries to the checked form",
                  {{"error", r.error().text()}});
    else if (r->changed)
        log::info(kTarget, "Claude Code's hook entries now run only the person's own script",
                  {{"events", r->events.size()}});
}

// Step 10: a pinned popup shows where it is; an unfinished onboarding or
// missing hooks bring the popup up so the user can finish setting up.
void first_show(const platform::AppHandle& app, const Settings& s, const SetupPlatform& os) {
    if (s.popup_pinned) {
        Result<void> r = [&]() -> Result<void> {
            auto w = popup_window(app);
            if (!w) return err(w.error());
            if (auto l = layout_popup(app, *w); !l) return l;
            return w->show();
        }();
        if (!r) log::warn(kTarget, "failed to show the pinned popup at startup (R-14.7)", {{"error", r.error()}});
        return;
    }
    const auto claude_settings = os.claude_settings_path ? os.claude_settings_path() : std::nullopt;
    if (!s.onboarding_done || !hooks_present(*world(app)->disk, claude_settings)) {
        if (auto r = show_popup(app); !r)
            log::warn(kTarget, "failed to show the setup popup at startup (R-10.2)", {{"error", r.error()}});
    }
}

// Step 17: a core thread that cannot start ends the process.
void start_core_thread(const SetupPlatform& os, const char* name, const std::function<void(CtxRef)>& body,
                       const CtxRef& ctx, const char* panic_message) {
    auto started = os.start_thread(name, [body, ctx] { body(ctx); });
    if (!started) panic(panic_message);
}

// Fills `start_mcp_server`, `answers_watcher_thread` and
// `perms_watcher_thread`. `env` gives the MCP keep-alive period.
void add_prompt_services(SetupServices& services, const Environment& env) {
    const auto keepalive = mcp::mcp_keepalive_period(env);
    services.start_mcp_server = [keepalive](const CtxRef& ctx) -> Result<std::uint16_t> {
        auto host = std::make_shared<AppAskHost>(ctx, running_prompt_services(ctx->app));
        // The channel Claude Code's sessions reach through their relay: only
        // the person's own processes can connect to it.
        if (auto local = mcp::LocalMcpServer::start({ctx->data_dir, host, keepalive, std::string(kVersion)}))
            ctx->app.manage(std::shared_ptr<mcp::LocalMcpServer>(std::move(*local)));
        else
            log::error(kTarget, "MCP channel failed to start", {{"error", local.error()}});
        // A token an earlier version wrote into Claude Code's entry was sent
        // to whatever listened on its port while no program ran: it opens
        // nothing from now on.
        auto server = mcp::McpServer::start(mcp::McpServerOptions{ctx->data_dir,
                                                                  host,
                                                                  nullptr,
                                                                  keepalive,
                                                                  0,
                                                                  std::string(kVersion),
                                                                  {},
                                                                  ctx->disk,
                                                                  claude_http_entry_token(ctx->app)});
        // Claude Code's entry must start the relay: an earlier version's
        // named a port and a token. After the notice, which reads that entry.
        if (!server) {
            follow_mcp_registration(ctx->app, ctx->data_dir);
            return err(server.error());
        }
        const std::uint16_t port = (*server)->port();
        // Asked at once: the holder of the old port may not hold it for long.
        if (auto old = (*server)->moved_from())
            tell_mcp_port_moved(ctx->app, ctx->data_dir, ctx->notifier.get(), *old, port,
                                platform::loopback_port_holder(*old));
        follow_mcp_registration(ctx->app, ctx->data_dir);
        // Kept with the shell until the process ends.
        ctx->app.manage(std::shared_ptr<mcp::McpServer>(std::move(*server)));
        return port;
    };
    services.answers_watcher_thread = [](CtxRef ctx) {
        answers_watcher_thread(ctx, running_prompt_services(ctx->app));
    };
    services.perms_watcher_thread = [](CtxRef ctx) { perms_watcher_thread(ctx, running_prompt_services(ctx->app)); };
}

// The phone link with this machine's facts: the PC's name and an optional
// loopback listener from the environment, and the program's path for the
// firewall rule.
std::function<void(const platform::AppHandle&, const CtxRef&)> phone_link_for_this_machine(
    const Environment& env, std::function<void(const platform::AppHandle&)> push_ui_state) {
    auto options = phone::phone_link_options(env);
    if (auto exe = platform::system_info().executable_path()) {
        // The firewall rule names the program that listens: this one, not the
        // front that started it.
        options.executable = *exe;
        // The installer places the resources (the phone app package) beside the program.
        if (!options.resource_dir) options.resource_dir = exe->parent_path();
    }
    return phone::phone_link_service(std::move(options), std::move(push_ui_state));
}

// Each window's opening page written now, while there is room, and kept for
// the run. A later start hears why the popup cannot open when its page cannot
// be had, since from a desktop menu or a link nobody sees the log.
void keep_opener_pages(const platform::AppHandle& app, const std::shared_ptr<const OpenerPages>& pages,
                       const std::shared_ptr<HandoverRouter>& handovers) {
    for (const char* label : {kPopupLabel, kAskLabel, kQuickLabel}) {
        const std::string address = app.window_page_address(label);
        if (address.empty()) continue;
        if (auto page = pages->page(forwarding_file_name(label), address); !page)
            log::warn(kTarget, "the page that opens a window could not be written",
                      {{"label", label}, {"error", page.error()}});
    }
    if (!handovers) return;
    handovers->set_window_check([app, pages]() -> std::optional<std::string> {
        const std::string address = app.window_page_address(kPopupLabel);
        if (address.empty()) return std::nullopt;
        auto page = pages->page(forwarding_file_name(kPopupLabel), address);
        if (page) return std::nullopt;
        return page.error();
    });
}

}  // namespace

std::vector<std::string_view> missing_services(const SetupServices& s) {
    std::vector<std::string_view> missing;
    const auto need = [&](bool present, std::string_view name) {
        if (!present) missing.push_back(name);
    };
    need(bool(s.setup_phone_link), "phone link");
    need(bool(s.start_remote_client), "remote PC client");
    need(bool(s.start_mcp_server), "MCP server");
    need(bool(s.engine_main), "session engine");
    need(bool(s.answers_watcher_thread), "answer watcher");
    need(bool(s.perms_watcher_thread), "permission watcher");
    need(bool(s.push_ui_state), "UI-state push");
    need(bool(s.jump_to_session), "session jump");
    need(bool(s.run_session_action), "session actions");
    need(bool(s.history), "history search");
    need(bool(s.perm_answered_in_terminal), "terminal answer check");
    return missing;
}

SetupServices built_services(const Environment& env, std::shared_ptr<disk::DiskInterface> disk) {
    SetupServices services;
    add_prompt_services(services, env);
    services.engine_main = [env](CtxRef ctx) { engine_main(std::move(ctx), env); };
    services.jump_to_session = [](const CtxRef& ctx, const std::string& id) -> Result<void> {
        auto r = jump_to_session(*ctx, id);
        if (!r) return err(r.error());
        return {};
    };
    services.run_session_action = [](const CtxRef& ctx, const std::string& action,
                                     const std::string& id) -> Result<void> {
        auto r = run_session_action(*ctx, action, id);
        if (!r) return err(r.error());
        return {};
    };
    services.push_ui_state = [](const platform::AppHandle& app) { push_ui_state(app); };
    services.perm_answered_in_terminal = [registry = core::registry_dir(env)](SharedCtx& ctx, const PendingPerm& p) {
        return answered_in_terminal(ctx, registry, p, SystemClock::instance(),
                                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    };
    services.history = std::make_shared<const HistoryEnv>(history_env(env, std::move(disk)));
    services.setup_phone_link = phone_link_for_this_machine(env, services.push_ui_state);
    services.start_remote_client = remote::start_remote_client;
    return services;
}

bool graphical_session(const Environment& env) {
    return env.non_empty("DISPLAY").has_value() || env.non_empty("WAYLAND_DISPLAY").has_value();
}

std::string forwarding_file_name(const std::string& label) {
    if (label == kPopupLabel) return own_name("open.html");
    return own_name("open-") + label + ".html";
}

Result<fs::path> open_main_page(const std::string& url, const OpenerPages& pages, platform::Launcher& launcher,
                                const std::string& file_name, platform::Launcher::OpenerEnded ended) {
    auto page = pages.page(file_name, url);
    if (!page) return err(page.error());
    if (auto r = launcher.open_with_desktop(page->string(), std::move(ended)); !r)
        return err("The browser could not be opened: " + r.error());
    return *page;
}

LinkHost link_host(const platform::AppHandle& app, const SetupServices& services, const SetupPlatform& os) {
    LinkHost host;
    host.post_to_main = [app](std::function<void()> task) { return app.run_on_main_thread(std::move(task)).ok(); };
    host.show_popup = [app] { return show_popup(app); };
    // A toast's click or an ask link is the person asking for the question;
    // a toast's, for the one it names, which the ask window then shows first.
    host.show_ask_window = [app] { return bring_up_ask_window(app); };
    host.show_prompt = [app, services](const std::string& prompt) {
        set_ask_front(app, prompt);
        push_ui_state_if_ready(app, services);
        return bring_up_ask_window(app);
    };
    host.jump_to_session = [app, jump = services.jump_to_session](const std::string& id) -> Result<void> {
        auto ctx = shared_ctx(app);
        if (!ctx) return err(std::string(kStillStartingUp));
        return jump(ctx, id);
    };
    host.run_session_action = [app, act = services.run_session_action](const std::string& action,
                                                                       const std::string& id) -> Result<void> {
        auto ctx = shared_ctx(app);
        if (!ctx) return err(std::string(kStillStartingUp));
        return act(ctx, action, id);
    };
    host.start_thread = os.start_thread;
    host.sleep = os.sleep;
    return host;
}

Result<void> setup_app(const fs::path& data_dir, const platform::AppHandle& app, const SetupServices& services,
                       const SetupPlatform& os) {
    // Every service is part of the program; a missing one is a fault of
    // whoever built the list, caught before anything starts.
    if (auto missing = missing_services(services); !missing.empty()) {
        std::string names;
        for (auto n : missing) names += (names.empty() ? "" : ", ") + std::string(n);
        return err("Set-up was given no " + names + ".");
    }
    // 1. The tray: without it the user could not reach or quit the program.
    auto tray = build_tray(app);
    if (!tray) return err(tray.error());
    start_desktop_tray(app, *tray, os.tray_host);
    // The system's requests to end (shutdown, log-out, a service manager,
    // Ctrl+C) end the program on the main thread like the tray's Quit, but
    // keep the open-sessions snapshot for the next start.
    if (os.watch_quit_signals) {
        auto watched = os.watch_quit_signals([app] {
            auto posted = app.run_on_main_thread([app] { quit_for_the_system(app); });
            if (!posted) app.exit(0);
        });
        if (!watched)
            log::warn(kTarget, "the system's quit requests end the program without its exit path",
                      {{"error", watched.error()}});
    }

    // 2. Window behaviour.
    setup_windows(app);

    // 3. The shared context; from here on commands find it.
    auto ctx = std::make_shared<SharedCtx>(app, data_dir, os.toasts, *tray);
    if (auto quit = quit_state(app)) quit->set_toasts(os.toasts);
    ctx->terminal = os.terminal;
    give_table_owners(*ctx, &SystemClock::instance(), load_pinned(*ctx->disk, data_dir));
    ctx->transcript_facts = std::make_shared<TranscriptFacts>(
        ctx->disk, std::shared_ptr<platform::FolderWatcher>(&platform::system_folder_watcher(), [](auto*) {}));
    ctx->data_room = std::make_shared<DataFolderRoom>(
        ctx->disk, data_dir, [held = std::weak_ptr<SharedCtx>(ctx)](const std::string& sentence) {
            if (auto c = held.lock(); c && c->notifier)
                (void)c->notifier->notify_text(ToastKind::Attention, "data-folder-full", "Tallyhand", sentence, false);
        });
    app.manage(ctx);
    // Background work started below finds the services (the UI-state push) here.
    app.manage(std::make_shared<SetupServices>(services));
    // `set_setting` keeps start at login in step through the same facility.
    if (os.autostart) app.manage(os.autostart);
    if (os.registry) app.manage(os.registry);
    // Asked before the program opens the ask window by itself.
    if (os.desktop_focus) app.manage(os.desktop_focus);
    const LinkHost host = link_host(app, services, os);
    // With a desktop to show them on, windows that must show themselves open
    // their pages in the browser; without one, the printed address and the
    // start page are the way in.
    if (os.graphical_session && os.launcher) {
        auto pages = std::make_shared<const OpenerPages>(os.runtime_dir, data_dir);
        app.set_page_opener([pages, launcher = os.launcher](
                                const std::string& label, const std::string& address,
                                platform::AppHandle::PageOpenerEnded ended) -> Result<void> {
            auto page = open_main_page(address, *pages, *launcher, forwarding_file_name(label), std::move(ended));
            if (!page) return err(page.error());
            log::info(kTarget, "opened a window's page in the browser", {{"label", label}, {"page", page->string()}});
            return {};
        });
        keep_opener_pages(app, pages, os.handovers);
        ctx->data_room->set_windows_on_its_disk(pages->on_data_folder_disk());
        // The person closed the question's tab, or the browser: the program
        // opens it again only when asked, so the person hears where it waits.
        app.on_window_put_away(tell_of_closed_ask_window);
    }
    // Later starts that arrived while the windows did not exist are handled
    // now; from here on each is told where the pages are.
    if (os.handovers) {
        os.handovers->set_address(app.start_url());
        os.handovers->attach(host);
    }

    // 4. Phone link. 5. Remote PC client.
    services.setup_phone_link(app, ctx);
    services.start_remote_client(app, data_dir);

    // 6. The shell that resumed sessions open in.
    ctx->resume_in_cmd.store(load_settings(*ctx->disk, data_dir).resume_shell == "cmd");

    // 7. Toast clicks come back as an application event.
    app.listen(std::string(kToastClickedEvent),
               [handlers = toast_click_handlers(host)](const platform::AppHandle&, const platform::AppEvent& event) {
                   on_toast_clicked(event.payload, handlers);
               });

    // 8. Start at login, from a fresh read of the settings.
    const auto surroundings = world(app);
    const Settings settings = load_settings(*ctx->disk, data_dir);
    sync_autostart(*os.autostart, settings.launch_at_login, data_dir_isolated(surroundings->env));

    // 9. The popup's stored states, before it is first shown. 10. First show.
    apply_stored_popup_states(app, settings);
    upgrade_hook_entries(app, os);
    first_show(app, settings, os);

    // 11. Toast identity.
    register_toast_identity(*os.registry, surroundings->env, [data_dir] { return app_toast_icon(data_dir); });

    // 12. Update checks, only for a copy installed with Setup. Every change of
    // the offer refreshes the UI; installing ends the program through the shell.
    UpdateDeps update_deps = os.update_deps ? os.update_deps() : UpdateDeps{};
    update_deps.refresh_ui = [app, services] { push_ui_state_if_ready(app, services); };
    update_deps.exit_app = [app](int code) { app.exit(code); };
    auto updater = std::make_shared<Updater>(std::move(update_deps));
    app.manage(updater);
    if (os.installed_with_setup && os.installed_with_setup(*updater) && os.start_update_thread)
        os.start_update_thread(updater);

    // 13. The session-link scheme, also under data-folder isolation.
    register_session_link_scheme(*os.registry, *os.system, surroundings->env);

    // 14. Ctrl+Alt+Q, and the start page's button for systems without
    // global hotkeys.
    start_quick_hotkey(app, os.hotkeys, [app, services] { push_ui_state_if_ready(app, services); });
    app.add_start_page_action("Open or close the quick menu",
                              [](const platform::AppHandle& a) { toggle_quick_menu(a); });

    // 15. A session link on the command line.
    if (auto link = start_startup_link(host, os.args); !link) panic(link.error());

    // 16. MCP server.
    if (auto port = services.start_mcp_server(ctx)) {
        log::info(kTarget, "MCP server ready", {{"port", *port}});
    } else {
        log::error(kTarget, "MCP server failed to start", {{"error", port.error()}});
    }

    // 17. The core threads, last, each with its own reference.
    start_core_thread(os, "tallyhand-engine", services.engine_main, ctx, "failed to spawn engine thread");
    start_core_thread(os, "tallyhand-answers", services.answers_watcher_thread, ctx, "failed to spawn answers thread");
    start_core_thread(os, "tallyhand-perms", services.perms_watcher_thread, ctx, "failed to spawn perms thread");

    // 18. With a desktop to show it on, the popup opens in the browser (once,
    // also when the first show asked for it); without one the address is
    // only printed.
    if (os.graphical_session && os.launcher) {
        auto popup = popup_window(app);
        Result<void> shown = popup ? popup->show() : Result<void>(err(popup.error()));
        if (!shown) log::warn(kTarget, "failed to open the popup in the browser", {{"error", shown.error()}});
    }
    return {};
}

}  // namespace tallyhand::app
