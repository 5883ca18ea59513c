// A waiting `ask_user` call on both roads: the event stream with its
// keep-alive notifications, the plain reply, and what happens when the user,
// the deadline, another client or the caller's own connection ends the wait.
#include <gtest/gtest.h>

#include <thread>

#include "app/mcp/server.hpp"
#include "app/mcp/tools.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/app/mcp_support.hpp"
#include "tests/app/raw_http.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::mcp;
using namespace std::chrono_literals;
using json::Value;

namespace {

// Members are destroyed in reverse order, so the server, declared last, goes first, while the
// folder, the host and the random source it was started with still exist. Keep `server` at the end
// when adding members.
struct WaitRig {
    // The keep-alive interval decides what a test can see: 50 to 400 ms makes notifications flow,
    // while 30 s keeps them out of a test that ends much sooner.
    explicit WaitRig(std::chrono::milliseconds keepalive) {
        auto s = McpServer::start(McpServerOptions{dir.path(), host, &random, keepalive, 2, "0.1.170"});
        EXPECT_TRUE(s);
        server = std::move(*s);
    }
    // Wraps a JSON body in a complete HTTP request with the server's own port and token.
    // Content-Length counts the bytes of the body, so the connection can carry another request
    // afterwards.
    std::string post(const std::string& body) const {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
               "\r\nAuthorization: Bearer " + server->token() + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    // Waits until the host has seen `n` asks.
    std::string ask_id(std::size_t n) {
        // The outcome of the wait is dropped here, because the check on the next line reports a
        // host that never saw enough asks.
        test::eventually([&] { return host->asked().size() >= n; });
        EXPECT_GE(host->asked().size(), n);
        // Ids count from zero within one server: the first ask is "ask-1-0", and ask_id(2) gives
        // "ask-1-1".
        return "ask-1-" + std::to_string(n - 1);
    }

    test::TempDir dir;
    std::shared_ptr<test::RecordingAskHost> host = std::make_shared<test::RecordingAskHost>();
    platform::fake::FakeRandom random;
    std::unique_ptr<McpServer> server;
};

// Both `args` and `token` are pasted in as raw JSON. A string token must therefore bring its own
// quotes, as R"("tok-1")" does, while 17 or null goes in bare. With no token the `_meta` member is
// left out, and the call takes the plain road.
std::string ask_call(const std::string& args, std::optional<std::string> token, const std::string& id = "9") {
    std::string params = R"({"name":"ask_user","arguments":)" + args;
    if (token) params += R"(,"_meta":{"progressToken":)" + *token + "}";
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}}";
}

// Compared as exact text, so the order and the lower case of the header names count as well as
// their values.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\ntransfer-encoding: "
    "chunked\r\n\r\n";

// The next event of a chunked event stream, as JSON.
std::optional<Value> next_event(test::RawConn& c, std::chrono::milliseconds limit = 10s) {
    // An event ends with a blank line and its chunk with CR LF, so "\n\n\r\n" marks the end of
    // both. Whatever stands before the event, such as the chunk size or an unread response head,
    // is read along with it.
    auto chunk = c.read_until("\n\n\r\n", limit);
    if (!chunk) return std::nullopt;
    const auto at = chunk->find("data: ");
    if (at == std::string::npos) return std::nullopt;
    // Cuts the JSON out between "data: " (6 characters) and the 4 closing ones. For "a\r\ndata:
    // {}\n\n\r\n", `at` is 3 and the size 15, which leaves 15 - 3 - 6 - 4 = 2 characters: "{}".
    auto v = json::parse(std::string_view(*chunk).substr(at + 6, chunk->size() - at - 6 - 4));
    if (!v) return std::nullopt;
    return *v;
}

// The tool's result travels as JSON text inside the first content item of the reply, so it has to
// be parsed a second time.
Value result_text(const Value& envelope) {
    return json::parse(envelope["result"]["content"][0]["text"].get<std::string>()).value();
}

}  // namespace

TEST(McpWait, StreamSendsKeepAlivesThenTheAnswer) {
    WaitRig rig(60ms);
    test::RawConn c(rig.server->port());
    c.send(rig.post(ask_call(R"({"question":"Ship it?","context":"/src/app"})", R"("tok-1")")));
    // The head is read before anybody answers, which shows that the stream opens while the ask is
    // still waiting.
    EXPECT_EQ(c.read_until("\r\n\r\n"), kStreamHead);
    const std::string id = rig.ask_id(1);
    EXPECT_EQ(rig.host->asked()[0].question, "Ship it?");
    // Progress starts at 1 and rises by one per tick, and the token comes back as the string it
    // was sent as.
    for (int i = 1; i <= 3; ++i) {
        auto e = next_event(c);
        ASSERT_TRUE(e);
        EXPECT_EQ(json::compact(*e), R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)"
                                     R"("waiting for the human to answer","progress":)" +
                                         std::to_string(i) + R"(,"progressToken":"tok-1"}})");
    }
    ASSERT_TRUE(rig.host->answer(id, AskAnswer{"Yes", AnswerKind::option}));
    std::optional<Value> last;
    // Further ticks may slip in between the third one and the answer. Notifications carry no id,
    // which tells them apart from the reply. The loop also ends when no event arrives, and the
    // assertion after it then fails.
    while (auto e = next_event(c)) {
        if (!e->contains("id")) continue;  // a tick that came first
        last = e;
        break;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], 9);
    EXPECT_EQ(result_text(*last), (Value{{"answer", "Yes"}, {"ask_id", id}, {"kind", "option"}}));
    // The zero-length chunk ends the body, so the client knows that the stream is complete and not
    // cut off.
    EXPECT_EQ(c.read_until("0\r\n\r\n"), "0\r\n\r\n");
    // An answered ask must not be withdrawn as well when its stream closes.
    EXPECT_TRUE(rig.host->cancelled().empty());
}

TEST(McpWait, StreamWithRefusedArgumentsIsOneErrorEvent) {
    WaitRig rig(30s);
    test::RawConn c(rig.server->port());
    // A question of blanks counts as missing. The numeric token 17 still selects the stream, so
    // the refusal comes as an event after a 200 head and not as an HTTP error.
    c.send(rig.post(ask_call(R"({"question":"  "})", "17")));
    EXPECT_EQ(c.read_until("\r\n\r\n"), kStreamHead);
    auto e = next_event(c);
    ASSERT_TRUE(e);
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ((*e)["error"]["code"], -32602);
    EXPECT_EQ((*e)["id"], 9);
    EXPECT_EQ(c.read_until("0\r\n\r\n"), "0\r\n\r\n");
    // The arguments are checked before the host hears of the ask, so nothing is left there to
    // withdraw.
    EXPECT_TRUE(rig.host->asked().empty());
}

TEST(McpWait, StreamTimesOutWithoutNotificationsWhenTheTimeoutIsShorter) {
    WaitRig rig(30s);
    test::RawConn c(rig.server->port());
    const auto t0 = std::chrono::steady_clock::now();
    // Zero is a valid progress token and must not be taken for a missing one. The one-second
    // timeout ends long before the first 30 s tick.
    c.send(rig.post(ask_call(R"({"question":"Q","timeout_seconds":1})", "0")));
    auto e = next_event(c, 5s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->contains("result")) << json::compact(*e);  // the first event is the final one
    EXPECT_EQ(result_text(*e)["kind"], "timeout");
    EXPECT_EQ(result_text(*e)["answer"], "");
    // The lower bound leaves 100 ms of slack below the one-second timeout, and the upper one shows
    // that the wait did not run on towards the keep-alive interval.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

TEST(McpWait, CancelFromASecondClientEndsTheStream) {
    WaitRig rig(30s);
    test::RawConn c(rig.server->port());
    c.send(rig.post(ask_call(R"({"question":"Q"})", "1")));
    const std::string id = rig.ask_id(1);
    // The first connection is busy with its waiting call, so the cancel comes over a connection of
    // its own.
    test::RawConn other(rig.server->port());
    other.send(rig.post(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cancel_ask","arguments":{"ask_id":")" + id +
        R"("}}})"));
    auto cancelled = other.read_response();
    ASSERT_TRUE(cancelled);
    EXPECT_NE(cancelled->find("Ask cancelled."), std::string::npos);
    auto e = next_event(c);
    ASSERT_TRUE(e);
    // To the waiting caller a cancelled ask is an ordinary result with an empty answer, not an
    // error.
    EXPECT_EQ(result_text(*e), (Value{{"answer", ""}, {"ask_id", id}, {"kind", "cancelled"}}));
}

TEST(McpWait, ClientThatLeavesAStreamWithdrawsTheAskAtTheNextTick) {
    WaitRig rig(400ms);
    // Taken before the request goes out, so the measured time includes the whole first interval.
    const auto asked = std::chrono::steady_clock::now();
    {
        test::RawConn c(rig.server->port());
        c.send(rig.post(ask_call(R"({"question":"Q"})", "1")));
        (void)rig.ask_id(1);
    }
    // The first notification is due a tick after the ask: a busy machine can
    // only make the withdrawal later, never earlier.
    ASSERT_TRUE(test::eventually([&] { return !rig.host->cancelled().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms)
        << "withdrawn only when the next notification cannot go out";
    EXPECT_EQ(rig.host->cancelled(), std::vector<std::string>{"ask-1-0"});
}

TEST(McpWait, PlainRoadAnswersWithOneReply) {
    WaitRig rig(30s);
    test::RawConn c(rig.server->port());
    c.send(rig.post(ask_call(R"({"question":"Q"})", std::nullopt)));
    const std::string id = rig.ask_id(1);
    // The answer comes while the call waits, as the person's would.
    ASSERT_TRUE(test::eventually([&] { return rig.host->listening(id); }));
    ASSERT_TRUE(rig.host->answer(id, AskAnswer{"typed", AnswerKind::text}));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // The expected length is worked out from the body received: the total size less the head and
    // the 4 characters of the blank line.
    EXPECT_EQ(r->substr(0, r->find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                  std::to_string(r->size() - r->find("\r\n\r\n") - 4) + "\r\n\r\n");
    auto v = json::parse(r->substr(r->find("\r\n\r\n") + 4)).value();
    EXPECT_EQ(result_text(v), (Value{{"answer", "typed"}, {"ask_id", id}, {"kind", "text"}}));

    // A null progress token takes this road too; the connection stays usable.
    c.send(rig.post(ask_call(R"({"question":"Q","timeout_seconds":1})", "null")));
    auto t = c.read_response(5s);
    ASSERT_TRUE(t);
    EXPECT_EQ(result_text(json::parse(t->substr(t->find("\r\n\r\n") + 4)).value())["kind"], "timeout");
}

TEST(McpWait, PlainRoadWithdrawsTheAskWhenTheClientLeaves) {
    WaitRig rig(30s);
    {
        // Without a token there is no notification whose sending could fail, so the server has to
        // notice the closed connection by itself.
        test::RawConn c(rig.server->port());
        c.send(rig.post(ask_call(R"({"question":"Q"})", std::nullopt)));
        (void)rig.ask_id(1);
    }
    test::eventually([&] { return !rig.host->cancelled().empty(); });
    EXPECT_EQ(rig.host->cancelled(), std::vector<std::string>{"ask-1-0"});
    // The connection must be given up too, not just the ask, or departed clients would keep
    // counting.
    test::eventually([&] { return rig.server->connections() == 0; });
    EXPECT_EQ(rig.server->connections(), 0u);
}

TEST(McpWait, AskLetGoBeforeItsDeadlineIsOrphanedButAtItsDeadlineTimesOut) {
    WaitRig rig(30s);
    {
        test::RawConn c(rig.server->port());
        c.send(rig.post(ask_call(R"({"question":"Q","timeout_seconds":30})", std::nullopt)));
        const std::string id = rig.ask_id(1);
        // Nearly 30 s remain at this point, so the ask ended for another reason than time. The
        // caller gets a tool result marked as an error.
        rig.host->drop(id);  // the application went away from it
        auto r = c.read_response();
        ASSERT_TRUE(r);
        auto v = json::parse(r->substr(r->find("\r\n\r\n") + 4)).value();
        EXPECT_EQ(v["result"]["isError"], true);
        EXPECT_EQ(v["result"]["content"][0]["text"], kOrphanedText);
    }
    {
        // The application's own expiry lets the ask go a moment after its
        // deadline; the waiting call must still say it timed out.
        test::RawConn c(rig.server->port());
        c.send(rig.post(ask_call(R"({"question":"Q","timeout_seconds":1})", "5")));
        // The same host has already counted the ask of the first block, so this one is the second.
        const std::string id = rig.ask_id(2);
        const std::uint64_t deadline = rig.host->deadline_of(id);
        while (unix_now_ms() < deadline) std::this_thread::sleep_for(1ms);
        rig.host->drop(id);
        std::optional<Value> e;
        // Skips the ticks until the reply comes, and stops with an empty `e` if the stream ends
        // without one.
        while ((e = next_event(c)) && !e->contains("result")) {
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(result_text(*e)["kind"], "timeout");
    }
}

TEST(McpWait, ManyStreamsWaitSideBySide) {
    // At 50 ms the forty streams keep sending notifications while the ping and the answers are
    // handled.
    WaitRig rig(50ms);
    std::vector<std::unique_ptr<test::RawConn>> conns;
    for (int i = 0; i < 40; ++i) {
        conns.push_back(std::make_unique<test::RawConn>(rig.server->port()));
        conns.back()->send(rig.post(ask_call(R"({"question":"Q)" + std::to_string(i) + R"("})", std::to_string(i))));
    }
    (void)rig.ask_id(40);
    // A ping on another connection is answered while they wait.
    test::RawConn ping(rig.server->port());
    ping.send(rig.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    auto pong = ping.read_response();
    ASSERT_TRUE(pong);
    EXPECT_NE(pong->find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos);
    // The asks may reach the host in another order than they were sent, so ask i need not belong
    // to connection i. They share one answer, which makes the order unimportant.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(rig.host->answer("ask-1-" + std::to_string(i), AskAnswer{"ok", AnswerKind::option}));
    for (auto& c : conns) {
        std::optional<Value> e;
        while ((e = next_event(*c)) && !e->contains("result")) {
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(result_text(*e)["answer"], "ok");
    }
}
