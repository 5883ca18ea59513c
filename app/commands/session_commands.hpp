#pragma once
// The commands that act on a session or open something: jump, close, the
// typed actions, shelves, reopening a kept group, a new session, the update
// check and install, and the licences window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/command_table.hpp"
#include "app/state/row_commands.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {

struct SharedCtx;

struct SessionActionArgs {
    std::string session_id;  // "sessionId"
    std::string action;      // "action"
    void read(commands::ArgReader& r) { r.required("sessionId", session_id).required("action", action); }
};
struct ShelveArgs {
    std::string session_id;            // "sessionId"
    std::optional<std::string> shelf;  // "shelf": "pinned", "later", or none to take it off
    void read(commands::ArgReader& r) { r.required("sessionId", session_id).optional("shelf", shelf); }
};
struct ReopenGroupArgs {
    std::string group;
    void read(commands::ArgReader& r) { r.required("group", group); }
};
struct NewSessionArgs {
    std::string cwd;
    std::string name;
    std::optional<std::string> fork_of;  // "forkOf"
    void read(commands::ArgReader& r) { r.required("cwd", cwd).required("name", name).optional("forkOf", fork_of); }
};

// How a close ended: "window", "sessionOnly", "alreadyGone".
enum class CloseOutcome { window, session_only, already_gone };
std::string_view close_outcome_text(CloseOutcome outcome);

// What closing a Claude process ends, worked out from one process listing.
struct ClosePlan {
    std::vector<std::uint32_t> descendants;  // last found first
    bool terminal_closes = false;
    std::optional<std::uint32_t> shell;  // the shell to end with the terminal
};
// Descendants of `claude_pid` (each once, even with parent cycles) and
// whether its terminal closes with it: directly under a terminal host, or
// under a shell that sits directly under one. A child whose creation time is
// earlier than its parent's carries a reused parent id and is not collected
// (where the listing knows creation times: Windows reuses ids while a child
// lives on, Linux hands orphans to another parent).
ClosePlan plan_close(const std::vector<platform::ProcessEntry>& table, std::uint32_t claude_pid);

// Ends the session's Claude process and what it started (and its shell when
// the terminal closes with it), then moves the row to Recently closed.
Result<CloseOutcome> close_session_body(SharedCtx& ctx, const std::string& session_id);


// The checks and launch of `new_session`; the tab title used.
Result<std::string> new_session_body(SharedCtx* ctx, const NewSessionArgs& args);

Result<commands::Reply> jump_session_command(const commands::Caller& c, const SessionIdArgs& a);
Result<commands::Reply> close_session_command(const commands::Caller& c, const SessionIdArgs& a);
Result<commands::Reply> session_action_command(const commands::Caller& c, const SessionActionArgs& a);
Result<commands::Reply> shelve_session_command(const commands::Caller& c, const ShelveArgs& a);
Result<commands::Reply> reopen_group_command(const commands::Caller& c, const ReopenGroupArgs& a);
Result<commands::Reply> new_session_command(const commands::Caller& c, const NewSessionArgs& a);
Result<commands::Reply> update_check_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> update_install_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> open_licenses_command(const commands::Caller& c, const commands::NoArgs&);

}  // namespace tallyhand::app
