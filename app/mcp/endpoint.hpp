#pragma once
// The HTTP side of /mcp without the sockets: who may talk to the endpoint,
// what a request body asks for, and the replies, as plain values the server
// writes out. Every reply with a JSON-RPC id travels with status 200.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/asks/ask_host.hpp"
#include "core/common/json.hpp"

namespace tallyhand::app::mcp {

// Request bodies up to this size are read; one byte more gets 413.
inline constexpr std::uint64_t kMaxBodyBytes = 2'097'152;

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    bool operator==(const Reply&) const = default;
};

// The first Authorization header (none when absent) against the token, in
// time that does not depend on where they differ.
bool check_bearer(const std::optional<std::string_view>& authorization, std::string_view token);

// Only the server's own loopback address names the server; anything else is
// another site reaching it through a rebound name.
bool host_allowed(const std::optional<std::string_view>& host, std::uint16_t port);
// A browser page may call only from a loopback origin; requests without an
// Origin (programs) pass.
bool origin_allowed(const std::optional<std::string_view>& origin);

Reply json_reply(unsigned status, const json::Value& value);
Reply text_reply(unsigned status, std::string text);
Reply empty_reply(unsigned status);
Reply unauthorized_reply();
Reply forbidden_reply(std::string_view why);
// Any method but GET and POST; GET itself is answered by `handle_mcp_get`.
Reply method_not_allowed_reply();
Reply body_too_large_reply();
Reply body_unreadable_reply(std::string_view error);

// GET /mcp.
Reply handle_mcp_get(const std::optional<std::string_view>& authorization, std::string_view token);

// An `ask_user` call, which waits: streamed when the request carries a
// progress token, plain otherwise.
struct AskCall {
    json::Value id;
    json::Value arguments;
    std::optional<json::Value> progress_token;
};

// What an authorised POST body asks for: a reply at once, or an ask to wait on.
struct PostOutcome {
    std::optional<Reply> reply;
    std::optional<AskCall> ask;
};
PostOutcome dispatch_mcp_post(AskHost& host, std::string_view body, std::string_view version);

}  // namespace tallyhand::app::mcp
