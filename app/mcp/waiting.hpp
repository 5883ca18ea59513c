#pragma once
// What every road of a waiting `ask_user` call shares, over HTTP or the local
// channel: the final result once the answer channel has settled, the wait's
// own deadline, and the progress notification that keeps the client's idle
// limit from ending a long wait.
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/asks/ask_host.hpp"
#include "core/common/json.hpp"

namespace tallyhand::app::mcp {

// The tool's final result once the answer channel holds one (or closed);
// none while the ask is still open.
std::optional<json::Value> settled_result(AskTicket& ticket);
// When the wait gives up by itself; none for an ask without a time limit.
std::optional<std::chrono::steady_clock::time_point> steady_deadline(const AskTicket& ticket);
// The timeout result at the wait's own deadline.
json::Value timed_out_result(const AskTicket& ticket);
json::Value progress_notification(const json::Value& token, std::uint64_t progress);

}  // namespace tallyhand::app::mcp
