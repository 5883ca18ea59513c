#include "app/terminal/session_jump.hpp"

#include <optional>

#include "app/data/log_target.hpp"
#include "app/terminal/compact.hpp"
#include "app/history/history.hpp"
#include "app/history/history_table.hpp"
#include "app/state/row_commands.hpp"
#include "app/state/session_marks.hpp"
#include "app/history/shelves.hpp"
#include "app/data/statusline.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "app/terminal/typing.hpp"
#include "core/common/echo.hpp"
#include "core/claude_process.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "core/registry.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace {

struct Found {
    core::JumpTarget target;
    bool live = false;
    bool from_closed = false;
};

// The session's row, else its recently closed entry (both under `store`).
std::optional<Found> find_in_store(SharedCtx& ctx, const std::string& id) {
    return ctx.store.see([&](const core::SessionStore& store) -> std::optional<Found> {
        if (auto t = core::jump_target(store, id)) return Found{*t, true, false};
        if (auto t = core::closed_jump_target(store.closed, id)) return Found{*t, false, true};
        return std::nullopt;
    });
}

// The row, the closed entry, the newest history entry, the shelf entry.
std::optional<Found> find_target(SharedCtx& ctx, const std::string& id, bool with_history_and_shelves) {
    if (auto found = find_in_store(ctx, id)) return found;
    if (!with_history_and_shelves) return std::nullopt;
    // `store` is released before `history` is taken: a first history search
    // holds `history` for as long as it reads, and the engine and every push
    // need `store` meanwhile.
    std::optional<core::JumpTarget> from_history;
    if (const auto e = ctx.history->latest_entry(id))
        from_history = core::JumpTarget{{entry_display_title(*e)}, e->cwd, std::nullopt, true};
    if (from_history) {
        // The session may have come back while `store` was free.
        if (auto found = find_in_store(ctx, id)) return found;
        return Found{*from_history, false, false};
    }
    if (auto p = ctx.shelves->find(id))
        return Found{core::JumpTarget{{p->title}, p->cwd, std::nullopt, true}, false, false};
    return std::nullopt;
}

// What a resume of `id` may run when no claude is on the search path: the
// program the tick saw the session run, else the one its closed entry kept.
std::optional<std::filesystem::path> program_of(SharedCtx& ctx, const std::string& id) {
    auto kept = ctx.store.see([&](const core::SessionStore& store) -> std::optional<std::string> {
        for (const auto& c : store.closed)
            if (c.id == id && c.program) return c.program;
        return std::nullopt;
    });
    return program_for_resume(ctx, id, kept);
}

// A session opened from the Later shelf goes back to the list.
void leave_later_shelf(SharedCtx& ctx, const std::string& session_id) {
    const std::optional<PinnedCopy> copy = ctx.shelves->unpin_from_later(session_id);
    if (!copy) return;
    if (auto saved = save_pinned(*ctx.disk, ctx.data_dir, *copy); !saved)
        log::warn(kTarget, "failed to save pinned sessions", {{"error", saved.error()}});
    log::info(kTarget, "opened from Later: back in the list (R-67.5)", {{"session", session_id}});
    push_ui_state(ctx.app);
}

}  // namespace

// Only while it is still there, as Claude Code's own program (a native
// install's version or a `claude` file), and not a file others could change:
// the user's own or a system-wide install.
std::optional<std::filesystem::path> program_for_resume(SharedCtx& ctx, const std::string& id,
                                                        const std::optional<std::string>& kept) {
    auto known = ctx.terminal_tables->program_of(id);
    // Seen in an earlier run: the closed entry kept it.
    if (!known) known = kept;
    if (!known) return std::nullopt;
    const std::string& exe = *known;
    if (exe.empty() || exe.front() != '/' || core::without_deleted_mark(exe) != exe) return std::nullopt;
    const std::string_view file = core::file_name_of(exe);
    if (!core::is_claude_versions_path(exe) && file != "claude" && file != "claude.exe") return std::nullopt;
    auto facts = ctx.disk->stat(exe);
    if (!facts || facts->kind != disk::EntryKind::regular || !(facts->own || facts->root)) return std::nullopt;
    if ((facts->mode & 0022) != 0 || (facts->mode & 0111) == 0) return std::nullopt;
    return std::filesystem::path(exe);
}

std::optional<std::uint32_t> running_conversation(SharedCtx& ctx, const std::string& id) {
    if (!ctx.terminal || !ctx.terminal->processes) return std::nullopt;
    const platform::ProcessControl& processes = *ctx.terminal->processes;
    // The pid runs Claude Code, and it is the process that started then.
    const auto runs = [&](std::uint32_t pid, std::optional<std::uint64_t> started) {
        auto found = processes.claude_among({pid});
        if (!found) return false;
        auto it = found->find(pid);
        if (it == found->end()) return false;
        return !started || *started == 0 || it->second.created_at == 0 || it->second.created_at == *started;
    };
    using Mark = std::pair<std::uint32_t, std::optional<std::uint64_t>>;
    const auto row = ctx.store.see([&](const core::SessionStore& store) -> std::optional<Mark> {
        auto it = store.sessions.find(id);
        if (it == store.sessions.end() || !it->second.claude_pid) return std::nullopt;
        return Mark{*it->second.claude_pid, it->second.claude_started};
    });
    if (row && runs(row->first, row->second)) return row->first;
    if (!ctx.terminal->registry_dir) return std::nullopt;
    const auto entries = core::load_registry(*ctx.disk, *ctx.terminal->registry_dir);
    const auto entry = core::running_entry_of(
        entries, id, [&](const core::RegistryEntry& e) { return e.pid && runs(*e.pid, e.proc_start); });
    if (!entry) return std::nullopt;
    return entry->pid;
}

JumpResult jump_to_session(SharedCtx& ctx, const std::string& session_id) {
    auto found = find_target(ctx, session_id, true);
    if (!found) return err("That session is no longer listed");
    if (!ctx.terminal) return err("could not start the jump worker: no terminal is known");
    const auto& t = found->target;
    auto program = program_of(ctx, session_id);
    JumpRequest request{session_id, t.titles, t.cwd, std::nullopt, t.claude_pid, t.dead, std::move(program)};
    // Whatever the row says (dead, or no row at all: a closed entry, a
    // history hit, a shelf), a conversation that runs is brought forward,
    // never started a second time.
    if (auto pid = running_conversation(ctx, session_id)) {
        if (request.dead || request.pid != pid)
            log::info(kTarget, "the conversation runs already: bringing its terminal forward instead of resuming it",
                      {{"session", session_id}, {"pid", *pid}});
        request.pid = pid;
        request.dead = false;
    }
    // The tab is held while the worker runs, so the tab it was given stays
    // the session's; the focus watcher waits at most the 3 s of the jump.
    JumpResult result =
        ctx.terminal_tables->with_tab_held(session_id, [&](std::optional<platform::TabRuntimeId> stored) {
            request.stored_tab = std::move(stored);
            return jump_with_deadline(*ctx.terminal, std::move(request));
        });
    if (!result) {
        log::warn(kTarget, "jump failed", {{"session", session_id}, {"error", result.error()}});
        return result;
    }
    log::info(kTarget, "jumped to session", {{"session", session_id}, {"outcome", jump_outcome_text(*result)}});
    ctx.marks->record_jump(session_id, ctx.terminal->wall->now_ms());
    leave_later_shelf(ctx, session_id);
    if (found->from_closed) leave_closed_list_resumed(ctx, running_row_command_env(), session_id);
    return result;
}

Result<std::string> start_background_compact(SharedCtx& ctx, const std::string& session_id,
                                             const std::optional<std::string>& folder) {
    if (!is_valid_session_id(session_id)) return err("unexpected session id");
    if (!folder || folder->empty()) return err("could not start the compact: the session's folder is not known");
    if (!ctx.terminal || !ctx.terminal->launcher)
        return err("could not start the compact: no program launcher is known");
    auto launcher = ctx.terminal->launcher;
    auto started =
        ctx.terminal->start_thread(kCompactThreadName, [launcher, session_id, dir = std::filesystem::path(*folder)] {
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
    if (!text) return err("Unknown action: " + text::echo_value(action));
    auto found = find_target(ctx, session_id, false);
    if (!found) return err("That session is no longer listed");
    const auto& t = found->target;
    std::optional<std::uint32_t> pid;
    if (found->live && t.claude_pid && !t.dead && ctx.terminal && ctx.terminal->processes &&
        !ctx.terminal->processes->has_exited(*t.claude_pid))
        pid = t.claude_pid;
    // A conversation that runs in a process the row does not name is typed
    // into there: a background compact would resume it a second time.
    if (!pid) pid = running_conversation(ctx, session_id);
    if (pid) {
        // Marked before typing, so the idle toast the wake causes stays quiet
        // even when the typing fails half-way.
        if (action == "wake") mark_session(ctx, session_id, *ctx.terminal->wall);
        if (auto typed = type_into_session(ctx, *pid, text); !typed) return err(typed.error());
        log::info(kTarget, "typed into the session", {{"session", session_id}, {"action", action}});
        return std::string("typed");
    }
    if (action == "compact") return start_background_compact(ctx, session_id, t.cwd);
    return err(std::string("The session isn't running: open it to ") +
               (action == "clear" ? "clear its context." : "wake its cache."));
}

}  // namespace tallyhand::app
