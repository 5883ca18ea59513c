/*
 * Turns the closed sessions kept for one group back into terminal tabs. `reopen_group` copies the
 * entries out of the store, brings forward those whose conversation already runs, settles which
 * program each of the others may run and passes them to `reopen_entries`. That one sorts out
 * entries that cannot be launched, tries a single window with a tab for each remaining one, and
 * falls back to separate launches. A session that fails lands in the report with its reason
 * instead of ending the whole run.
 */
#include "app/terminal/reopen.hpp"

#include "app/shared/shared_ctx.hpp"
#include "app/data/statusline.hpp"
#include "app/terminal/launch.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/session_jump.hpp"
#include "app/state/row_commands.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {
namespace {

std::optional<std::filesystem::path> program_path(const ReopenEntry& e) {
    if (!e.program) return std::nullopt;
    return std::filesystem::path(*e.program);
}

}  // namespace

std::vector<ReopenEntry> kept_group_entries(const std::vector<core::ClosedSession>& closed, const std::string& group) {
    std::vector<ReopenEntry> out;
    for (const auto& c : closed) {
        // An entry with no folder is still taken, with an empty string, so that it shows up later
        // as a failure with a reason instead of vanishing from the report.
        if ((c.restart || c.window_closed) && c.group && *c.group == group)
            out.push_back({c.cwd.value_or(std::string()), c.id, c.title, c.program});
    }
    return out;
}

Result<ReopenReport> reopen_entries(platform::TerminalHost& host, const std::vector<ReopenEntry>& entries,
                                    const std::function<bool(const std::filesystem::path&)>& is_directory) {
    if (entries.empty()) return err("nothing left to reopen in that group");
    ReopenReport report;
    // Points into `entries`, which must stay unchanged until the launches below are done.
    std::vector<const ReopenEntry*> launchable;
    for (const auto& e : entries) {
        std::optional<std::string> why;
        // The first check that fails gives the reason. A folder of only spaces stops here, so the
        // later checks see a path with some text in it.
        if (text::trim(e.folder).empty())
            why = "its folder is not known";
        else if (!folder_safe_for_terminal(e.folder))
            why = unsafe_folder_sentence(e.folder);
        else if (!is_directory(e.folder))
            why = "its folder no longer exists: " + e.folder;
        else if (!is_valid_session_id(e.session_id))
            why = "unexpected session id";
        if (why) {
            report.failed.push_back({e.title, *why});
        } else {
            launchable.push_back(&e);
        }
    }
    // With three entries of which one has no folder, `failed` holds one and two go on as tabs. If
    // all three were refused, the report returns here and no window is requested without tabs.
    if (launchable.empty()) return report;

    std::vector<platform::SessionTab> tabs;
    for (const auto* e : launchable)
        tabs.push_back({e->folder, wt_safe_title(e->title), {"--resume", e->session_id}, program_path(*e)});
    // The result covers the window as a whole, so success counts every launchable session as
    // opened.
    if (auto opened = host.open_tabs(tabs, platform::TabPlacement::new_window); opened) {
        for (const auto* e : launchable) report.opened.push_back(e->session_id);
        return report;
    } else {
        log::warn(kJumpPlatformLog, host.launch_words().tabs_program + " failed; resuming each session on its own",
                  {{"error", opened.error()}});
    }
    // One session that cannot start (its program gone, say) keeps none of
    // the others from starting.
    for (const auto* e : launchable) {
        if (auto r = resume_session_in_terminal(host, e->folder, e->session_id, e->title, program_path(*e)); r) {
            report.opened.push_back(e->session_id);
        } else {
            report.failed.push_back({e->title, r.error()});
        }
    }
    return report;
}

Result<ReopenReport> reopen_group(SharedCtx& ctx, const std::string& group) {
    // The entries are copies, and the store is free again once they are made: `jump_to_session`
    // below enters the store itself.
    auto entries =
        ctx.store.see([&](const core::SessionStore& store) { return kept_group_entries(store.closed, group); });
    if (!ctx.terminal || !ctx.terminal->host) {
        if (entries.empty()) return err("nothing left to reopen in that group");
        return err("could not open a terminal: no terminal is known");
    }
    if (entries.empty()) return err("nothing left to reopen in that group");
    ReopenReport report;
    std::vector<ReopenEntry> to_launch;
    for (auto& e : entries) {
        if (!running_conversation(ctx, e.session_id)) {
            to_launch.push_back(std::move(e));
            continue;
        }
        // Already running (resumed by hand, or never ended): that terminal
        // comes forward and the closed entry goes, as for a click on it.
        if (auto jumped = jump_to_session(ctx, e.session_id); jumped) {
            report.opened.push_back(e.session_id);
        } else {
            report.failed.push_back({e.title, jumped.error()});
        }
    }
    if (!to_launch.empty()) {
        // A kept program is run only while it is still what it was.
        for (auto& e : to_launch) {
            // The kept path is only a candidate: when `program_for_resume` refuses it, the entry
            // goes on without a program instead of failing.
            auto program = program_for_resume(ctx, e.session_id, e.program);
            e.program = program ? std::optional(program->string()) : std::nullopt;
        }
        auto launched = reopen_entries(*ctx.terminal->host, to_launch, [](const std::filesystem::path& p) {
            // The error-code overload makes a folder that cannot be examined count as missing
            // instead of throwing.
            std::error_code ec;
            return std::filesystem::is_directory(p, ec);
        });
        // `reopen_entries` errs only on an empty list, which the check above excludes, so this
        // return does not discard sessions already brought forward.
        if (!launched) return err(launched.error());
        for (auto& id : launched->opened) {
            // Needed only for launched sessions, since `jump_to_session` does this for those it
            // found in the closed list. It must precede the move of `id` below.
            leave_closed_list_resumed(ctx, running_row_command_env(), id);
            report.opened.push_back(std::move(id));
        }
        for (auto& f : launched->failed) report.failed.push_back(std::move(f));
    }
    for (const auto& f : report.failed)
        log::warn(kTarget, "a session of a kept group did not reopen", {{"title", f.title}, {"error", f.reason}});
    return report;
}

}  // namespace tallyhand::app
