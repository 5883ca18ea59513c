// The `asks` and `perms` tables and what several roads share: attribution to
// a session, cancellation, the end of a session.
#include "app/asks/prompts.hpp"

#include <algorithm>

#include "app/data/world.hpp"
#include "app/asks/prompt_files.hpp"
#include "app/asks/terminal_front.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {

// Wires the prompt code to the running shell. The callbacks capture their own copy of the app
// handle, so they do not depend on the caller's reference. Members not set here keep the defaults
// of PromptServices.
PromptServices shell_prompt_services(const platform::AppHandle& app, std::function<void()> push_ui_state) {
    PromptServices s;
    s.disk = world(app)->disk;
    // The system watcher is handed out by reference and is not ours to free, so the shared pointer
    // gets a deleter that does nothing.
    s.watcher =
        std::shared_ptr<platform::FolderWatcher>(&platform::system_folder_watcher(), [](platform::FolderWatcher*) {});
    s.push_ui_state = std::move(push_ui_state);
    s.surface = [app](SurfaceTask task) { (void)post_surface_task(app, task); };
    s.popup_in_view = [app] { return popup_in_view(app); };
    s.show_in_popup = [app](const std::string& name, const std::string& message) {
        auto sent = app.emit_to("popup", kAgentNoticeEvent, json::Value{{"message", message}, {"name", name}});
        if (!sent) log::warn(kTarget, "failed to show a notification in the popup", {{"error", sent.error()}});
        return sent.ok();
    };
    s.ask_in_view = [app] { return ask_window_in_view(app); };
    // Settings are loaded anew on each call, so a change applies from the next use. Without a
    // shared context the defaults are returned.
    s.load_settings = [app] {
        auto ctx = shared_ctx(app);
        return ctx ? load_settings(*ctx->disk, ctx->data_dir) : Settings{};
    };
    s.spawn_blocking = [app](std::function<void()> job) {
        // A pool that no longer takes jobs (the shell is gone) leaves the job
        // undone: the program is ending.
        (void)app.spawn_blocking(std::move(job));
    };
    // The chain comes from the terminal services set-up hung on the context.
    s.front = std::make_shared<TerminalChainFront>();
    return s;
}

// Taking removes the ask from the pending ones, so whoever receives it has to finish it. A null
// result means there is nothing left to finish.
std::shared_ptr<PendingAsk> take_pending_ask(SharedCtx& ctx, const std::string& ask_id) {
    return ctx.prompts->take_ask(ask_id);
}

bool asks_empty(SharedCtx& ctx) { return ctx.prompts->no_asks(); }

bool no_pending_prompts(SharedCtx& ctx) {
    if (!asks_empty(ctx)) return false;
    return ctx.prompts->no_perms();
}

// Tries the whole folder against all sessions first and only then the last component, so an exact
// match later in the list beats a looser one earlier. "/mnt/c/work/app" finds a session in
// "C:\work\app" through "app" in the second pass. Within a pass the first session wins; no match
// gives an empty result.
SessionMatch resolve_ask_session(SharedCtx& ctx, const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return {};
    const std::vector<core::SessionSummary> summaries = ctx.store.session_summaries();
    for (const auto& s : summaries) {
        if (!s.cwd.empty() && same_cwd(s.cwd, *folder)) return {s.session_id, s.project};
    }
    const std::string last = last_path_component(*folder);
    for (const auto& s : summaries) {
        if (!s.cwd.empty() && same_cwd(last_path_component(s.cwd), last)) return {s.session_id, s.project};
    }
    return {};
}

namespace {

void publish(const PromptServices& s) {
    if (s.push_ui_state) s.push_ui_state();
}

// Has to run after the prompt was taken from the pending ones, otherwise that prompt itself would
// still count and the surface would stay.
void hide_when_idle(SharedCtx& ctx, const PromptServices& s) {
    if (no_pending_prompts(ctx) && s.surface) s.surface(SurfaceTask::NothingPending);
}

}  // namespace

// Ends an ask without an answer. It is taken first, so that the steps after it run for an ask
// nobody else can still take; then the waiting call is released, the session's wait cleared, the
// stored file removed so that it does not return after a restart, and the surfaces updated.
bool cancel_pending_ask(SharedCtx& ctx, const PromptServices& s, const std::string& ask_id) {
    auto ask = take_pending_ask(ctx, ask_id);
    if (!ask) return false;
    // A waiting call that is already gone simply never hears of it.
    if (ask->answer) (void)ask->answer->send(AskAnswer{"", AnswerKind::cancelled});
    // An ask that was never matched to a session has no wait to clear.
    if (ask->session_id)
        ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, *ask->session_id); });
    (void)s.disk->remove(ask_file_path(ctx.data_dir, ask_id));
    publish(s);
    hide_when_idle(ctx, s);
    log::info(kTarget, "ask cancelled (R-19.5)", {{"ask_id", ask_id}});
    return true;
}

// Drops prompts that were settled without Tallyhand and returns the ids actually taken; those
// already gone are left out. The reason in each entry decides whether a defer answer is written.
std::vector<std::string> drop_perms_claude_left(SharedCtx& ctx, const PromptServices& s,
                                                const std::vector<PermLeft>& left) {
    std::vector<std::string> taken;
    for (const auto& l : left) {
        const std::shared_ptr<PendingPerm> p = ctx.prompts->take_perm(l.perm_id);
        if (!p) continue;  // answered or gone meanwhile
        taken.push_back(p->id);
        // When the entry says the row is held, the session's wait is left as it is.
        if (p->session_id && !l.row_held)
            ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, *p->session_id); });
        const std::string session = p->session_id.value_or("");
        // With the hook gone nobody would read an answer file, so none is written and the prompt
        // is not marked as answered in the terminal.
        if (l.why == PermLeaving::hook_ended) {
            log::info(kTarget, "perm dropped: its hook ended", {{"perm_id", p->id}, {"session_id", session}});
            continue;
        }
        ctx.prompts->mark_answered_in_terminal(p->id);
        // Claude Code goes by the terminal's answer; the hook would otherwise
        // hold its request (and a process) for the rest of its 85 s.
        if (auto w = write_perm_answer(*s.disk, ctx.data_dir / kPermAnswersFolder, p->id, PermDecision::defer,
                                       std::nullopt, s.clock->now_ms());
            !w)
            log::warn(kTarget, "failed to write the defer answer of a prompt answered in the terminal",
                      {{"perm_id", p->id}, {"error", w.error()}});
        log::info(kTarget, "perm dropped: answered in the terminal", {{"perm_id", p->id}, {"session_id", session}});
    }
    // One update for the whole batch, and none when every prompt had already gone.
    if (!taken.empty()) {
        publish(s);
        hide_when_idle(ctx, s);
    }
    return taken;
}

// Clears away the asks and permission prompts of sessions that have ended, which nobody can use
// any more.
void drop_prompts_of_ended_sessions(SharedCtx& ctx, const PromptServices& s) {
    const std::vector<std::string> ended = ctx.store.with([](core::SessionStore& store) {
        std::vector<std::string> taken;
        // The swap empties the store's list in the same step that reads it, so an ended session is
        // handled once and ids added later wait for the next call.
        taken.swap(store.ended_ids);
        return taken;
    });
    if (ended.empty()) return;
    bool removed_any = false;
    for (const auto& session : ended) {
        // Each cancelled ask publishes and hides by itself, which is why removed_any follows only
        // the permission prompts.
        for (const auto& id : ctx.prompts->ask_ids_of(session)) (void)cancel_pending_ask(ctx, s, id);

        // Prompts without a session never match here, since an empty optional does not equal an
        // id.
        const std::vector<std::shared_ptr<PendingPerm>> dropped =
            ctx.prompts->take_perms_if([&](const PendingPerm& p) { return p.session_id == session; });
        for (const auto& p : dropped) {
            ctx.store.with([&](core::SessionStore& store) { core::clear_human_wait(store, session); });
            log::info(kTarget, "perm dropped: session ended/died (R-32.2)",
                      {{"perm_id", p->id}, {"session_id", session}});
            removed_any = true;
        }
    }
    if (removed_any) {
        publish(s);
        hide_when_idle(ctx, s);
    }
}

}  // namespace tallyhand::app
