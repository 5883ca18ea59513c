/*
 * Checks the MCP side of asking the person something, from the tool listing through argument
 * parsing and tool calls to the JSON-RPC replies, and then the header checks of the HTTP endpoint.
 * Parsing and envelope tests call the functions directly, while tests of update, cancel and notify
 * run against a RecordingAskHost and compare both the reply and what reached the host. Many
 * replies are compared as whole compact JSON strings, so a change in member order or wording fails
 * them as surely as a change in value.
 */
#include "app/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/mcp/endpoint.hpp"
#include "tests/app/mcp_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::mcp;
using json::Value;

namespace {

Value parse(std::string_view text) { return json::parse(text).value(); }

// Returns a value, so it cannot use ASSERT, which needs a void function. A refused parse is
// reported with its arguments and yields an empty request.
AskRequest ask_ok(std::string_view args) {
    auto r = parse_ask_arguments(7, parse(args));
    EXPECT_TRUE(r.ok()) << args;
    return r.ok() ? *r : AskRequest{};
}

}  // namespace

TEST(McpTools, ListingNamesFourToolsWithSortedMembers) {
    const Value list = tools_list_result();
    ASSERT_EQ(list["tools"].size(), 4u);
    std::vector<std::string> names;
    for (const auto& t : list["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"ask_user", "update_ask", "cancel_ask", "notify_user"}));
    // No member is required here because either `question` or `questions` will do; the schema
    // leaves that choice to parse_ask_arguments, which refuses a call with neither.
    EXPECT_FALSE(list["tools"][0]["inputSchema"].contains("required"));
    EXPECT_EQ(list["tools"][1]["inputSchema"]["required"], Value::array({"ask_id"}));
    EXPECT_EQ(list["tools"][3]["inputSchema"]["required"], Value::array({"message"}));
    // Compared as text, which pins the sorted order of the members (description, maximum, type) as
    // well as their values.
    const std::string text = json::compact(list["tools"][0]["inputSchema"]["properties"]["timeout_seconds"]);
    EXPECT_EQ(text,
              R"({"description":"Seconds to wait before giving up (max 3600). Omit or pass 0 to wait indefinitely )"
              R"((persistent).","maximum":3600,"type":"number"})");
    const std::string block = json::compact(list["tools"][0]["inputSchema"]["properties"]["questions"]["items"]);
    EXPECT_NE(block.find(R"("required":["question"],"type":"object"})"), std::string::npos) << block;
    // The listing is itself JSON, so the quotes around cancelled appear in it with a backslash,
    // and the search string has to contain those backslashes.
    EXPECT_NE(json::compact(list).find("kind:\\\"cancelled\\\""), std::string::npos);
}

// Every tool the listing names is answered by that tool on `tools/call`, as
// the person's agent would call it; a listed tool with no way to call it
// would answer "Unknown tool".
TEST(McpTools, EveryListedToolIsCalledByItsName) {
    test::RecordingAskHost host;
    AskRequest open;
    open.question = "Ship it?";
    const AskTicket ticket = host.ask(open);  // to update, then cancel
    // Arguments each tool takes with success; a tool listed without them here fails.
    const std::map<std::string, Value> arguments{
        {"ask_user", Value{{"question", "Ship it today?"}}},
        {"update_ask", Value{{"ask_id", ticket.id}, {"question", "Ship it now?"}}},
        {"cancel_ask", Value{{"ask_id", ticket.id}}},
        {"notify_user", Value{{"message", "Done."}}},
    };
    const Value list = tools_list_result();
    ASSERT_EQ(list["tools"].size(), tool_rows().size());
    // The listing's order matters: update_ask comes before cancel_ask, so the ask opened above is
    // still open when it is updated. The other way round, the update would come back with isError
    // true.
    for (const auto& tool : list["tools"]) {
        const std::string name = tool["name"];
        SCOPED_TRACE(name);
        const auto args = arguments.find(name);
        ASSERT_NE(args, arguments.end()) << "listed, but this test does not know how to call it";
        const Value call{{"id", 1},
                         {"jsonrpc", "2.0"},
                         {"method", "tools/call"},
                         {"params", Value{{"arguments", args->second}, {"name", name}}}};
        const PostOutcome out = dispatch_mcp_post(host, json::compact(call), "0.1.0");
        // ask_user has no reply yet, since the answer comes later. The outcome carries the parsed
        // call instead, and its arguments must arrive unchanged.
        if (out.ask) {
            EXPECT_EQ(name, "ask_user") << "only the question waits for the person";
            EXPECT_EQ(out.ask->arguments, args->second);
            continue;
        }
        ASSERT_TRUE(out.reply);
        const Value answer = json::parse(out.reply->body).value();
        EXPECT_EQ(answer["result"]["isError"], false) << out.reply->body;
    }
    // Shows that the cancel went through to the host, once and with the right id, and did not
    // merely produce a successful reply.
    EXPECT_EQ(host.cancelled(), std::vector<std::string>{ticket.id});
}

TEST(McpTools, AskArgumentsFromBlocks) {
    // Ten usable blocks, a blank one among them: the first eight usable ones count.
    Value blocks = Value::array();
    // Blanks around U+202E, a text direction control. With the control removed nothing is left, so
    // the block is skipped and does not use up one of the eight places.
    blocks.push_back(Value{{"question", "  \u202E "}});
    for (int i = 0; i < 10; ++i) blocks.push_back(Value{{"question", "Q" + std::to_string(i)}});
    Value args{{"question", "ignored"}, {"options", Value::array({"top"})}, {"questions", blocks}};
    auto r = parse_ask_arguments(1, args);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->questions->size(), 8u);
    EXPECT_EQ(r->questions->front().question, "Q0");
    EXPECT_EQ(r->questions->back().question, "Q7");
    // The request's own question mirrors the first usable block, so the top-level "ignored" gives
    // way once `questions` has something usable.
    EXPECT_EQ(r->question, "Q0");
    EXPECT_EQ(r->options, std::nullopt);  // the first block has none; top-level options are not read

    // Seventeen entries: the empty string and the number are dropped, which leaves "a", the long
    // one and x0 to x12, fifteen in all. The limit of twelve then keeps x0 to x9, so the last
    // option is x9.
    Value options = Value::array({" a ", "", 5, std::string(150, 'o')});
    for (int i = 0; i < 13; ++i) options.push_back("x" + std::to_string(i));
    auto b = ask_ok(json::compact(Value{{"questions", Value::array({Value{
                                                          {"question", std::string(500, 'q')},
                                                          {"header", std::string(61, 'h')},
                                                          {"multiSelect", "yes"},
                                                          {"options", options},
                                                      }})}}));
    const auto& block = b.questions->front();
    // Cut texts end in an ellipsis that counts towards the limit: 199 + 1 makes 200 for a
    // question, 59 + 1 makes 60 for a header and 99 + 1 makes 100 for an option.
    EXPECT_EQ(block.question, std::string(199, 'q') + "…");
    EXPECT_EQ(block.header, std::string(59, 'h') + "…");
    // Only a JSON boolean could switch this on; the string "yes" does not.
    EXPECT_FALSE(block.multi_select);
    ASSERT_EQ(block.options.size(), 12u);
    EXPECT_EQ(block.options[0], "a");
    EXPECT_EQ(block.options[1], std::string(99, 'o') + "…");
    EXPECT_EQ(block.options[11], "x9");
    EXPECT_EQ(b.options, block.options);
    EXPECT_EQ(ask_ok(R"({"questions":[{"question":"Q","header":"  "}]})").questions->front().header, std::nullopt);
}

TEST(McpTools, AskArgumentsSingleForm) {
    // The single form is cleaned less strictly than a block: text is not shortened, and options
    // keep their blanks and empty entries. Direction controls and entries that are not strings are
    // still removed.
    auto a = ask_ok(json::compact(Value{{"question", " " + std::string(500, 'q') + " "},
                                        {"options", Value::array({" a ", "", 3, "b\u202E"})},
                                        {"detail", "  why \u2066 "},
                                        {"context", " /src/app\u202E "}}));
    EXPECT_EQ(a.question, std::string(500, 'q'));  // not cut
    EXPECT_EQ(a.options, (std::vector<std::string>{" a ", "", "b"}));
    // The trailing blank shows the order of the steps: trimming gives "why" plus a blank plus
    // U+2066, and only then is the control removed. Doing it the other way round would give "why".
    EXPECT_EQ(a.detail, "why ");
    // Context is not trimmed at all, it only loses its controls. Below, an empty context stays an
    // empty string, whereas a blank detail counts as absent.
    EXPECT_EQ(a.context, " /src/app ");
    EXPECT_EQ(ask_ok(R"({"question":"Q","detail":"  ","context":""})").detail, std::nullopt);
    EXPECT_EQ(ask_ok(R"({"question":"Q","context":""})").context, "");

    // Each of these has no usable question: missing, blank, of the wrong type, or arguments that
    // are not an object. In the last one `questions` is not empty, but holds only a blank block
    // and a number.
    for (const char* bad : {R"({})", R"({"question":"  "})", R"({"question":5})", R"([1])", "null",
                            R"({"question":" ","questions":[{"question":" "},3]})"}) {
        // The id is a string here and must come back in the error as the same string, since
        // JSON-RPC clients match replies by id.
        auto r = parse_ask_arguments("id-1", parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(json::compact(r.error()),
                  R"({"error":{"code":-32602,"message":"ask_user requires a non-empty `question` (or a non-empty )"
                  R"x(`questions` array)"},"id":"id-1","jsonrpc":"2.0"})x");
    }
}

TEST(McpTools, TimeoutSecondsClampAndTruncate) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> seconds;
    };
    // Fractions are dropped before the test for zero, so 0.9 becomes 0 and means no timeout, while
    // 1.9 becomes 1. Anything above 3600 is held to 3600, including 1e30 and an integer one digit
    // too long for 64 bits. Values that are not numbers count as no timeout.
    for (const Case& c :
         {Case{"0", std::nullopt}, Case{"-1", std::nullopt}, Case{"0.9", std::nullopt}, Case{"null", std::nullopt},
          Case{"\"60\"", std::nullopt}, Case{"true", std::nullopt}, Case{"-2.5", std::nullopt}, Case{"1.9", 1},
          Case{"60", 60}, Case{"3600", 3600}, Case{"5000", 3600}, Case{"1e30", 3600},
          Case{"18446744073709551615", 3600}, Case{"99999999999999999999", 3600}}) {
        // Spliced in as raw text so that the parser meets each number exactly as written, even one
        // that no C++ integer literal could hold.
        auto r = ask_ok(std::string(R"({"question":"Q","timeout_seconds":)") + c.value + "}");
        EXPECT_EQ(r.timeout_seconds, c.seconds) << c.value;
    }
}

TEST(McpTools, UpdateCancelNotifyCalls) {
    test::RecordingAskHost host;
    auto ticket = host.ask(AskRequest{});

    // Blank arguments are turned away as JSON-RPC errors before the host is called, which is why
    // updates().at(0) further down is the later, valid update.
    Value missing = update_ask_call(host, 3, parse(R"({"ask_id":"  "})"));
    EXPECT_EQ(missing["error"]["message"], "update_ask requires a non-empty `ask_id`");
    EXPECT_EQ(cancel_ask_call(host, 3, Value())["error"]["message"], "cancel_ask requires a non-empty `ask_id`");
    EXPECT_EQ(notify_user_call(host, 3, parse(R"({"message":" \t"})"))["error"]["code"], -32602);

    // The id has blanks around it and still finds the ask, so it is trimmed before the lookup.
    Value up = update_ask_call(host, 4,
                               parse(R"({"ask_id":" )" + ticket.id + R"( ","question":" ","options":[],"detail":""})"));
    EXPECT_EQ(json::compact(up),
              R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Ask updated.","type":"text"}],"isError":false,)"
              R"("structuredContent":{"ask_id":")" +
                  ticket.id + R"(","updated":true}}})");
    auto u = host.updates().at(0);
    EXPECT_EQ(u.id, ticket.id);
    // A blank question means the question was not given, while the empty options and empty detail
    // reach the host as given values.
    EXPECT_EQ(u.question, std::nullopt);
    EXPECT_EQ(u.options, std::vector<std::string>{});
    EXPECT_EQ(u.detail, "");

    EXPECT_EQ(cancel_ask_call(host, 5, Value{{"ask_id", ticket.id}})["result"]["structuredContent"]["cancelled"], true);
    // The first cancel removed the sender from the host, so this one finds nothing. That is a
    // normal result with isError true, not a JSON-RPC error.
    Value again = cancel_ask_call(host, 6, Value{{"ask_id", ticket.id}});
    EXPECT_EQ(again["result"]["isError"], true);
    EXPECT_EQ(again["result"]["content"][0]["text"],
              "No pending ask with id " + ticket.id +
                  " \u2014 it may have already been answered, dismissed, cancelled, or timed out.");
    EXPECT_EQ(update_ask_call(host, 7, Value{{"ask_id", ticket.id}})["result"]["content"][0]["text"],
              "No pending ask with id " + ticket.id +
                  " \u2014 it may have been answered, dismissed, cancelled, or timed out.");

    Value n = notify_user_call(host, 8, parse(R"({"message":" Build \u202Edone ","context":" /a\u2069"})"));
    // Number 0 in the id confirms that the blank message above never reached the host, as it would
    // have taken that number.
    EXPECT_EQ(n["result"]["structuredContent"], (Value{{"delivered", true}, {"id", "ntf-1-0"}}));
    EXPECT_EQ(host.notices().at(0), (std::pair<std::string, std::optional<std::string>>{"Build done", " /a"}));
}

TEST(McpTools, NotifyUserSaysDeliveredOnlyWhenThePersonSawIt) {
    struct Case {
        NoticeFate fate;
        bool delivered;
        const char* text;
    };
    // Shown and InView count as delivered. Unconfirmed does not, because the desktop has accepted
    // the notification without saying that it appeared.
    const Case cases[] = {
        {NoticeFate::Shown, true, "Notification delivered."},
        {NoticeFate::InView, true, "Notification delivered."},
        {NoticeFate::Off, false,
         "Notification not shown: the person has turned off \"Notify when a session needs you\" in Tallyhand's "
         "settings."},
        {NoticeFate::Throttled, false,
         "Notification not shown: a notification for this session was shown less than 10 seconds ago."},
        {NoticeFate::Failed, false, "Notification not shown: the desktop could not show a notification."},
        {NoticeFate::Unconfirmed, false,
         "Notification handed to the desktop, which has not yet confirmed that it was shown."},
    };
    test::RecordingAskHost host;
    for (const Case& c : cases) {
        host.notice_fate = c.fate;
        Value n = notify_user_call(host, 1, parse(R"({"message":"Done"})"));
        // A notification that was not shown is still a successful call; the agent learns the
        // outcome from `delivered` and the text.
        EXPECT_EQ(n["result"]["isError"], false) << c.text;
        EXPECT_EQ(n["result"]["structuredContent"]["delivered"], c.delivered) << c.text;
        EXPECT_EQ(n["result"]["content"][0]["text"], c.text);
    }
}

TEST(McpTools, AnswerResultsAndEnvelopes) {
    // The answer is JSON kept as a string. In structuredContent its quotes are escaped once; in
    // the text item the whole object is encoded again, so they are escaped twice.
    EXPECT_EQ(json::compact(answer_to_tool_result("ask-1-0", AskAnswer{"{\"answers\":[]}", AnswerKind::form})),
              R"({"content":[{"text":"{\"answer\":\"{\\\"answers\\\":[]}\",\"ask_id\":\"ask-1-0\",\"kind\":\"form\"}",)"
              R"("type":"text"}],"isError":false,"structuredContent":{"answer":"{\"answers\":[]}","ask_id":"ask-1-0",)"
              R"("kind":"form"}})");
    EXPECT_EQ(json::compact(tool_text_result(kOrphanedText)),
              R"({"content":[{"text":"The ask was orphaned: Tallyhand was closed or restarted while the question was )"
              R"(pending.","type":"text"}],"isError":true})");
    // Text that cannot be parsed gives no id to echo, so JSON-RPC calls for null.
    EXPECT_EQ(json::compact(jsonrpc_error(nullptr, -32700, "Parse error")),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(json::compact(jsonrpc_result("x", initialize_result("0.1.170"))),
              R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
              R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tallyhand","version":"0.1.170"}}})");
    // A null token counts as none, but 0 is a real token and must not be taken for a missing one.
    EXPECT_EQ(progress_token(parse(R"({"_meta":{"progressToken":null}})")), std::nullopt);
    EXPECT_EQ(progress_token(parse(R"({"_meta":{"progressToken":0}})")), Value(0));
    EXPECT_EQ(progress_token(parse(R"({"_meta":[]})")), std::nullopt);
    EXPECT_EQ(tool_name_of(parse(R"({"name":5})")), "");
}

TEST(McpEndpoint, BearerCheck) {
    const std::string token(48, 'a');
    struct Case {
        std::optional<std::string> header;
        bool ok;
    };
    // The scheme must be followed by a space, after which more blanks, tabs included, are allowed.
    // Hence "Bearer", space, tab, token passes, while "bearer", tab, token fails. The near misses
    // are a token one character short, one of equal length with a different last character, and
    // one that is a character too long.
    const std::vector<Case> cases = {
        {"Bearer " + token, true},
        {"Bearer  " + token + " ", true},  // blanks around the token
        {"Bearer \t" + token, true},
        {std::nullopt, false},
        {"bearer " + token, true},  // the scheme name in any case
        {"BEARER " + token, true},
        {"bEaReR  " + token, true},
        {"bearer" + token, false},
        {"bearer\t" + token, false},
        {"bearers " + token, false},
        {"Bearer" + token, false},
        {"Basic " + token, false},
        {"Bearer " + token.substr(1), false},
        {"Bearer " + token.substr(0, 47) + "b", false},
        {"Bearer " + token + "a", false},
        {"Bearer \x80" + token, false},
        {"Bearer " + token + "\xC2\xA0", false},  // bytes above 0x7E anywhere
        {"Bearer ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Stays empty when there is no header, which keeps that case apart from a header that is
        // present but empty.
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(check_bearer(h, token), c.ok) << (c.header ? *c.header : "<none>");
    }
}

TEST(McpEndpoint, HostAndOriginRules) {
    EXPECT_TRUE(host_allowed("127.0.0.1:4100", 4100));
    EXPECT_TRUE(host_allowed("LOCALHOST:4100", 4100));
    for (const char* h : {"127.0.0.1", "127.0.0.1:4101", "evil.example:4100", "127.0.0.2:4100", "[::1]:4100",
                          "localhost.evil:4100", ":4100", "x127.0.0.1:4100"})
        EXPECT_FALSE(host_allowed(std::string_view(h), 4100)) << h;
    EXPECT_FALSE(host_allowed(std::nullopt, 4100));

    // A missing Origin is accepted, unlike a missing Host, because clients other than browsers
    // commonly send none.
    EXPECT_TRUE(origin_allowed(std::nullopt));
    for (const char* o :
         {"http://127.0.0.1:5173", "http://localhost", "https://LOCALHOST:8443", "http://[::1]:9", "http://127.1.2.3"})
        EXPECT_TRUE(origin_allowed(std::string_view(o))) << o;
    // The whole host has to match: text before an @ is user information, so that entry's host is
    // evil.example. 256 does not fit an IPv4 octet, and x is not a port number.
    for (const char* o : {"null", "http://evil.example", "http://127.0.0.1.evil.example", "file://", "http://",
                          "http://localhost@evil.example", "ws://localhost", "http://127.0.0.256", "http://[::2]",
                          "http://localhost:x"})
        EXPECT_FALSE(origin_allowed(std::string_view(o))) << o;
}
