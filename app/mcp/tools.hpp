#pragma once
// The four tools of the MCP server and the JSON-RPC envelopes around them:
// what `tools/list` shows, how each tool reads and cleans its arguments, and
// the results it builds. Every object built here keeps its members in
// ascending byte order of their keys (the JSON value type is a sorted map).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/asks/ask_host.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "tallyhand";
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kParseError = -32700;
inline constexpr std::size_t kMaxBlocks = 8;
inline constexpr std::size_t kMaxBlockOptions = 12;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 3'600;

json::Value jsonrpc_result(const json::Value& id, json::Value result);
json::Value jsonrpc_error(const json::Value& id, int code, std::string message);

// The result of `initialize`, whatever the request asked.
json::Value initialize_result(std::string_view version);

// One tool: its entry in `tools/list` and how `tools/call` answers it, so a
// tool is added as one row and nothing is listed that cannot be called.
struct ToolRow {
    std::string_view name;
    json::Value (*listing)();  // name, description and inputSchema
    // Answers at once from the arguments; null for `ask_user`, which waits
    // for the person (the server's waiting road).
    json::Value (*call)(AskHost& host, const json::Value& id, const json::Value& arguments);
};
std::span<const ToolRow> tool_rows();
// None for a name no row has.
const ToolRow* find_tool(std::string_view name);
// Every row's listing, in order.
json::Value tools_list_result();

// `params.name` when it is a text, else the empty text.
std::string tool_name_of(const json::Value& params);
// `params._meta.progressToken` when present and not null.
std::optional<json::Value> progress_token(const json::Value& params);

// Success: the cleaned request. Refusal: the complete JSON-RPC error reply.
Result<AskRequest, json::Value> parse_ask_arguments(const json::Value& id, const json::Value& arguments);

json::Value update_ask_call(AskHost& host, const json::Value& id, const json::Value& arguments);
json::Value cancel_ask_call(AskHost& host, const json::Value& id, const json::Value& arguments);
// `delivered` only when the person saw it (a toast, or the popup in front);
// otherwise the text says what became of it.
json::Value notify_user_call(AskHost& host, const json::Value& id, const json::Value& arguments);
std::string notice_sentence(NoticeFate fate);

// {answer, ask_id, kind} as structured content and as compact text.
json::Value answer_to_tool_result(const std::string& ask_id, const AskAnswer& answer);
// The error-text result.
json::Value tool_text_result(std::string text);

inline constexpr const char* kOrphanedText =
    "The ask was orphaned: Tallyhand was closed or restarted while the question was pending.";

}  // namespace tallyhand::app::mcp
