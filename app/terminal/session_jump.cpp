#include "app/terminal/session_jump.hpp"

#include <optional>

#include "app/compact.hpp"
#include "app/session_marks.hpp"
#include "app/statusline.hpp"
#include "app/shared_ctx.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/typing.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace {

constexpr const char* kTarget = "tallyhand_lib";

struct Found {
    core::JumpTarget target;
    bool live = false;
};

// The session's row, else its recently closed entry, else its shelf entry.
std::optional<Found> find_target(SharedCtx& ctx, const std::string& id, bool with_shelves) {
    auto store = ctx.store.lock();
    if (auto t = core::jump_target(*store, id)) return Found{*t, true};
    if (auto t = core::closed_jump_target(store->closed, id)) return Found{*t, false};
    if (!with_shelves) return std::nullopt;
    auto pins = ctx.pins.lock();
    for (const auto& p : pins->list) {
        if (p.id == id) return Found{core::JumpTarget{{p.title}, p.cwd, std::nullopt, true}, false};
    }
    return std::nullopt;
}

}  // namespace

JumpResult jump_to_session(SharedCtx& ctx, const std::string& session_id) {
    auto found = find_target(ctx, session_id, true);
    if (!found) return err("That session is no longer listed");
    if (!ctx.terminal) return err("could not start the jump worker: no terminal is known");
    const auto& t = found->target;
    JumpResult result = [&] {
        // Held while the worker runs, so the tab it was given stays the
        // session's; the focus watcher waits at most the 3 s of the jump.
        auto tabs = ctx.tab_ids.lock();
        std::optional<platform::TabRuntimeId> stored;
        if (auto it = tabs->find(session_id); it != tabs->end()) stored = it->second;
        return jump_with_deadline(*ctx.terminal, JumpRequest{session_id, t.titles, t.cwd, stored, t.claude_pid, t.dead});
    }();
    if (!result) {
        log::warn(kTarget, "jump failed", {{"session", session_id}, {"error", result.error()}});
        return result;
    }
    log::info(kTarget, "jumped to session", {{"session", session_id}, {"outcome", jump_outcome_text(*result)}});
    auto marks = ctx.marks.lock();
    if (!*marks) *marks = std::make_shared<SessionMarks>();
    (*marks)->unseen.erase(session_id);
    record_visit(**marks, session_id, ctx.terminal->wall->now_ms());
    return result;
}

Result<std::string> start_background_compact(SharedCtx& ctx, const std::string& session_id,
                                             const std::optional<std::string>& folder) {
    if (!is_valid_session_id(session_id)) return err("unexpected session id");
    if (!folder || folder->empty()) return err("could not start the compact: the session's folder is not known");
    if (!ctx.terminal || !ctx.terminal->launcher) return err("could not start the compact: no program launcher is known");
    auto launcher = ctx.terminal->launcher;
    auto started = ctx.terminal->start_thread(kCompactThreadName, [launcher, session_id, dir = std::filesystem::path(*folder)] {
        compact_in_background(*launcher, session_id, dir);
    });
    if (!started) return err("could not start the compact: " + started.error());
    log::info(kTarget, "background compact started", {{"session", session_id}});
    return std::string("started");
}

Result<std::string> run_session_action(SharedCtx& ctx, const std::string& action, const std::string& session_id) {
    const char* text = action == "compact" ? kCompactText
                       : action == "clear" ? kClearText
                       : action == "wake"  ? kWakeText
                                           : nullptr;
    if (!text) return err("Unknown action: " + action);
    auto found = find_target(ctx, session_id, false);
    if (!found) return err("That session is no longer listed");
    const auto& t = found->target;
    const bool running = found->live && t.claude_pid && !t.dead && ctx.terminal && ctx.terminal->processes &&
                         !ctx.terminal->processes->has_exited(*t.claude_pid);
    if (running) {
        if (auto typed = type_into_session(ctx, *t.claude_pid, text); !typed) return err(typed.error());
        log::info(kTarget, "typed into the session", {{"session", session_id}, {"action", action}});
        return std::string("typed");
    }
    if (action == "compact") return start_background_compact(ctx, session_id, t.cwd);
    return err(std::string("The session isn't running: open it to ") +
               (action == "clear" ? "clear its context." : "wake its cache."));
}

}  // namespace tallyhand::app
