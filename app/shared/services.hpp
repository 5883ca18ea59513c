#pragma once
// The services of other parts of the application that set-up starts, as the
// rooms below set-up reach them: each is a function set-up fills in, so a
// room calls a service without including the room that provides it. Every
// member is required: `built_services` fills them all and set-up refuses a
// list that lacks one, so no caller checks for an empty one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shared/records.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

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
    // Whether the terminal has answered a permission prompt already, by
    // Claude Code's registry entry or transcript; asked before an answer
    // from a page, a phone or the remote window goes to the prompt's hook.
    std::function<bool(SharedCtx&, const PendingPerm&)> perm_answered_in_terminal;
    // Where the history search finds Claude Code's transcripts and how it
    // reads them; the `search_history` command reaches it here.
    std::shared_ptr<const HistoryEnv> history;
};

// Runs `push_ui_state` when the shared context is registered; otherwise does nothing.
void push_ui_state_if_ready(const platform::AppHandle& app, const SetupServices& services);

}  // namespace tallyhand::app
