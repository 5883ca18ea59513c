#pragma once
// Bringing the user to a session's terminal: find the window that shows the
// session's console, select the session's tab when that window is Windows
// Terminal, raise it; when the process is gone, resume the session in a new
// tab instead. Every click on a session (popup, quick menu, toast, link,
// phone) ends here.
//
// The worker runs on a short-lived thread "zk-jump" of its own and answers
// exactly once; the caller waits at most 3 s for the answer and forgets a late
// one. The worker touches nothing of the shared context.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/log_target.hpp"
#include "core/common/result.hpp"
#include "platform/terminal.hpp"

namespace tallyhand::platform {
class ProcessControl;
}

namespace tallyhand::app {

struct TerminalServices;

inline constexpr std::chrono::milliseconds kJumpAnswerLimit{3000};

enum class JumpOutcome {
    focused,      // the window is in front (and in Windows Terminal its tab selected)
    window_only,  // the Windows Terminal window is in front; no tab could be selected
    resumed,      // the session was started again in a new tab
};
// "focused", "windowOnly", "resumed".
std::string_view jump_outcome_text(JumpOutcome outcome);

struct JumpRequest {
    std::string session_id;
    std::vector<std::string> titles;                   // window-title candidates, best first
    std::optional<std::string> folder;                 // where to resume
    std::optional<platform::TabRuntimeId> stored_tab;  // the tab last seen for the session
    std::optional<std::uint32_t> pid;                  // the session's Claude Code process
    bool dead = false;                                 // known to be over: resume at once
    std::optional<std::filesystem::path> program;      // the Claude Code it ran, to resume with
};

// An outcome, or the sentence why the jump did not happen.
using JumpResult = Result<JumpOutcome>;

// Leading characters that are not letters or digits removed (ASCII, and from
// U+00AA on any alphabetic or numeric character), then white space trimmed.
std::string normalize_tab_name(std::string_view name);

// The position of the tab for the session: first a tab whose normalised name
// equals a normalised title (titles in order, then tabs in order), else one
// that contains a title. Empty titles are ignored.
std::optional<std::size_t> tab_title_matches(const std::vector<std::string>& tab_names,
                                             const std::vector<std::string>& session_titles);

// The jump itself, on the calling thread; sends its result once on `reply`
// (a receiver that stopped waiting is ignored).
void jump_worker(const JumpRequest& request, platform::TerminalHost& host, const platform::ProcessControl& processes,
                 std::promise<JumpResult> reply);

// Runs `jump_worker` on a new thread "zk-jump" and waits at most `limit`.
// Errors besides the worker's: "could not start the jump worker: …" and "the
// terminal did not answer in time".
JumpResult jump_with_deadline(const TerminalServices& terminal, JumpRequest request,
                              std::chrono::milliseconds limit = kJumpAnswerLimit);

}  // namespace tallyhand::app
