/*
 * Carries out what a page asks for one session: remove its row, end its process, rename it, clear
 * it from the closed list, or move it between shelves. Calls come in either through
 * `row_commands`, which parses the arguments and answers the caller itself, or through the
 * `*_command` functions, which get parsed arguments and return a result. Both routes run the same
 * bodies. A body that changes the shared tables changes the store first, then saves, then pushes,
 * so that the rebuilt state already holds the change. Until the shared context exists, removing
 * and killing still edit the cached state, while renaming and forgetting are refused.
 */
#include "app/state/row_commands.hpp"

#include <algorithm>
#include <filesystem>

#include "app/data/log_target.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/history/history.hpp"
#include "app/history/history_table.hpp"
#include "app/history/session_names.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/shelves.hpp"
#include "app/data/statusline.hpp"
#include "app/state/session_rows.hpp"
#include "app/state/ui_state_push.hpp"
#include "core/common/clock.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/registry.hpp"
#include "core/reports.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace {

// "invalid args `key` for command `name`: why", as the shell words it.
std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Refuses a missing key and any value that is not a string, null included. An empty string passes,
// so a caller that needs more than that has to check for it.
Result<std::string> text_arg(std::string_view command, const json::Value& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return err(arg_error(command, key, "missing required key " + std::string(key)));
    if (!it->is_string())
        return err(
            arg_error(command, key, "invalid type: " + std::string(json::type_name(*it)) + ", expected a string"));
    return it->get<std::string>();
}

// The outer result carries a refusal and the inner optional carries absence, so the two cannot be
// confused. A missing key and null both give none; "" stays a present, empty value.
Result<std::optional<std::string>> optional_text_arg(std::string_view command, const json::Value& args,
                                                     std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return err(
            arg_error(command, key, "invalid type: " + std::string(json::type_name(*it)) + ", expected a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// Calling an empty `std::function` throws, so a writer left out of the environment is skipped here
// instead.
void persist_names(SharedCtx& ctx, const RowCommandEnv& env) {
    if (env.persist_session_names) env.persist_session_names(ctx);
}

void persist_closed(SharedCtx& ctx, const RowCommandEnv& env) {
    if (env.persist_closed_sessions) env.persist_closed_sessions(ctx);
}

void push(const platform::AppHandle& app, const RowCommandEnv& env) {
    if (env.push_ui_state) env.push_ui_state(app);
}

// Clears the custom name when the shared context exists; before set-up nothing.
void clear_session_name(const platform::AppHandle& app, const RowCommandEnv& env, const std::string& session_id) {
    auto ctx = shared_ctx(app);
    if (!ctx) return;
    ctx->store.set_custom_name(session_id, std::nullopt);
    persist_names(*ctx, env);
}

// Drops the rows of `session_id` from the cached state and emits the result.
Result<void> drop_cached_row(AppState& cache, const platform::AppHandle& app, const std::string& session_id) {
    // Every row with the id goes. When none matches, the state is still emitted, so the caller
    // gets an answer about the emit in either case.
    auto edited = edit_cached_ui_state(
        cache, [&](UiState& s) { std::erase_if(s.sessions, [&](const SessionRow& r) { return r.id == session_id; }); });
    if (!edited) return err(edited.error());
    return emit_ui_state(app, *edited);
}

// The pid the process table still shows as a Claude Code process, or why not.
Result<void> check_still_claude(platform::ProcessControl& processes, std::uint32_t pid) {
    auto table = processes.list();
    if (!table) return err(table.error());
    auto it = std::find_if(table->begin(), table->end(), [&](const platform::ProcessEntry& e) { return e.pid == pid; });
    if (it == table->end()) return err("the process has already ended");
    if (!platform::is_claude_code(*it))
        return err("process " + std::to_string(pid) + " is now \"" + it->name + "\", not Claude Code");
    return {};
}

// Parses, runs the body and settles the call with one reject or one resolve. A parse error is
// answered before the body runs, so bad arguments change nothing. Success resolves with null
// because these commands have no value to give back.
template <class Args, class Body>
void answer(platform::InvokeCall& call, Body body) {
    auto args = Args::parse(call.command, call.args);
    if (!args) return call.responder.reject(args.error());
    Result<void> r = body(*args);
    if (!r) return call.responder.reject(r.error());
    call.responder.resolve(nullptr);
}

}  // namespace

// Checks only that the id is there and is a string. Its form and whether such a session exists are
// left to the bodies.
Result<SessionIdArgs> SessionIdArgs::parse(std::string_view command, const json::Value& args) {
    auto id = text_arg(command, args, "sessionId");
    if (!id) return err(id.error());
    return SessionIdArgs{std::move(*id)};
}

// The id is read first, so a call that lacks both keys is told about "sessionId".
Result<RenameSessionArgs> RenameSessionArgs::parse(std::string_view command, const json::Value& args) {
    auto id = text_arg(command, args, "sessionId");
    if (!id) return err(id.error());
    auto name = text_arg(command, args, "name");
    if (!name) return err(name.error());
    return RenameSessionArgs{std::move(*id), std::move(*name)};
}

Result<ForgetClosedArgs> ForgetClosedArgs::parse(std::string_view command, const json::Value& args) {
    auto id = optional_text_arg(command, args, "sessionId");
    if (!id) return err(id.error());
    return ForgetClosedArgs{std::move(*id)};
}

Result<void> emit_ui_state(const platform::AppHandle& app, const PublishedState& state) {
    return send_ui_state(app, state);
}

void close_session_row(SharedCtx& ctx, const RowCommandEnv& env, const std::string& session_id) {
    // Taking the row out, listing it as closed, adding the tombstone and dropping the name happen
    // inside one `with`, so other users of the store do not meet a session that is half closed.
    ctx.store.with([&](core::SessionStore& store) {
        const std::uint64_t now = store.now_ms();
        // Without a row for the id nothing is recorded and the name stays, so closing the same
        // session twice adds no second entry.
        if (auto row = core::remove_session(store, session_id)) {
            core::record_closed_session(store, *row, now);
            core::add_tombstone(store, session_id, now);
            // The dirty flag goes up only when a name was really erased, as the writer goes by it
            // to decide whether the file needs writing.
            if (store.custom_names.erase(session_id) > 0) store.names_dirty = true;
        }
    });
    // These run after `with` has returned, so the store is not held during file writes or the
    // rebuild.
    persist_names(ctx, env);
    persist_closed(ctx, env);
    push(ctx.app, env);
}

Result<void> remove_row_body(AppState& cache, const platform::AppHandle& app, const RowCommandEnv& env,
                             const std::string& session_id) {
    // Cleared here as well as in `close_session_row`, which drops the name only when it finds a
    // row.
    clear_session_name(app, env, session_id);
    if (auto ctx = shared_ctx(app)) {
        close_session_row(*ctx, env, session_id);
        return {};
    }
    // With no shared tables yet, the cached state is the only place the row can be taken from.
    return drop_cached_row(cache, app, session_id);
}

// Looks the pid up in the cached state, checks it against a fresh process listing, ends the
// process, then drops the cached row. The store's own row is not touched here, unlike in
// `remove_row_body`.
Result<void> kill_agent_process(AppState& cache, const platform::AppHandle& app, const RowCommandEnv& env,
                                const std::string& session_id) {
    std::optional<std::uint32_t> pid;
    // The pid is copied out so that the lock ends with this block. The process listing, the
    // logging and the later edit of the same cached state all run without it.
    try {
        auto state = cache.state.lock();
        const auto& rows = state->state->sessions;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const SessionRow& r) { return r.id == session_id; });
        // Stays none both when no row has the id and when the row has no pid; then no process is
        // ended and only the name and row are dropped.
        if (row != rows.end()) pid = row->pid;
    } catch (const PoisonedError&) {
        return err(std::string(kPoisonedLockText));
    }
    if (pid) {
        // A null process table becomes an error here, and the `killed &&` test below then keeps
        // `env.processes` from being dereferenced.
        Result<void> killed = env.processes ? check_still_claude(*env.processes, *pid)
                                            : Result<void>(err("no process table in this build"));
        if (killed && !env.processes->terminate(*pid, 1)) killed = err("the process could not be ended");
        if (!killed)
            log::warn(kIpcLog, "kill_session command failed",
                      {{"session_id", session_id}, {"pid", *pid}, {"error", killed.error()}});
        else
            log::info(kIpcLog, "killed agent process (§38)",
                      {{"session_id", session_id}, {"pid", *pid}, {"status", "terminated"}});
    }
    // Reached after a failed kill too. The result returned is that of the cache edit and the emit,
    // so a kill that failed shows in the log and not in the answer.
    clear_session_name(app, env, session_id);
    return drop_cached_row(cache, app, session_id);
}

namespace {

// The longest name a session may be given, in grapheme clusters.
constexpr std::size_t kMaxSessionNameLength = 200;

// A session the user can see somewhere and so may name: a row, a Recently
// closed entry, a shelf entry, a session of the loaded history, or one that
// already has a name. Locks are taken one at a time, `store` alone.
bool session_is_known(SharedCtx& ctx, const std::string& id) {
    const bool in_store = ctx.store.see([&](const core::SessionStore& store) {
        if (store.sessions.count(id) > 0 || store.custom_names.count(id) > 0) return true;
        // Forgotten entries count here as well, although `describe_for_shelf` passes over them.
        if (std::any_of(store.closed.begin(), store.closed.end(), [&](const auto& c) { return c.id == id; }))
            return true;
        return false;
    });
    if (in_store) return true;
    if (ctx.shelves->find(id)) return true;
    return ctx.history->latest_entry(id).has_value();
}

}  // namespace

// All the checks come before the first change, so a refused rename leaves the store, the file and
// the windows as they were.
Result<void> apply_session_rename(const platform::AppHandle& app, const RowCommandEnv& env,
                                  const std::string& session_id, std::string_view name) {
    auto ctx = shared_ctx(app);
    if (!ctx) return err(std::string(kStillStartingUp));
    // Names are kept in session-names.json for as long as their session is
    // known, so neither the id nor the name may be anything at all.
    if (!is_valid_session_id(session_id)) {
        std::string sentence = "\"";
        sentence += text::echo_value(session_id);
        sentence += "\" is not a session id.";
        return err(sentence);
    }
    if (!session_is_known(*ctx, session_id)) return err("Tallyhand knows no session " + session_id + " to rename.");
    const std::string_view trimmed = text::trim(name);
    // Measured after trimming and in grapheme clusters: 200 letters with two spaces in front pass,
    // 201 letters do not, and a letter with a combining accent counts once.
    if (text::grapheme_count(trimmed) > kMaxSessionNameLength)
        return err("A session name can be at most " + std::to_string(kMaxSessionNameLength) + " characters long.");
    // A name of nothing but spaces trims to empty and leaves this none, which clears the custom
    // name just as `clear_session_name` does.
    std::optional<std::string> custom;
    if (!trimmed.empty()) custom = std::string(trimmed);
    ctx->store.set_custom_name(session_id, custom);
    persist_names(*ctx, env);
    push(app, env);
    return {};
}

// Saves and pushes whether or not an entry matched; `leave_closed_list_resumed` does so only after
// a real removal.
void forget_closed_body(SharedCtx& ctx, const RowCommandEnv& env, const std::optional<std::string>& session_id) {
    ctx.store.forget_closed(session_id);
    persist_closed(ctx, env);
    push(ctx.app, env);
}

void leave_closed_list_resumed(SharedCtx& ctx, const RowCommandEnv& env, const std::string& session_id) {
    const bool left = ctx.store.with([&](core::SessionStore& store) {
        // A forgotten entry is kept and does not count as removed. If it is the only match, the
        // flag stays as it was and the function returns without saving or pushing.
        const auto removed = std::erase_if(
            store.closed, [&](const core::ClosedSession& c) { return c.id == session_id && !c.forgotten; });
        if (removed == 0) return false;
        store.closed_dirty = true;
        return true;
    });
    if (!left) return;
    persist_closed(ctx, env);
    push(ctx.app, env);
}

Result<void> set_hooks_installed_flag(AppState& cache, const platform::AppHandle& app, bool installed) {
    // Touches only the cached copy. If the edit fails, nothing is emitted.
    auto edited = edit_cached_ui_state(cache, [&](UiState& s) { s.hooks_installed = installed; });
    if (!edited) return err(edited.error());
    return emit_ui_state(app, *edited);
}

// True means that the call was recognised and answered, even if the answer was a rejection. On
// false the responder has not been used, so the caller can offer the call elsewhere.
bool row_commands(const platform::AppHandle& app, platform::InvokeCall& call, const RowCommandEnv& env) {
    // Looked up inside the bodies, so only once a call's arguments have parsed.
    const auto cache = [&app] { return app_state_of(app); };
    if (call.command == "remove_row") {
        answer<SessionIdArgs>(
            call, [&](const SessionIdArgs& a) { return remove_row_body(*cache(), app, env, a.session_id); });
        return true;
    }
    if (call.command == "kill_session") {
        answer<SessionIdArgs>(
            call, [&](const SessionIdArgs& a) { return kill_agent_process(*cache(), app, env, a.session_id); });
        return true;
    }
    if (call.command == "rename_session") {
        answer<RenameSessionArgs>(
            call, [&](const RenameSessionArgs& a) { return apply_session_rename(app, env, a.session_id, a.name); });
        return true;
    }
    if (call.command == "forget_closed") {
        answer<ForgetClosedArgs>(call, [&](const ForgetClosedArgs& a) -> Result<void> {
            auto ctx = shared_ctx(app);
            if (!ctx) return err(std::string(kStillStartingUp));
            forget_closed_body(*ctx, env, a.session_id);
            return {};
        });
        return true;
    }
    return false;
}

// The arguments arrive parsed, so `answer` is not involved and an error travels back in the
// result.
Result<commands::Reply> remove_row_command(const commands::Caller& c, const SessionIdArgs& a) {
    return commands::no_reply(remove_row_body(*app_state_of(c.app), c.app, running_row_command_env(), a.session_id));
}

Result<commands::Reply> kill_session_command(const commands::Caller& c, const SessionIdArgs& a) {
    return commands::no_reply(kill_agent_process(*app_state_of(c.app), c.app, running_row_command_env(), a.session_id));
}

Result<commands::Reply> rename_session_command(const commands::Caller& c, const RenameSessionArgs& a) {
    return commands::no_reply(apply_session_rename(c.app, running_row_command_env(), a.session_id, a.name));
}

Result<commands::Reply> forget_closed_command(const commands::Caller& c, const ForgetClosedArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    forget_closed_body(*ctx, running_row_command_env(), a.session_id);
    return commands::Reply{};
}

// Builds a new environment on each call. Every member is set, so the checks for empty writers
// above matter only to callers that bring their own.
RowCommandEnv running_row_command_env() {
    RowCommandEnv env;
    env.processes = &platform::process_control();
    env.persist_session_names = [](SharedCtx& ctx) { persist_session_names(ctx); };
    env.persist_closed_sessions = [](SharedCtx& ctx) { persist_closed_sessions(ctx); };
    env.push_ui_state = [](const platform::AppHandle& app) { push_ui_state(app); };
    return env;
}

namespace {

namespace fs = std::filesystem;

// The description of a session as a shelf entry, from the first table that
// knows it; `store` and `history` are taken one after the other.
std::optional<Pinned> describe_for_shelf(SharedCtx& ctx, const std::string& id) {
    auto from_store = ctx.store.see([&](const core::SessionStore& store) -> std::optional<Pinned> {
        // Summaries are built for the whole store, so this lookup first makes sure that the
        // session has a row. If no summary carries the id, the search goes on with the closed
        // list.
        if (store.sessions.count(id)) {
            for (const auto& summary : core::session_summaries(store)) {
                if (summary.session_id != id) continue;
                const SessionRow row = session_row_from_summary(summary);
                // The closing 0 and false are fillers in all three descriptions;
                // `set_session_shelf` sets the time and the shelf before pinning.
                return Pinned{row.id,    row.project,
                              row.title, row.cwd.empty() ? std::nullopt : std::optional<std::string>(row.cwd),
                              0,         false};
            }
        }
        for (const auto& c : store.closed) {
            if (c.id == id && !c.forgotten) return Pinned{c.id, c.project, c.title, c.cwd, 0, false};
        }
        return std::nullopt;
    });
    if (from_store) return from_store;
    if (const auto e = ctx.history->latest_entry(id)) {
        std::string project;
        // The last part of the path serves as the project: "/home/me/app" gives "app". A path
        // ending in a slash gives an empty name.
        if (e->cwd) project = fs::path(*e->cwd).filename().string();
        return Pinned{e->id, project, entry_display_title(*e), e->cwd, 0, false};
    }
    return std::nullopt;
}

}  // namespace

Result<void> set_session_shelf(SharedCtx& ctx, const std::string& session_id, const std::optional<std::string>& shelf) {
    // Checked before anything is read or changed, so `later` below can treat whatever is not
    // "later" as "pinned".
    if (shelf && *shelf != "pinned" && *shelf != "later") return err("Unknown section: " + *shelf);
    std::optional<PinnedCopy> copy;
    if (!shelf) {
        // Needs no description, so a session that no table knows any more can still be taken off
        // its shelf.
        copy = ctx.shelves->unpin(session_id);
    } else {
        // The session table's clock, which the rest of the state reads too.
        const std::uint64_t now = ctx.store.now_ms();
        auto described = describe_for_shelf(ctx, session_id);
        if (!described) return err(std::string("That session is no longer listed"));
        Pinned entry = std::move(*described);
        entry.pinned_at_ms = now;
        entry.later = *shelf == "later";
        copy = ctx.shelves->pin(std::move(entry));
    }
    // Without a copy there is nothing to save or log, but the push below still runs. A failed save
    // returns before both the log line and the push.
    if (copy) {
        if (auto saved = save_pinned(*ctx.disk, ctx.data_dir, *copy); !saved) return err(saved.error());
        log::info(kTarget, "pinned sessions changed (R-67)",
                  {{"session", session_id}, {"shelf", shelf.value_or("list")}});
    }
    push_ui_state(ctx.app);
    return {};
}

}  // namespace tallyhand::app
