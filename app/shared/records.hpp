#pragma once
// The records of the two roads on which an agent waits for the user: pending
// permission prompts (from Claude Code's PermissionRequest hook) and pending
// agent questions (from the MCP tool `ask_user`), and the vocabulary of their
// answers. They wait in `PendingPrompts` (`app/shared/pending_prompts.hpp`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ask.hpp"
#include "core/common/channel.hpp"

namespace tallyhand::app {

// How long a permission prompt stays listed after it arrived.
inline constexpr std::uint64_t kPermLifetimeMs = 90'000;

enum class PermDecision : unsigned char { allow = 0, deny = 1, defer = 2 };
// "allow", "deny", "defer".
std::string_view to_text(PermDecision d);
// "Allow", "Deny", "Defer" (how the log names them).
std::string_view log_text(PermDecision d);
// Exactly one of the three lower-case words.
std::optional<PermDecision> perm_decision_from_text(std::string_view word);

enum class AnswerKind : unsigned char {
    option = 0,
    text = 1,
    timeout = 2,
    dismissed = 3,
    cancelled = 4,
    terminal = 5,
    form = 6,
};
std::string_view to_text(AnswerKind k);
// Exactly one of the seven lower-case words.
std::optional<AnswerKind> answer_kind_from_text(std::string_view word);

// What reaches a waiting `ask_user` call.
struct AskAnswer {
    std::string answer;
    AnswerKind kind = AnswerKind::text;
    bool operator==(const AskAnswer&) const = default;
};

// The cleaned arguments of one `ask_user` call.
struct AskRequest {
    std::optional<std::uint64_t> timeout_seconds;  // 1 to 3,600; none: no limit
    std::string question;
    std::optional<std::vector<std::string>> options;
    std::optional<std::vector<core::AskQuestion>> questions;
    std::optional<std::string> detail;
    std::optional<std::string> context;
    bool operator==(const AskRequest&) const = default;
};

struct PendingPerm {
    std::string id;
    std::string tool_name;     // cleaned, never empty
    std::string tool_summary;  // cleaned tool input for display
    std::optional<std::string> session_id;
    std::optional<std::string> session_label;
    std::optional<std::string> cwd;  // kept only when no session was found
    std::uint64_t received_at_ms = 0;
    // When its hook asked (the hook's own clock, from the request): what
    // Claude Code wrote since then may answer the prompt, however late the
    // program picked the request up. 0: not known, the pick-up counts.
    std::uint64_t asked_at_ms = 0;
    // The tool's input as the request gave it (JSON text): the transcript
    // shows the prompt decided once this use of the tool has a result.
    std::string tool_input;
    // The background agent that asks, as Claude Code names it; none for the
    // session's own agent. An agent's prompt shows in the terminal only once
    // its hook has given up, so only the hook's end settles it.
    std::optional<std::string> agent_id;
};

// The time evidence of a terminal answer is judged against: when the hook
// asked, else when the program picked the request up.
inline std::uint64_t asked_at(const PendingPerm& p) { return p.asked_at_ms != 0 ? p.asked_at_ms : p.received_at_ms; }

// Why a permission prompt leaves without an answer from Tallyhand: each is
// the prompt's own evidence that Claude Code no longer waits for it.
enum class PermLeaving : unsigned char {
    // Its hook ended (Esc or No in the terminal, the agent stopped, the
    // session ended, the hook's own wait ran out): its request left `perms`.
    hook_ended,
    // Answered in the terminal while the hook still waits: the tool use has
    // its result, or the session's terminal closed the dialog.
    answered_in_terminal,
};
struct PermLeft {
    std::string perm_id;
    PermLeaving why = PermLeaving::hook_ended;
    // The row goes on waiting for the person: how the dialog closed is not
    // known yet, and whoever dropped the prompt lets the row go once it is.
    bool row_held = false;
    bool operator==(const PermLeft&) const = default;
};

struct PendingAsk {
    // None for an ask brought back from a previous run.
    std::optional<OneshotSender<AskAnswer>> answer;
    std::string id;
    std::string question;
    std::optional<std::string> session_id;
    std::optional<std::string> project;
    std::optional<std::vector<std::string>> options;
    std::optional<std::vector<core::AskQuestion>> questions;
    std::optional<std::string> detail;
    std::optional<std::string> context;
    std::uint64_t created_at_ms = 0;  // 0 for a recovered ask
    std::uint64_t deadline_ms = 0;    // 0: no deadline
    bool persistent = false;
    bool orphaned = false;
};

}  // namespace tallyhand::app
