/*
 * Turns the page's two answer commands into calls on the prompt roads, and builds the services
 * those roads run with. An ask can be answered before the shared context exists, because its
 * answer is only a file in the data folder; a permission answer needs the context, where its
 * prompt waits. When either answer fails, the data folder's room is looked at before the error
 * goes back to the page.
 */
#include "app/asks/wiring.hpp"

#include "app/data/data_folder_room.hpp"
#include "app/data/world.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "platform/shell/invoke.hpp"

namespace tallyhand::app {

namespace {}  // namespace

void AnswerAskArgs::read(commands::ArgReader& r) {
    r.required("askId", ask_id).required("answer", answer);
    r.choice("kind", kind, answer_kind_from_text,
             "`option`, `text`, `timeout`, `dismissed`, `cancelled`, `terminal`, `form`");
}

void AnswerPermArgs::read(commands::ArgReader& r) {
    r.required("permId", perm_id);
    r.choice("decision", decision, perm_decision_from_text, "`allow`, `deny`, `defer`");
    r.optional("reason", reason);
}

Result<commands::Reply> answer_ask_command(const commands::Caller& c, const AnswerAskArgs& a) {
    const auto& app = c.app;
    auto state = app.state<AppState>();
    auto ctx = shared_ctx(app);
    // Before set-up has made the context, the answer goes through the world's
    // disk, which the context shares once it is there.
    const auto surroundings = world(app);
    const std::filesystem::path dir = ctx ? ctx->data_dir : surroundings->data_dir;
    disk::DiskInterface& disk = ctx ? *ctx->disk : *surroundings->disk;
    // Used while no state is registered, so the answer file is still written; what is cached in it
    // ends with this call.
    AppState fallback;
    auto r = write_ask_answer(
        state ? *state : fallback,
        [app](const PublishedState& s) {
            if (auto e = send_ui_state(app, s); !e)
                log::warn(kTarget, "failed to emit the UI state", {{"error", e.error()}});
        },
        disk, dir, a.ask_id, a.answer, a.kind, unix_now_ms());
    if (!r) {
        // A full disk is told at once, not at the next tick.
        if (ctx && ctx->data_room) ctx->data_room->look();
        return err(r.error());
    }
    return commands::Reply{};
}

Result<commands::Reply> answer_perm_command(const commands::Caller& c, const AnswerPermArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    auto r = apply_perm_answer(*ctx, running_prompt_services(c.app), a.perm_id, a.decision, a.reason);
    if (!r) {
        if (ctx->data_room) ctx->data_room->look();
        return err(r.error());
    }
    return commands::Reply{};
}

PromptServices running_prompt_services(const platform::AppHandle& app) {
    // The services are looked up at each push, so those registered after this call are found too.
    PromptServices s = shell_prompt_services(app, [app] {
        if (auto services = app.state<SetupServices>()) push_ui_state_if_ready(app, *services);
    });
    // False until both the services and the context are registered, and also when the services
    // carry no check: the prompt then counts as not answered in the terminal.
    s.answered_in_terminal = [app](const PendingPerm& p) {
        auto services = app.state<SetupServices>();
        auto ctx = shared_ctx(app);
        return services && ctx && services->perm_answered_in_terminal && services->perm_answered_in_terminal(*ctx, p);
    };
    return s;
}

}  // namespace tallyhand::app
