#pragma once
// The jump and the typed actions as the pages, session links, toast buttons
// and phones reach them: a session id in, the session found in the tables, the
// terminal work handed to the jump worker or to the typist, and what a visit
// changes (seen and visited marks, the Later shelf, Recently closed).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/terminal/jump.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

struct SharedCtx;

// The texts the actions type.
inline constexpr const char* kCompactText = "/compact";
inline constexpr const char* kClearText = "/clear";
inline constexpr const char* kWakeText = "(keep-alive: reply OK)";

// Finds the session (its row, else its recently closed entry, else its newest
// history entry once the index is loaded, else its shelf entry), jumps with
// the tab remembered for it, waits at most 3 s, and on success marks it seen
// and visited, takes it off the Later shelf (saving pinned.json and pushing)
// and forgets a closed entry it resumed (which pushes too). Errors: "That
// session is no longer listed", the worker's sentences, "could not start the
// jump worker: …", "the terminal did not answer in time" (the last three
// logged as "jump failed").
JumpResult jump_to_session(SharedCtx& ctx, const std::string& session_id);

// The Claude Code process that runs conversation `id` now, if any: the
// process of its row, else one that a registry file of the session names
// (that pid, started when the file says). Every road that would resume a
// conversation asks this first and brings that process forward instead, so
// one conversation never gets a second Claude Code.
std::optional<std::uint32_t> running_conversation(SharedCtx& ctx, const std::string& id);

// The executable a resume of session `id` runs when the terminal finds no
// claude on its search path: the one the tick saw the session run in this
// run, else `kept` (what its closed entry kept from an earlier run); none
// unless it is Claude Code's own program, still there, of the user or the
// administrator and writable by nobody else.
std::optional<std::filesystem::path> program_for_resume(SharedCtx& ctx, const std::string& id,
                                                        const std::optional<std::string>& kept);

// Starts "tallyhand-compact" for a session that is not running: "started", or
// why it could not start.
Result<std::string> start_background_compact(SharedCtx& ctx, const std::string& session_id,
                                             const std::optional<std::string>& folder);

// "compact", "clear" or "wake" typed into the running session: "typed".
// Errors: "Unknown action: …", "That session is no longer listed", "The
// session isn't running: open it to …", the typist's sentences; a compact of a
// session that is not running starts the background compact: "started".
Result<std::string> run_session_action(SharedCtx& ctx, const std::string& action, const std::string& session_id);

}  // namespace tallyhand::app
