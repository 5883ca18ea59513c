/*
 * Acts on running Claude sessions and their terminals, and also serves the updater and the
 * licences window. Closing is the intricate part: one process listing is turned into a plan by
 * plan_close, and close_session_body then ends the processes in the planned order and moves the
 * row. Starting a session checks the folder first and needs a terminal last. The command functions
 * look up the shared context or the updater, call the work, and turn the outcome into a JSON
 * reply; terminal errors pass through terminal_error_for_person on their way to the page.
 */
#include "app/commands/session_commands.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "app/data/app_config.hpp"
#include "app/history/history.hpp"
#include "app/data/log_target.hpp"
#include "app/state/row_commands.hpp"
#include "app/state/session_rows.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/shelves.hpp"
#include "app/data/statusline.hpp"
#include "app/terminal/launch.hpp"
#include "app/terminal/processes.hpp"
#include "app/terminal/reopen.hpp"
#include "app/terminal/services.hpp"
#include "app/terminal/session_jump.hpp"
#include "app/state/ui_state_push.hpp"
#include "app/desktop/update.hpp"
#include "app/terminal/plain_words.hpp"
#include "core/common/echo.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/listing.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNoUpdater = "the updater has not started yet";

// Compared exactly with what exe_base_name returns, so a shell is recognised only when that result
// is one of these lower-case names without an extension.
const std::set<std::string_view, std::less<>> kShellNames = {"nu", "cmd", "zsh", "pwsh", "bash", "fish", "powershell"};

Result<commands::Reply> text_reply(std::string_view text) { return commands::Reply{json::Value(std::string(text))}; }

// Returns a pointer into the table, valid only while that vector lives unchanged, or null when the
// id isn't listed.
const platform::ProcessEntry* find_pid(const std::vector<platform::ProcessEntry>& table, std::uint32_t pid) {
    auto it = std::find_if(table.begin(), table.end(), [pid](const auto& e) { return e.pid == pid; });
    return it == table.end() ? nullptr : &*it;
}

// A path that can't be examined counts as no folder; the error code keeps the file system from
// throwing.
bool is_dir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::string_view close_outcome_text(CloseOutcome outcome) {
    switch (outcome) {
        case CloseOutcome::window:
            return "window";
        case CloseOutcome::session_only:
            return "sessionOnly";
        case CloseOutcome::already_gone:
            return "alreadyGone";
    }
    // Reached only by a value outside the enumerators; the switch has no default, and this gives
    // that case an answer too.
    return "alreadyGone";
}

// Walks down from the Claude process with a stack, then looks up at most two levels for the
// terminal. With Claude 10, its children 20 and 30 listed in that order, and 40 under 20, the walk
// collects 20, 30, 40 and the plan holds 40, 30, 20. Claude's own id isn't in the list; the caller
// ends it separately.
ClosePlan plan_close(const std::vector<platform::ProcessEntry>& table, std::uint32_t claude_pid) {
    ClosePlan plan;
    std::vector<std::uint32_t> stack{claude_pid};
    std::set<std::uint32_t> seen{claude_pid};
    while (!stack.empty()) {
        const std::uint32_t parent = stack.back();
        stack.pop_back();
        const platform::ProcessEntry* parent_entry = find_pid(table, parent);
        for (const auto& e : table) {
            // The seen set starts with Claude's id, so an entry that names itself as parent, or a
            // loop of reused ids leading back to Claude, can't make the walk run forever.
            if (e.parent_pid != parent || seen.count(e.pid)) continue;
            // Windows only: an id reused after its owner ended still names the
            // old parent; a child older than its parent is not its child.
            if (parent_entry && parent_entry->created_at && e.created_at && e.created_at < parent_entry->created_at)
                continue;
            seen.insert(e.pid);
            plan.descendants.push_back(e.pid);
            stack.push_back(e.pid);
        }
    }
    // A process is always collected before its own children, so reversing puts children ahead of
    // their parents.
    std::reverse(plan.descendants.begin(), plan.descendants.end());

    const platform::ProcessEntry* claude = find_pid(table, claude_pid);
    const platform::ProcessEntry* parent = claude ? find_pid(table, claude->parent_pid) : nullptr;
    // Claude or its parent isn't listed: the descendants found so far are kept, and the terminal
    // counts as staying open.
    if (!parent) return plan;
    if (is_terminal_host(parent->name)) {
        plan.terminal_closes = true;
    } else if (kShellNames.count(exe_base_name(parent->name))) {
        // Only one shell level is looked through. Host 5, shell 8, Claude 10 gives terminal_closes
        // with shell 8. With a second shell between them, the shell's parent is no terminal host,
        // so the terminal is left open and no shell is ended.
        const platform::ProcessEntry* host = find_pid(table, parent->parent_pid);
        if (host && is_terminal_host(host->name)) {
            plan.terminal_closes = true;
            plan.shell = parent->pid;
        }
    }
    return plan;
}

Result<CloseOutcome> close_session_body(SharedCtx& ctx, const std::string& session_id) {
    const std::optional<core::JumpTarget> target = ctx.store.jump_target(session_id);
    // Stays like this when the session has no target, is marked dead, has no process id, or no
    // process service is there to ask, and also when the id is no longer Claude's.
    CloseOutcome outcome = CloseOutcome::already_gone;
    const std::optional<std::uint32_t> pid = target ? target->claude_pid : std::nullopt;
    // Logs and returns the error. Its callers leave the function with it, so the row stays where
    // it was when a close fails.
    auto failed = [&](const std::string& error) -> Result<CloseOutcome> {
        log::warn(kTarget, "close failed",
                  {{"session", session_id}, {"pid", pid ? std::to_string(*pid) : std::string()}, {"error", error}});
        return err(error);
    };
    if (target && !target->dead && pid && ctx.terminal && ctx.terminal->processes) {
        auto& processes = *ctx.terminal->processes;
        auto table = processes.list();
        if (!table) return failed(table.error());
        const platform::ProcessEntry* claude = find_pid(*table, *pid);
        // The stored id may by now belong to another program. Unless the listing shows Claude Code
        // under it, nothing is ended.
        if (claude && platform::is_claude_code(*claude)) {
            const ClosePlan plan = plan_close(*table, *pid);
            // Children go before Claude, in the plan's order. A child that can't be ended doesn't
            // stop the close, so the result is dropped.
            for (std::uint32_t d : plan.descendants) (void)processes.terminate(d, 1);
            // Claude may have ended by itself in the meantime, for instance once its children were
            // gone. A refused terminate is therefore an error only while the process still runs.
            if (!processes.terminate(*pid, 0) && !processes.has_exited(*pid))
                return failed("could not end the Claude process (access denied?)");
            outcome = plan.terminal_closes ? CloseOutcome::window : CloseOutcome::session_only;
            // The shell goes last, after Claude, and only where it sits directly under a terminal
            // host. When Claude itself is directly under the host, no shell is set and nothing
            // more is ended.
            if (plan.terminal_closes && plan.shell) (void)processes.terminate(*plan.shell, 0);
        }
    }
    log::info(kTarget, "closed session", {{"session", session_id}, {"outcome", close_outcome_text(outcome)}});
    // Runs for all three outcomes, already gone included, so a row whose process ended earlier can
    // still be closed.
    close_session_row(ctx, running_row_command_env(), session_id);
    return outcome;
}

// The input is checked before the context, so a bad folder is reported as such even while `ctx` is
// still null.
Result<std::string> new_session_body(SharedCtx* ctx, const NewSessionArgs& a) {
    if (a.fork_of && !is_valid_session_id(*a.fork_of)) return err(std::string("unexpected session id"));
    // Spaces around the path are dropped: "  /work  " becomes "/work", and a path of nothing but
    // spaces is answered as no folder known.
    const std::string folder(text::trim(a.cwd));
    if (folder.empty()) return err(std::string("no folder known for this session"));
    // Must come before the folder test, since the system would read the path only up to the NUL
    // and test another folder.
    if (folder.find('\0') != std::string::npos) return err(std::string("A folder path cannot hold a NUL character."));
    if (!is_dir(folder)) return err("the folder no longer exists: " + text::echo_value(folder));
    // Refuses a folder even though it exists: "/work/a;b" stops here, before its name is handed to
    // the terminal.
    if (folder.find_first_of(";\"") != std::string::npos)
        return err("can't open a terminal in this folder: " + text::echo_value(folder));
    if (!ctx || !ctx->terminal || !ctx->terminal->host)
        return err(std::string("No terminal is available yet to start the session in."));
    auto title = start_session_in_terminal(*ctx->terminal->host, folder, a.name, a.fork_of);
    if (!title) return err(title.error());
    return *title;
}

Result<commands::Reply> jump_session_command(const commands::Caller& c, const SessionIdArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    auto outcome = jump_to_session(*ctx, a.session_id);
    if (!outcome) return err(terminal_error_for_person(outcome.error(), "jump to a session"));
    return text_reply(jump_outcome_text(*outcome));
}

Result<commands::Reply> close_session_command(const commands::Caller& c, const SessionIdArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    auto outcome = close_session_body(*ctx, a.session_id);
    if (!outcome) return err(terminal_error_for_person(outcome.error(), "close a session"));
    return text_reply(close_outcome_text(*outcome));
}

Result<commands::Reply> session_action_command(const commands::Caller& c, const SessionActionArgs& a) {
    // An unknown action is refused before anything else is looked at.
    if (a.action != "compact" && a.action != "clear" && a.action != "wake")
        return err("Unknown action: " + text::echo_value(a.action));
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    auto answer = run_session_action(*ctx, a.action, a.session_id);
    if (!answer) return err(terminal_error_for_person(answer.error(), "type into a session"));
    return text_reply(*answer);
}

Result<commands::Reply> shelve_session_command(const commands::Caller& c, const ShelveArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    return commands::no_reply(set_session_shelf(*ctx, a.session_id, a.shelf));
}

Result<commands::Reply> reopen_group_command(const commands::Caller& c, const ReopenGroupArgs& a) {
    auto ctx = shared_ctx(c.app);
    if (!ctx) return err(std::string(kStillStartingUp));
    auto report = reopen_group(*ctx, a.group);
    if (!report) return err(terminal_error_for_person(report.error(), "reopen a group of sessions"));
    // How many opened, and each session that did not with the sentence why.
    json::Value failed = json::Value::array();
    // A session that didn't open doesn't fail the command. If two of three open, the answer holds
    // "opened" 2 and one entry in "failed". When all open, "failed" is an empty array, not null,
    // because it was created as one.
    for (auto& f : report->failed) {
        json::Value one = json::Value::object();
        one["title"] = std::move(f.title);
        one["reason"] = terminal_error_for_person(f.reason, "reopen this session");
        failed.push_back(std::move(one));
    }
    json::Value answer = json::Value::object();
    answer["opened"] = report->opened.size();
    answer["failed"] = std::move(failed);
    return commands::Reply{std::move(answer)};
}

Result<commands::Reply> new_session_command(const commands::Caller& c, const NewSessionArgs& a) {
    auto ctx = shared_ctx(c.app);
    // A missing context is passed on as null instead of being refused here, so new_session_body
    // can report input errors first and then that no terminal is available.
    auto title = new_session_body(ctx.get(), a);
    if (!title) return err(terminal_error_for_person(title.error(), "start a session"));
    return text_reply(*title);
}

Result<commands::Reply> update_check_command(const commands::Caller& c, const commands::NoArgs&) {
    auto updater = running_updater(c.app);
    if (!updater) return err(std::string(kNoUpdater));
    auto offered = updater->check_for_update();
    if (!offered) return err(offered.error());
    // The page can tell three cases apart: an error when the check failed, null when there is no
    // update, and a text when one is offered. The outer dereference opens the Result, the inner
    // one the optional text.
    if (!*offered) return commands::Reply{json::Value()};
    return text_reply(**offered);
}

Result<commands::Reply> update_install_command(const commands::Caller& c, const commands::NoArgs&) {
    auto updater = running_updater(c.app);
    if (!updater) return err(std::string(kNoUpdater));
    return commands::no_reply(updater->update_install());
}

Result<commands::Reply> open_licenses_command(const commands::Caller& c, const commands::NoArgs&) {
    // Windows are the main thread's; this task waits for it there.
    Result<void> outcome = err(std::string("The licences window could not be opened."));
    // Waiting for the main thread is what lets the lambda write to `outcome` by reference. `ran`
    // tells whether the work could be run there, `outcome` how it went, so both are checked
    // afterwards.
    auto ran = c.app.run_on_main_thread_sync([&] {
        // An existing window is brought back instead of building a second one under the same
        // label. A failed unminimize is ignored, but a failed show ends the attempt before the
        // focus is tried.
        if (auto existing = c.app.get_window(kLicensesLabel)) {
            (void)existing->unminimize();
            if (auto shown = existing->show(); !shown) {
                outcome = shown;
                return;
            }
            outcome = existing->set_focus();
            return;
        }
        platform::WindowConfig w;
        w.label = std::string(kLicensesLabel);
        w.url = "licenses.html";
        w.title = std::string(kLicensesTitle);
        w.width = 820;
        w.height = 860;
        w.min_width = 420;
        w.min_height = 400;
        w.center = true;
        auto built = c.app.build_window(w);
        outcome = built ? Result<void>{} : Result<void>(err(built.error()));
    });
    if (!ran) return err(ran.error());
    if (!outcome) return err(outcome.error());
    // The window opens as a browser tab: the opener's failure is the answer.
    if (auto opened = c.app.page_opening_outcome(std::string(kLicensesLabel), kOpenerVerdictLimit); !opened)
        return err("The licences page could not be opened in the browser. " + opened.error());
    return commands::Reply{};
}

}  // namespace tallyhand::app
