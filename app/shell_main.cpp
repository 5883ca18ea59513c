/*
 * Runs the desktop shell from configuration to exit code and answers the few commands needed
 * before the full command table exists. A handler returns true once it has taken a call and false
 * for a name it does not know; `startup_commands` passes whatever it does not answer on to
 * `shell_echo_command`.
 */
#include "app/shell_main.hpp"

#include "app/app_config.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace {
constexpr const char* kTarget = "tallyhand_lib";

int fatal(const std::string& error) {
    log::error(kTarget, "Tallyhand exited with a fatal error", {{"error", error}});
    // Flushed here because the process may end soon after the code is returned.
    log::flush();
    return 1;
}
}  // namespace

bool shell_echo_command(const platform::AppHandle& app, platform::InvokeCall& call) {
    if (call.command != "shell_echo") return false;
    // The caller is answered before the event goes out, so a failed emit costs only a warning.
    call.responder.resolve(call.args);
    if (auto r = app.emit_to(call.label, "shell://echo", call.args); !r)
        log::warn(kTarget, "failed to send the echo event", {{"error", r.error()}});
    return true;
}

bool startup_commands(const platform::AppHandle& app, platform::InvokeCall& call) {
    if (call.command == "get_state") {
        json::Ordered counts = json::Ordered::object();
        for (const char* k : {"attention", "working", "waiting", "idle", "dead"}) counts[k] = 0;
        json::Ordered state = json::Ordered::object();
        state["sessions"] = json::Ordered::array();
        state["closed"] = json::Ordered::array();
        state["asks"] = json::Ordered::array();
        state["perms"] = json::Ordered::array();
        state["hooksInstalled"] = false;
        state["counts"] = counts;
        state["pinned"] = json::Ordered::array();
        call.responder.resolve_ordered(state);
        return true;
    }
    return shell_echo_command(app, call);
}

// Each step yields a result that is checked before the next one uses it. An error from the running
// loop also ends in `fatal` and gives 1, just as a failed build does.
int run_desktop_shell(platform::InvokeHandler handler) {
    auto ctx = build_context();
    if (!ctx) return fatal(ctx.error());
    auto shell = platform::ShellBuilder(std::move(*ctx)).invoke_handler(std::move(handler)).build();
    if (!shell) return fatal(shell.error());
    auto code = shell->run();
    if (!code) return fatal(code.error());
    return *code;
}

}  // namespace tallyhand::app
