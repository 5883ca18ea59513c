// Agent questions through the relay Claude Code starts and the program's
// local channel: what the relay answers alone when no program runs, a long
// wait kept alive by progress notifications, a session whose program
// restarts, and a call the client gives up on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/mcp/local_server.hpp"
#include "app/mcp/relay.hpp"
#include "app/mcp/tools.hpp"
#include "tests/app/mcp_support.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::mcp;
using namespace std::chrono_literals;
using json::Value;

namespace {

// What the relay wrote for Claude Code, one message a line.
struct RelayLines {
    std::mutex mutex;
    std::vector<Value> got;
    std::function<void(std::string)> sink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex);
            got.push_back(json::parse(line).value_or(Value("unreadable: " + line)));
        };
    }
    // The message with this id, once it came.
    std::optional<Value> reply(int id, std::chrono::milliseconds limit = test::kPatience) {
        std::optional<Value> found;
        test::eventually(
            [&] {
                std::lock_guard lock(mutex);
                for (const auto& v : got)
                    if (v.is_object() && v.contains("id") && v["id"] == id && !v.contains("method")) found = v;
                return found.has_value();
            },
            limit);
        return found;
    }
    std::size_t progress() {
        std::lock_guard lock(mutex);
        return std::count_if(got.begin(), got.end(),
                             [](const Value& v) { return v.value("method", "") == "notifications/progress"; });
    }
};

std::string relay_call(int id, const std::string& tool, const Value& arguments, std::optional<int> progress = {}) {
    Value params{{"name", tool}, {"arguments", arguments}};
    if (progress) params["_meta"] = Value{{"progressToken", *progress}};
    return json::compact(Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
}

std::string relayed_text(const Value& reply) {
    return reply["result"]["content"][0].value("text", "");
}

// A connection to a program the test plays: it records what the relay
// sends, and the test ends it, or breaks only its writing end (the program
// gone, its end not yet read).
struct PlayedProgram {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    bool ended = false;
    bool writes_fail = false;

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

class PlayedStream final : public platform::LocalStream {
public:
    explicit PlayedStream(std::shared_ptr<PlayedProgram> p) : p_(std::move(p)) {}
    Result<std::size_t> read(char*, std::size_t) override {
        std::unique_lock lock(p_->mutex);
        p_->changed.wait(lock, [&] { return p_->ended; });
        return std::size_t{0};
    }
    Result<void> write(std::string_view bytes) override {
        std::lock_guard lock(p_->mutex);
        if (p_->ended || p_->writes_fail) return err(std::string("gone"));
        p_->received.emplace_back(bytes);
        return {};
    }
    void shutdown() override { p_->end(); }

private:
    std::shared_ptr<PlayedProgram> p_;
};

// Connects to `program` once; after that nothing listens.
McpRelay::Connect connect_once(const std::shared_ptr<PlayedProgram>& program) {
    auto used = std::make_shared<bool>(false);
    return [program, used]() -> Result<std::unique_ptr<platform::LocalStream>, platform::LocalConnectError> {
        if (*used) return err(platform::LocalConnectError{platform::LocalConnectError::Kind::nobody, "nobody"});
        *used = true;
        return std::unique_ptr<platform::LocalStream>(new PlayedStream(program));
    };
}

std::unique_ptr<LocalMcpServer> serve_locally(const test::TempDir& dir, const std::shared_ptr<AskHost>& host,
                                      std::chrono::milliseconds keepalive = 30s) {
    auto s = LocalMcpServer::start({dir.path(), host, keepalive, "0.1.170"});
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
}

}  // namespace

// No program on the data folder: the relay still lists the tools, so a
// session started now can ask once one runs, and answers every call at once
// with a result that sends the agent to the terminal.
TEST(McpRelay, AnswersAloneWhenNoProgramRuns) {
    test::TempDir dir;
    RelayLines out;
    McpRelay relay(dir.path(), "0.1.170", out.sink());
    relay.from_client(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    relay.from_client(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    relay.from_client(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    relay.from_client(relay_call(3, "ask_user", Value{{"question", "Ship it?"}}));
    relay.from_client(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
    relay.from_client("{ not json");

    auto init = out.reply(1);
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["result"], initialize_result("0.1.170"));
    auto listed = out.reply(2);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["result"], tools_list_result());
    auto asked = out.reply(3);
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["result"].value("isError", false), true);
    EXPECT_EQ(relayed_text(*asked), not_running_sentence());
    auto other = out.reply(4);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["error"].value("code", 0), kMethodNotFound);
    std::lock_guard lock(out.mutex);
    EXPECT_EQ(out.got.size(), 5u) << "the notification is answered by nobody; the bad line with a parse error";
}

// A long wait through the relay: progress notifications keep it alive, and
// the person's answer is the call's result; other calls of the session go
// on meanwhile.
TEST(McpRelay, AWaitIsKeptAliveAndAnswered) {
    test::TempDir dir;
    auto host = std::make_shared<test::RecordingAskHost>();
    auto server = serve_locally(dir, host, 100ms);
    ASSERT_TRUE(server);
    RelayLines out;
    McpRelay relay(dir.path(), "0.1.170", out.sink());
    relay.from_client(relay_call(7, "ask_user", Value{{"question", "Deploy?"}, {"options", {"Yes", "No"}}}, 70));
    ASSERT_TRUE(test::eventually([&] { return host->listening("ask-1-0"); }));
    ASSERT_TRUE(test::eventually([&] { return out.progress() >= 3; })) << "no keep-alive came through";
    relay.from_client(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
    ASSERT_TRUE(out.reply(8));
    EXPECT_FALSE(out.reply(7, 0ms)) << "nobody answered yet";

    ASSERT_TRUE(host->answer("ask-1-0", AskAnswer{"Yes", AnswerKind::option}));
    auto answered = out.reply(7);
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["result"], answer_to_tool_result("ask-1-0", AskAnswer{"Yes", AnswerKind::option}));
    EXPECT_EQ(host->asked().at(0).question, "Deploy?");
}

// The program quits while a call waits and starts again: the waiting call
// is told the program stopped, and the same session's next question reaches
// the new run.
TEST(McpRelay, ASessionAsksThroughTheRunAfterARestart) {
    test::TempDir dir;
    RelayLines out;
    McpRelay relay(dir.path(), "0.1.170", out.sink());
    auto first_host = std::make_shared<test::RecordingAskHost>();
    auto first = serve_locally(dir, first_host);
    ASSERT_TRUE(first);
    relay.from_client(relay_call(1, "ask_user", Value{{"question", "Before?"}}));
    ASSERT_TRUE(test::eventually([&] { return first_host->listening("ask-1-0"); }));
    first.reset();
    auto lost = out.reply(1);
    ASSERT_TRUE(lost);
    EXPECT_EQ(relayed_text(*lost), stopped_sentence());
    EXPECT_EQ(first_host->cancelled(), std::vector<std::string>{"ask-1-0"}) << "the question was withdrawn";

    // Quit: answered alone.
    relay.from_client(relay_call(2, "ask_user", Value{{"question", "Meanwhile?"}}));
    auto alone = out.reply(2);
    ASSERT_TRUE(alone);
    EXPECT_EQ(relayed_text(*alone), not_running_sentence());

    auto second_host = std::make_shared<test::RecordingAskHost>();
    auto second = serve_locally(dir, second_host);
    ASSERT_TRUE(second);
    relay.from_client(relay_call(3, "ask_user", Value{{"question", "After?"}}));
    ASSERT_TRUE(test::eventually([&] { return second_host->listening("ask-1-0"); }));
    EXPECT_EQ(second_host->asked().at(0).question, "After?");
    ASSERT_TRUE(second_host->answer("ask-1-0", AskAnswer{"here", AnswerKind::text}));
    auto answered = out.reply(3);
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["result"], answer_to_tool_result("ask-1-0", AskAnswer{"here", AnswerKind::text}));
}

// The client gives up on a call (Esc in Claude Code), or Claude Code ends
// the session: the question leaves the program's screen either way.
TEST(McpRelay, AQuestionGoesWhenTheClientCancelsOrLeaves) {
    test::TempDir dir;
    auto host = std::make_shared<test::RecordingAskHost>();
    auto server = serve_locally(dir, host);
    ASSERT_TRUE(server);
    RelayLines out;
    auto relay = std::make_unique<McpRelay>(dir.path(), "0.1.170", out.sink());
    relay->from_client(relay_call(1, "ask_user", Value{{"question", "One?"}}));
    relay->from_client(relay_call(2, "ask_user", Value{{"question", "Two?"}}));
    ASSERT_TRUE(test::eventually([&] { return host->listening("ask-1-0") && host->listening("ask-1-1"); }));
    // The two calls travel side by side: either may reach the program first.
    const bool in_order = host->asked().at(0).question == "One?";
    const std::string one = in_order ? "ask-1-0" : "ask-1-1";
    const std::string two = in_order ? "ask-1-1" : "ask-1-0";
    relay->from_client(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
    ASSERT_TRUE(test::eventually([&] { return host->cancelled().size() == 1; }));
    EXPECT_EQ(host->cancelled(), std::vector<std::string>{one});
    EXPECT_TRUE(host->waiting(two));

    relay.reset();  // Claude Code closed the relay's input
    ASSERT_TRUE(test::eventually([&] { return host->cancelled().size() == 2; }));
    EXPECT_EQ(host->cancelled().back(), two);
    EXPECT_TRUE(test::eventually([&] { return server->connections() == 0; }));
}

// The program goes while a session's requests wait on it, the handshake's
// among them (a session that starts as the program quits): each is answered
// as it should be, the tool call with the program's end and the rest as
// with no program, so the session keeps its tools and asks the next run.
TEST(McpRelay, RequestsLeftWaitingWhenTheProgramGoesAreEachAnswered) {
    test::TempDir dir;
    auto program = std::make_shared<PlayedProgram>();
    RelayLines out;
    McpRelay relay(dir.path(), "0.1.170", out.sink(), connect_once(program));
    relay.from_client(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    relay.from_client(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    relay.from_client(relay_call(3, "ask_user", Value{{"question", "Ship it?"}}));
    ASSERT_EQ(program->count(), 3u);
    program->end();

    auto init = out.reply(1);
    ASSERT_TRUE(init);
    EXPECT_EQ((*init)["result"], initialize_result("0.1.170"));
    auto listed = out.reply(2);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["result"], tools_list_result());
    auto asked = out.reply(3);
    ASSERT_TRUE(asked);
    EXPECT_EQ(relayed_text(*asked), stopped_sentence());
}

// The program is gone, and the relay finds out by a write that fails
// before its reader has seen the end: the call that waited on that
// connection is answered then, not left waiting for a reader that no
// longer looks after it; the new message goes to whatever runs now.
TEST(McpRelay, AFailedWriteAnswersTheCallsThatWaitedOnTheConnection) {
    test::TempDir dir;
    auto program = std::make_shared<PlayedProgram>();
    RelayLines out;
    McpRelay relay(dir.path(), "0.1.170", out.sink(), connect_once(program));
    relay.from_client(relay_call(1, "ask_user", Value{{"question", "Waiting?"}}));
    {
        std::lock_guard lock(program->mutex);
        program->writes_fail = true;
    }
    relay.from_client(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");

    auto pinged = out.reply(2);
    ASSERT_TRUE(pinged);
    EXPECT_EQ((*pinged)["result"], Value::object());
    auto waited = out.reply(1, 0ms);  // answered before the ping, at once
    ASSERT_TRUE(waited) << "the waiting call was never answered";
    EXPECT_EQ(relayed_text(*waited), stopped_sentence());
    relay.finish();
    std::lock_guard lock(out.mutex);
    EXPECT_EQ(out.got.size(), 2u) << "each request answered once";
}
