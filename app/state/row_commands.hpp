#pragma once
// The commands that act on one session row: `remove_row`, `kill_session`,
// `rename_session` and `forget_closed`, each with its argument record parsed
// once from the call, and the small operations on the cached UI state they
// share with other commands (`emit_ui_state`, `close_session_row`,
// `set_hooks_installed_flag`).
//
// Edits of the cached state are visible to `get_state` and every window at
// once and last until the next push, which rebuilds everything from the
// shared tables.
#include <functional>
#include <optional>
#include <string>

#include "app/data/log_target.hpp"
#include "app/shared/command_table.hpp"
#include "app/state/ui_state.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class ProcessControl;
}

namespace tallyhand::app {

struct SharedCtx;

// What the row commands use besides the shell.
struct RowCommandEnv {
    platform::ProcessControl* processes = nullptr;
    // The writers of session-names.json and closed-sessions.json (each writes
    // its file when the store says it changed); empty ones leave the change in
    // memory until a writer that has it saves.
    std::function<void(SharedCtx&)> persist_session_names;
    std::function<void(SharedCtx&)> persist_closed_sessions;
    std::function<void(const platform::AppHandle&)> push_ui_state;
};

// Arguments, as the pages send them.
struct SessionIdArgs {
    std::string session_id;  // "sessionId"
    void read(commands::ArgReader& r) { r.required("sessionId", session_id); }
    static Result<SessionIdArgs> parse(std::string_view command, const json::Value& args);
};
struct RenameSessionArgs {
    std::string session_id;  // "sessionId"
    std::string name;        // "name"
    void read(commands::ArgReader& r) { r.required("sessionId", session_id).required("name", name); }
    static Result<RenameSessionArgs> parse(std::string_view command, const json::Value& args);
};
struct ForgetClosedArgs {
    std::optional<std::string> session_id;  // "sessionId", null or left out: every entry
    void read(commands::ArgReader& r) { r.optional("sessionId", session_id); }
    static Result<ForgetClosedArgs> parse(std::string_view command, const json::Value& args);
};

// Emits "keelson://state" with the published text; the shell's error text.
Result<void> emit_ui_state(const platform::AppHandle& app, const PublishedState& state);

// Moves the session's row out of the table into the recently closed list,
// tombstones its id, drops its custom name; then saves both lists and pushes
// (also when nothing changed).
void close_session_row(SharedCtx& ctx, const RowCommandEnv& env, const std::string& session_id);

Result<void> remove_row_body(AppState& cache, const platform::AppHandle& app, const RowCommandEnv& env,
                             const std::string& session_id);
// Ends the row's `claude` process, but only after a fresh process listing
// shows that the id still belongs to a process named like Claude Code: the
// cached id may have been reused by an unrelated program since.
Result<void> kill_agent_process(AppState& cache, const platform::AppHandle& app, const RowCommandEnv& env,
                                const std::string& session_id);
Result<void> apply_session_rename(const platform::AppHandle& app, const RowCommandEnv& env,
                                  const std::string& session_id, std::string_view name);
void forget_closed_body(SharedCtx& ctx, const RowCommandEnv& env, const std::optional<std::string>& session_id);
// A resumed session is open again: its entry leaves Recently closed, taken out
// of the list rather than forgotten (forgetting is the person's word alone,
// and a forgotten entry would keep the session's next closing out of the list).
void leave_closed_list_resumed(SharedCtx& ctx, const RowCommandEnv& env, const std::string& session_id);
Result<void> set_hooks_installed_flag(AppState& cache, const platform::AppHandle& app, bool installed);

// The four rows of the command table, with this program's environment.
Result<commands::Reply> remove_row_command(const commands::Caller& c, const SessionIdArgs& a);
Result<commands::Reply> kill_session_command(const commands::Caller& c, const SessionIdArgs& a);
Result<commands::Reply> rename_session_command(const commands::Caller& c, const RenameSessionArgs& a);
Result<commands::Reply> forget_closed_command(const commands::Caller& c, const ForgetClosedArgs& a);

// Answers the four row commands with the given environment; false for any
// other command.
bool row_commands(const platform::AppHandle& app, platform::InvokeCall& call, const RowCommandEnv& env);

// This program's environment for the row commands.
RowCommandEnv running_row_command_env();

// Puts the session on the "pinned" or "later" shelf, or takes it off (none).
Result<void> set_session_shelf(SharedCtx& ctx, const std::string& session_id, const std::optional<std::string>& shelf);

}  // namespace tallyhand::app
