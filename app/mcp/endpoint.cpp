/*
 * Decides who may talk to /mcp and turns an accepted request into plain reply values. The three
 * checks look at one header each, keep no state and can be called in any order; `check_bearer` is
 * also the first step of the GET handler. The POST dispatcher does not check the token, so its
 * caller must have done that. It parses the body, answers what can be answered at once, and hands
 * an ask back as data for the caller to wait on, so exactly one of the outcome's two members is
 * set.
 */
#include "app/mcp/endpoint.hpp"

#include "app/data/log_target.hpp"
#include "app/mcp/tools.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app::mcp {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// An empty string is refused too, so a missing address part or an empty port does not pass as a
// number.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// 127.0.0.0/8 written as four decimal parts.
bool loopback_v4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool check_bearer(const std::optional<std::string_view>& authorization, std::string_view token) {
    if (!authorization) return false;
    const std::string_view v = *authorization;
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    // The scheme name is case-insensitive (RFC 7235); one space ends it.
    constexpr std::string_view kScheme = "bearer ";
    if (v.size() < kScheme.size() || text::ascii_lower(v.substr(0, kScheme.size())) != kScheme) return false;
    const std::string_view given = text::trim(v.substr(kScheme.size()));
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in `diff` and the loop does not stop early: 'a' against 'c' leaves
    // 0x02, and later equal bytes cannot clear it.
    for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

bool host_allowed(const std::optional<std::string_view>& host, std::uint16_t port) {
    if (!host) return false;
    // The port must be written out. With port 8080 the suffix is ":8080": "localhost:8080" passes,
    // "localhost" has no such ending, and the colon keeps "localhost:18080" out.
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    if (host->size() <= suffix.size() || host->substr(host->size() - suffix.size()) != suffix) return false;
    const std::string name = text::ascii_lower(host->substr(0, host->size() - suffix.size()));
    return name == "127.0.0.1" || name == "localhost";
}

bool origin_allowed(const std::optional<std::string_view>& origin) {
    if (!origin) return true;
    // `rest` and `host` are views into this lower-case copy, so it must stay alive and unchanged
    // to the end.
    std::string o = text::ascii_lower(*origin);
    std::string_view rest;
    if (o.starts_with("http://")) {
        rest = std::string_view(o).substr(7);
    } else if (o.starts_with("https://")) {
        rest = std::string_view(o).substr(8);
    } else {
        return false;  // "null", file pages, other schemes
    }
    if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
    std::string_view host = rest;
    // IPv6 goes first because its address has colons of its own. For "[::1]:3000" `close` is 4,
    // `after` is ":3000" and the text between the brackets is "::1".
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !(after[0] == ':' && all_digits(after.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    return host == "localhost" || loopback_v4(host);
}

Reply json_reply(unsigned status, const json::Value& value) {
    return Reply{status, {{"content-type", "application/json"}}, json::compact(value)};
}

Reply text_reply(unsigned status, std::string text) {
    return Reply{status, {{"content-type", std::string(kPlainText)}}, std::move(text)};
}

Reply empty_reply(unsigned status) { return Reply{status, {}, {}}; }

Reply unauthorized_reply() {
    return Reply{401,
                 {{"content-type", "application/json"}, {"www-authenticate", "Bearer"}},
                 R"({"error":"unauthorized","message":"Missing or invalid bearer token"})"};
}

Reply forbidden_reply(std::string_view why) {
    return json_reply(403, json::Value{{"error", json::Value{{"code", -32000}, {"message", std::string(why)}}},
                                       {"id", nullptr},
                                       {"jsonrpc", "2.0"}});
}

Reply method_not_allowed_reply() { return Reply{405, {{"allow", "POST"}}, {}}; }

Reply body_too_large_reply() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

Reply body_unreadable_reply(std::string_view error) {
    return text_reply(400, "Failed to buffer the request body: " + std::string(error));
}

Reply handle_mcp_get(const std::optional<std::string_view>& authorization, std::string_view token) {
    // The token is checked first, so a caller without it gets 401 and not the 405.
    if (!check_bearer(authorization, token)) return unauthorized_reply();
    Reply r = text_reply(405, "SSE stream not supported");
    r.headers.emplace_back("allow", "POST");
    return r;
}

PostOutcome dispatch_mcp_post(AskHost& host, std::string_view body, std::string_view version) {
    using json::Value;
    // Half a surrogate pair, as JavaScript writes it, costs that character,
    // not the agent's question.
    auto parsed = json::parse_mending_text(body);
    if (!parsed) return {json_reply(400, jsonrpc_error(nullptr, kParseError, "Parse error")), std::nullopt};
    if (!parsed->is_object())
        return {json_reply(400, jsonrpc_error(nullptr, kInvalidRequest, "Invalid Request (batching is not supported)")),
                std::nullopt};
    // Members are read in place or moved out: a body may be 2 MiB.
    Value& req = *parsed;
    auto m = req.find("method");
    // A missing or non-string method becomes empty, which is answered as an invalid request
    // further down if there is an id.
    const std::string method = m != req.end() && m->is_string() ? m->get<std::string>() : std::string();
    Value missing_params, missing_arguments;
    auto p = req.find("params");
    Value& params = p != req.end() ? *p : missing_params;
    auto i = req.find("id");
    // Without an id this is a notification, whatever its method, and gets 202 with no body. An id
    // of null is present and so counts as a request.
    if (i == req.end()) {
        log::debug(kMcpLog, "mcp notification", {{"method", method}});
        return {empty_reply(202), std::nullopt};
    }
    const Value& id = *i;
    const auto reply = [](const Value& envelope) { return PostOutcome{json_reply(200, envelope), std::nullopt}; };

    if (method.empty()) return reply(jsonrpc_error(id, kInvalidRequest, "Invalid Request"));
    if (method == "ping") return reply(jsonrpc_result(id, Value::object()));
    if (method == "initialize") return reply(jsonrpc_result(id, initialize_result(version)));
    if (method == "tools/list") return reply(jsonrpc_result(id, tools_list_result()));
    if (method != "tools/call") return reply(jsonrpc_error(id, kMethodNotFound, "Method not found: " + method));

    const std::string name = tool_name_of(params);
    Value* arguments = &missing_arguments;
    if (params.is_object())
        if (auto a = params.find("arguments"); a != params.end()) arguments = &*a;
    const ToolRow* tool = find_tool(name);
    if (!tool) return reply(jsonrpc_error(id, kInvalidParams, "Unknown tool: " + name));
    // A row with a `call` function is answered here; a row without one falls through to become an
    // ask.
    if (tool->call) return reply(tool->call(host, id, *arguments));
    auto token = progress_token(params);
    // The id is copied but the arguments are moved out of `req`, so `params` must not be read for
    // them afterwards.
    return {std::nullopt, AskCall{id, std::move(*arguments), std::move(token)}};
}

}  // namespace tallyhand::app::mcp
