/*
 * Takes the desktop program from its parts to an exit code. The configuration is built first on a
 * thread of its own, then moved into the shell builder together with a set-up callback. Once the
 * shell is built, the shared state objects are handed to its handle, and only then does the event
 * loop run, which is when set-up starts. Failures end in three ways: a returned 1, the panic exit
 * code, or a panic thrown to the caller.
 */
#include "app/start/shell_main.hpp"

#include <cstdio>
#include <exception>

#include "app/data/app_config.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/state/row_commands.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "core/common/log.hpp"
#include "core/common/panic.hpp"
#include "core/common/thread.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/stack_thread.hpp"

namespace tallyhand::app {
namespace {

// Flushes before returning, so the error is written out even if the process ends right after this
// exit code.
int fatal(const std::string& error) {
    log::error(kTarget, "Tallyhand exited with a fatal error", {{"error", error}});
    log::flush();
    return 1;
}

// The configuration thread's outcome: the configuration, or that it panicked.
struct ConfigOutcome {
    std::optional<platform::AppContext> context;
    bool panicked = false;
};

ConfigOutcome build_config_on_big_stack(const std::function<Result<platform::AppContext>()>& build) {
    ConfigOutcome out;
    // The body writes `out` by reference and `out` is read straight afterwards, so this relies on
    // the call returning only once the body has finished.
    auto started = platform::run_on_sized_stack(kConfigStackBytes, [&] {
        try {
            auto ctx = build();
            // An error result is turned into a `PanicError`, which the handler just below catches,
            // so errors and panics reach the caller as the same flag.
            if (!ctx) panic(ctx.error());
            out.context = std::move(*ctx);
        } catch (const PanicError&) {
            out.panicked = true;  // reported where it was raised
        } catch (const std::exception& e) {
            // Other exceptions have not been reported yet, so they are reported here under the
            // thread's name; none may leave the thread's body.
            report_panic({e.what(), "", "tallyhand-config"});
            out.panicked = true;
        } catch (...) {
            report_panic({"unknown exception", "", "tallyhand-config"});
            out.panicked = true;
        }
    });
    if (!started)
        panic("failed to spawn the 8 MiB thread that builds the application configuration: " + started.error());
    return out;
}

}  // namespace

DesktopParts desktop_parts(std::vector<std::string> args, std::shared_ptr<HandoverRouter> handovers,
                           std::shared_ptr<const World> world) {
    DesktopParts parts;
    parts.build_context = [] { return build_context(); };
    parts.build_shell = [](platform::ShellBuilder& b) { return b.build(); };
    parts.services = built_services(world->env, world->disk);
    // Runs when set-up does, not now. The captured arguments and router are copied on each call,
    // and the shared `world` stays alive as long as this function does.
    parts.platform = [args = std::move(args), handovers = std::move(handovers), world] {
        return this_machine_platform(args, handovers, *world);
    };
    return parts;
}

int run_desktop_shell(std::shared_ptr<World> world, DesktopParts parts) {
    const std::filesystem::path data_dir = world->data_dir;
    // Registered before the shell exists so that `get_state` always finds it.
    auto app_state = std::make_shared<AppState>();

    auto config = build_config_on_big_stack(parts.build_context);
    if (config.panicked || !config.context) {
        std::fprintf(stderr, "Tallyhand's application configuration panicked during creation.\n");
        std::fflush(stderr);
        log::flush();
        return kPanicExitCode;
    }

    platform::ShellBuilder builder(std::move(*config.context));
    builder.monitors_from(world->env);
    builder.page_silence_from(world->env);
    builder.invoke_handler(std::move(parts.invoke_handler));
    builder.setup([data_dir, services = std::move(parts.services),
                   make_platform = std::move(parts.platform)](const platform::AppHandle& app) -> Result<void> {
        return setup_app(data_dir, app, services, make_platform());
    });
    auto shell = parts.build_shell(builder);
    if (!shell) return fatal(shell.error());
    // The state is managed after the build, which provides the handle, and before `run`, which
    // starts set-up.
    shell->handle().manage(app_state);
    // Before set-up: everything below the entry reads its surroundings here.
    shell->handle().manage(world);
    shell->handle().manage(std::make_shared<UiStateBuilder>(ui_state_env(world->env, shell->handle())));
    shell->handle().manage(std::make_shared<WindowState>(SteadyClock::instance()));

    auto code = shell->run();
    if (!code) panic(code.error());
    return *code;
}

}  // namespace tallyhand::app
