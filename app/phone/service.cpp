/*
 * Carries out what a paired phone asks of the desktop application and gives the web pages their
 * commands for the phone link. A phone command enters through AppPhoneHost, is dispatched by its
 * variant type in perform_phone_command_in, and ends in an answer file, a permission decision,
 * typed terminal text, a jump, a wake, a rename or a shelf change. Outside services are reached
 * through the functions in PhoneHostEnv, and the shared context is looked up anew for each
 * request, so requests that arrive before set-up get an error or an empty result. The page
 * commands take another path: on_link finds the running link, runs one step on it and turns the
 * resulting status into JSON.
 */
#include "app/phone/service.hpp"

#include "app/asks/prompts.hpp"
#include "app/asks/wiring.hpp"
#include "app/data/log_target.hpp"
#include "app/state/row_commands.hpp"
#include "app/history/history.hpp"
#include "app/state/row_commands.hpp"
#include "app/shared/pending_prompts.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/terminal/plain_words.hpp"
#include "app/terminal/session_jump.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/typing.hpp"
#include "app/state/ui_state.hpp"
#include "app/data/world.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "core/listing.hpp"
#include "platform/process.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

// The ranges are spelled out so the result depends on neither the locale nor the sign of char.
// With no dot, slash or backslash allowed, an id can't leave the folder it is joined to: "ab-12"
// passes, "../x" fails at its first character. Empty is refused too, since it would name the file
// ".jsonl".
bool is_session_file_id(const std::string& id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// A failed stat counts as no file, so callers can probe paths that may not exist. Directories are
// refused, while an entry reported as a symlink is accepted.
bool is_file(const disk::DiskInterface& disk, const fs::path& p) {
    auto facts = disk.stat(p);
    return facts && (facts->kind == disk::EntryKind::regular || facts->kind == disk::EntryKind::symlink);
}

// Writes the reply to a question that is still pending. A question that is gone is reported first,
// so the phone shows that sentence rather than a complaint about the id.
Result<void> answer(const PhoneHostEnv& env, SharedCtx& ctx, const AnswerCmd& c) {
    if (!ctx.prompts->has_ask(c.ask_id)) return err(std::string(kAskGone));
    // The id names the answer file: the prompt-id rule comes first.
    if (auto ok = validate_prompt_id(c.ask_id); !ok) return ok;
    // The cache may be missing, either because no getter is set or because it returns null. The
    // write then works on a blank state that lives for this call alone.
    auto cache = env.ui_cache ? env.ui_cache() : nullptr;
    AppState fallback;
    return write_ask_answer(cache ? *cache : fallback, env.emit_state, *env.disk, ctx.data_dir, c.ask_id, c.answer,
                            c.option ? AnswerKind::option : AnswerKind::text,
                            env.now_ms ? env.now_ms() : unix_now_ms());
}

Result<void> permission(const PhoneHostEnv& env, SharedCtx& ctx, const PermissionCmd& c) {
    // A request that is no longer pending gets one of two sentences, depending on whether it was
    // answered in the terminal or is simply gone.
    if (!ctx.prompts->has_perm(c.perm_id))
        return err(std::string(ctx.prompts->answered_in_terminal(c.perm_id) ? kPermAnsweredInTerminal : kPermGone));
    if (auto ok = validate_prompt_id(c.perm_id); !ok) return ok;
    // Only a denial carries a reason; an allow passes none.
    const std::optional<std::string> reason =
        c.allow ? std::nullopt : std::optional<std::string>("Denied from the phone");
    return apply_perm_answer(ctx, env.prompts(), c.perm_id, c.allow ? PermDecision::allow : PermDecision::deny, reason);
}

Result<void> reply(SharedCtx& ctx, const ReplyCmd& c) {
    // Typing needs a known session with a process id that isn't marked dead. Whichever of these is
    // missing, the phone gets the same sentence.
    const std::optional<core::JumpTarget> target = ctx.store.jump_target(c.session_id);
    if (!target || !target->claude_pid || target->dead) return err(std::string(kNotRunning));
    // The stored row can lag behind the real process, so the process service is asked as well
    // before anything is typed. Without that service the row alone decides.
    if (ctx.terminal && ctx.terminal->processes && ctx.terminal->processes->has_exited(*target->claude_pid))
        return err(std::string(kNotRunning));
    if (auto typed = type_into_session(ctx, *target->claude_pid, c.text); !typed) return typed;
    // The log gets the number of characters, not the text the user wrote.
    log::info(app::kTarget, "phone reply typed into the session (R-66.8)",
              {{"session", c.session_id}, {"chars", text::char_count(c.text)}});
    return {};
}

}  // namespace

// The functions built here hold their own copies of the app handle or of the shared history
// pointer, so the returned environment stays usable after this call ends. Context and UI state are
// fetched at each call, not captured now, which lets the environment be built before they are
// registered.
PhoneHostEnv running_phone_host_env(const platform::AppHandle& app) {
    PhoneHostEnv env;
    const auto surroundings = world(app);
    // One history environment is shared by the folder lookup and the search, so both work from the
    // same Claude folder source.
    auto history = std::make_shared<const HistoryEnv>(history_env(surroundings->env, surroundings->disk));
    env.ctx = [app] { return shared_ctx(app); };
    env.disk = surroundings->disk;
    env.claude_dir = [history] { return history->claude_dir(); };
    env.prompts = [app] { return running_prompt_services(app); };
    env.ui_cache = [app] { return app.state<AppState>(); };
    env.emit_state = [app](const PublishedState& s) {
        // The callback returns nothing, so a failed emit is logged here and can't turn an answer
        // into an error.
        if (auto e = send_ui_state(app, s); !e)
            log::warn(app::kTarget, "failed to emit the UI state", {{"error", e.error()}});
    };
    env.now_ms = [] { return unix_now_ms(); };
    env.rename = [app](const std::string& id, std::string_view name) {
        return apply_session_rename(app, running_row_command_env(), id, name);
    };
    env.search_history = [history](SharedCtx& ctx, const std::string& q) {
        return app::phone_search_history(ctx, *history, q);
    };
    return env;
}

std::optional<fs::path> find_session_transcript(SharedCtx* ctx, const PhoneHostEnv& env,
                                                const std::string& session_id) {
    // A null context skips the table and goes straight to the folder scan. A known path whose file
    // is gone also falls through to the scan.
    if (ctx) {
        const std::optional<std::string> known = ctx->store.transcript_path_of(session_id);
        if (known && is_file(*env.disk, *known)) return fs::path(*known);
    }
    // Anything else could climb out of the projects folder.
    if (!is_session_file_id(session_id) || !env.claude_dir) return std::nullopt;
    auto claude = env.claude_dir();
    if (!claude) return std::nullopt;
    const fs::path projects = *claude / "projects";
    auto entries = env.disk->list(projects);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        // For the id "ab-12" and an entry "x" this tries projects/x/ab-12.jsonl. The first hit in
        // listing order wins, and an entry that isn't a folder simply yields no file.
        const fs::path candidate = projects / e.name / (session_id + ".jsonl");
        if (is_file(*env.disk, candidate)) return candidate;
    }
    return std::nullopt;
}

Result<void> perform_phone_command_in(const PhoneHostEnv& env, const PhoneCommand& cmd) {
    // This pointer keeps the shared context alive until the visited branch has returned.
    auto ctx = env.ctx ? env.ctx() : nullptr;
    if (!ctx) return err(std::string(kStillStartingUp));
    return std::visit(
        [&](const auto& c) -> Result<void> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, AnswerCmd>) {
                return answer(env, *ctx, c);
            } else if constexpr (std::is_same_v<T, PermissionCmd>) {
                return permission(env, *ctx, c);
            } else if constexpr (std::is_same_v<T, ReplyCmd>) {
                return reply(*ctx, c);
            } else if constexpr (std::is_same_v<T, OpenCmd>) {
                // The same sentence the popup shows for the same failure.
                auto jumped = jump_to_session(*ctx, c.session_id);
                if (!jumped) return err(terminal_error_for_person(jumped.error(), "open a session from a phone"));
                log::info(app::kTarget, "phone opened a session on the PC (R-66.9)",
                          {{"session", c.session_id}, {"outcome", std::string(jump_outcome_text(*jumped))}});
                return {};
            } else if constexpr (std::is_same_v<T, WakeCmd>) {
                // The value of a successful wake is dropped, because the phone needs only success
                // or the error.
                auto woke = run_session_action(*ctx, "wake", c.session_id);
                if (!woke) return err(woke.error());
                return {};
            } else if constexpr (std::is_same_v<T, RenameCmd>) {
                if (!env.rename) return err(std::string(kStillStartingUp));
                return env.rename(c.session_id, c.name);
            } else {
                // A command type added to the variant without a branch of its own stops the build
                // here instead of being treated as a shelf change.
                static_assert(std::is_same_v<T, ShelfCmd>);
                return set_session_shelf(*ctx, c.session_id, c.shelf);
            }
        },
        cmd);
}

AppPhoneHost::AppPhoneHost(platform::AppHandle app, PushUiState push, PhoneHostEnv env)
    : app_(std::make_shared<platform::AppHandle>(std::move(app))), push_(std::move(push)), env_(std::move(env)) {}

std::optional<fs::path> AppPhoneHost::transcript_for_session(const std::string& session_id) {
    // The local pointer owns the context while the search uses the raw one, which may be null.
    auto ctx = env_.ctx ? env_.ctx() : nullptr;
    return find_session_transcript(ctx.get(), env_, session_id);
}

Result<void> AppPhoneHost::perform_phone_command(const PhoneCommand& cmd) {
    return perform_phone_command_in(env_, cmd);
}

json::Value AppPhoneHost::phone_search_history(const std::string& query) {
    auto ctx = env_.ctx ? env_.ctx() : nullptr;
    // Before set-up the phone sees an empty result list, not an error.
    if (!ctx || !env_.search_history) return json::Value::array();
    return env_.search_history(*ctx, query);
}

void AppPhoneHost::refresh_phone_views() {
    // The thread is detached and may outlive this host, so it captures copies of the shared app
    // handle and the push function, never `this`. The phone status goes out first, then the push
    // if one was given.
    auto started = spawn_named("", [app = app_, push = push_] {
        emit_phone_status(*app);
        if (push) push(*app);
    });
    // Without a thread the refresh is skipped; the next one catches up.
    if (started) started->detach();
}

std::function<void(const platform::AppHandle&, const std::shared_ptr<SharedCtx>&)> phone_link_service(
    PhoneLinkOptions options, PushUiState push) {
    return [options = std::move(options), push = std::move(push)](const platform::AppHandle& app,
                                                                  const std::shared_ptr<SharedCtx>& ctx) {
        // The stored options stay untouched and a copy is filled in, so the returned function can
        // be called more than once. Feeds and disk come from the context and replace whatever the
        // options held; the context must not be null.
        PhoneLinkOptions fed = options;
        fed.feeds = ctx->phone_feeds;
        fed.disk = ctx->disk;
        setup_phone_link(app, ctx->data_dir, std::make_shared<AppPhoneHost>(app, push, running_phone_host_env(app)),
                         std::move(fed));
    };
}

namespace {

Result<commands::Reply> reply_of(const Result<PhoneStatus>& r) {
    if (!r) return err(r.error());
    return commands::Reply{to_json(*r)};
}

// Runs `step` on the running phone link; "The phone link isn't available."
// until set-up started it.
template <class Step>
Result<commands::Reply> on_link(const platform::AppHandle& app, Step step) {
    // The lookup happens on every command, so a page that asked too early succeeds once the link
    // is up.
    auto link = phone_link_handle(app);
    if (!link) return err(link.error());
    return reply_of(step(**link));
}

}  // namespace

void PairDecideArgs::read(commands::ArgReader& r) { r.required("accept", accept); }

Result<commands::Reply> phone_pair_start_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone_pair_start(l); });
}

Result<commands::Reply> phone_pair_cancel_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone_pair_cancel(l); });
}

Result<commands::Reply> phone_pair_decide_command(const commands::Caller& c, const PairDecideArgs& a) {
    // Capturing the arguments by reference works because on_link runs the step before it returns;
    // a step that was stored for later would need copies.
    return on_link(c.app, [&](PhoneLink& l) { return phone_pair_decide(l, a.accept); });
}

Result<commands::Reply> phone_status_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) -> Result<PhoneStatus> { return phone_status_of(l, true); });
}

Result<commands::Reply> phone_firewall_command(const commands::Caller& c, const commands::NoArgs&) {
    return on_link(c.app, [](PhoneLink& l) { return phone::phone_firewall(l); });
}

void UnpairArgs::read(commands::ArgReader& r) { r.required("id", id); }

Result<commands::Reply> phone_unpair_command(const commands::Caller& c, const UnpairArgs& a) {
    return on_link(c.app, [&](PhoneLink& l) { return phone::phone_unpair(l, a.id); });
}

}  // namespace tallyhand::app::phone
