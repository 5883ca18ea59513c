/*
 * Turns an ask's answer channel and its Unix-time deadline into what a waiting tool call needs: a
 * final result, a moment on the steady clock to wait for, or a progress message to send meanwhile.
 */
#include "app/mcp/waiting.hpp"

#include "app/mcp/tools.hpp"
#include "core/common/clock.hpp"

namespace tallyhand::app::mcp {

std::optional<json::Value> settled_result(AskTicket& ticket) {
    auto got = ticket.answer.try_take();
    if (got.state == OneshotState::ready) return answer_to_tool_result(ticket.id, *got.value);
    if (got.state == OneshotState::closed) {
        // The application lets a timed ask go at its deadline without a word:
        // that is the ask timing out, not the application going away.
        if (ticket.deadline_ms != 0 && unix_now_ms() >= ticket.deadline_ms) return timed_out_result(ticket);
        return tool_text_result(kOrphanedText);
    }
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> steady_deadline(const AskTicket& ticket) {
    if (ticket.deadline_ms == 0) return std::nullopt;
    const std::uint64_t now = unix_now_ms();
    // A deadline already past leaves 0, so the unsigned subtraction cannot wrap and the wait ends
    // at once.
    const std::uint64_t left = ticket.deadline_ms > now ? ticket.deadline_ms - now : 0;
    // Only the time left is carried over to the steady clock, so a later change of the system
    // clock doesn't move the end of the wait.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(left);
}

json::Value timed_out_result(const AskTicket& ticket) {
    // A timeout travels as an ordinary answer with no text; its kind tells the two apart.
    return answer_to_tool_result(ticket.id, AskAnswer{"", AnswerKind::timeout});
}

json::Value progress_notification(const json::Value& token, std::uint64_t progress) {
    return json::Value{{"jsonrpc", "2.0"},
                       {"method", "notifications/progress"},
                       {"params", json::Value{{"message", "waiting for the human to answer"},
                                              {"progress", progress},
                                              {"progressToken", token}}}};
}

}  // namespace tallyhand::app::mcp
