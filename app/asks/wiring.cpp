#include "app/asks/wiring.hpp"

#include "app/data_dir.hpp"
#include "tallyhand/version.hpp"
#include "app/mcp/server.hpp"
#include "core/common/log.hpp"
#include "platform/shell/invoke.hpp"

namespace tallyhand::app {

namespace {

constexpr const char* kTarget = "tallyhand_lib";

// "invalid args `key` for command `name`: why", as the shell words it.
std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

Result<std::string> text_arg(const platform::InvokeCall& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end()) return err(arg_error(call.command, key, "missing required key " + std::string(key)));
    if (!it->is_string())
        return err(arg_error(call.command, key, "invalid type: " + std::string(json::type_name(*it)) + ", expected a string"));
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text_arg(const platform::InvokeCall& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return err(arg_error(call.command, key, "invalid type: " + std::string(json::type_name(*it)) + ", expected a string"));
    return std::optional<std::string>(it->get<std::string>());
}

void answer_ask_command(const platform::AppHandle& app, platform::InvokeCall& call) {
    auto state = app.state<AppState>();
    auto ask_id = text_arg(call, "askId");
    if (!ask_id) return call.responder.reject(ask_id.error());
    auto answer = text_arg(call, "answer");
    if (!answer) return call.responder.reject(answer.error());
    auto kind_word = text_arg(call, "kind");
    if (!kind_word) return call.responder.reject(kind_word.error());
    auto kind = answer_kind_from_text(*kind_word);
    if (!kind)
        return call.responder.reject(arg_error(call.command, "kind",
                                               "unknown variant `" + *kind_word +
                                                   "`, expected one of `option`, `text`, `timeout`, `dismissed`, "
                                                   "`cancelled`, `terminal`, `form`"));
    auto ctx = shared_ctx(app);
    const std::filesystem::path dir = ctx ? ctx->data_dir : data_dir();
    disk::RealDisk disk;
    AppState fallback;
    auto r = write_ask_answer(
        state ? *state : fallback,
        [app](const json::Ordered& s) {
            if (auto e = app.emit_ordered("keelson://state", s); !e)
                log::warn(kTarget, "failed to emit the UI state", {{"error", e.error()}});
        },
        disk, dir, *ask_id, *answer, *kind, unix_now_ms());
    if (!r) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
}

void answer_perm_command(const platform::AppHandle& app, platform::InvokeCall& call) {
    auto perm_id = text_arg(call, "permId");
    if (!perm_id) return call.responder.reject(perm_id.error());
    auto word = text_arg(call, "decision");
    if (!word) return call.responder.reject(word.error());
    auto decision = perm_decision_from_text(*word);
    if (!decision)
        return call.responder.reject(arg_error(call.command, "decision",
                                               "unknown variant `" + *word +
                                                   "`, expected one of `allow`, `deny`, `defer`"));
    auto reason = optional_text_arg(call, "reason");
    if (!reason) return call.responder.reject(reason.error());
    auto ctx = shared_ctx(app);
    if (!ctx) return call.responder.reject(std::string(kStillStartingUp));
    auto r = apply_perm_answer(*ctx, running_prompt_services(app), *perm_id, *decision, *reason);
    if (!r) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
}

}  // namespace

PromptServices running_prompt_services(const platform::AppHandle& app) {
    return shell_prompt_services(app, [app] {
        if (auto services = app.state<SetupServices>()) push_ui_state_if_ready(app, *services);
    });
}

void add_prompt_services(SetupServices& services, const Environment& env) {
    const auto keepalive = mcp::mcp_keepalive_period(env);
    services.start_mcp_server = [keepalive](const CtxRef& ctx) -> Result<std::uint16_t> {
        auto host = std::make_shared<AppAskHost>(ctx, running_prompt_services(ctx->app));
        auto server = mcp::McpServer::start(
            mcp::McpServerOptions{ctx->data_dir, host, nullptr, keepalive, 0, std::string(kVersion)});
        if (!server) return err(server.error());
        const std::uint16_t port = (*server)->port();
        // Kept with the shell until the process ends.
        ctx->app.manage(std::shared_ptr<mcp::McpServer>(std::move(*server)));
        return port;
    };
    services.answers_watcher_thread = [](CtxRef ctx) {
        answers_watcher_thread(ctx, running_prompt_services(ctx->app));
    };
    services.perms_watcher_thread = [](CtxRef ctx) { perms_watcher_thread(ctx, running_prompt_services(ctx->app)); };
}

bool prompt_commands(const platform::AppHandle& app, platform::InvokeCall& call) {
    if (call.command == "answer_ask") {
        answer_ask_command(app, call);
        return true;
    }
    if (call.command == "answer_perm") {
        answer_perm_command(app, call);
        return true;
    }
    return false;
}

}  // namespace tallyhand::app
