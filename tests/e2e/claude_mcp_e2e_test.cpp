// The MCP server of the real program against the real Claude Code: the user
// turns `mcpEnabled` on through the settings and the program registers its
// server with `claude mcp add` in a private Claude Code folder (or a test
// registers it the same way, to try a wrong token), and the stand-in model API
// makes Claude Code call the server's `ask_user` tool. The question shows in
// the state the program's windows read and is answered over the popup's page
// connection, and the stand-in model must receive the answer as the tool's
// result.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/asks/prompts.hpp"
#include "app/mcp/server.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"

using namespace tallyhand;
using core::sh_quote;
using test::slurp;
namespace fs = std::filesystem;

namespace {

// A private folder for one test, removed afterwards.
struct Scratch {
    explicit Scratch(const std::string& name)
        : root(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        for (const auto& d : {data(), claude(), home(), project()}) fs::create_directories(d);
        fs::permissions(data(), fs::perms::owner_all);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return root / "data"; }
    fs::path claude() const { return root / "claude"; }
    fs::path home() const { return root / "home"; }
    fs::path project() const { return root / "project"; }
    fs::path root;
};

// The real program with its own data folder; `env` adds more variables.
struct Program : test::ProgramRun {
    Program(const Scratch& s, std::chrono::milliseconds keepalive, const test::ProgramEnv& env = {})
        : ProgramRun(s.root / "tallyhand.out", program_env(s, keepalive, env)), data(s.data()) {
        // The server saves its port and token once it listens; a debug build
        // under the sanitizers on a busy machine takes a while to get there.
        if (pid() > 0)
            test::eventually([&] { return (config = app::mcp::load_mcp_config(test::real_disk, data)).has_value(); },
                             std::chrono::seconds(120));
    }
    static test::ProgramEnv program_env(const Scratch& s, std::chrono::milliseconds keepalive,
                                        const test::ProgramEnv& more) {
        auto env = more;
        const auto base = test::program_env(s.root, s.data());
        env.insert(env.end(), base.begin(), base.end());
        env.emplace_back("TALLYHAND_MCP_KEEPALIVE_MS", std::to_string(keepalive.count()));
        return env;
    }
    std::string log() const { return test::program_log(data); }
    bool logged(const std::string& text) const { return test::program_logged(data, text); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(config->port) + "/mcp"; }
    // The row `claude mcp list` shows for the program's own entry: the relay
    // on this data folder.
    std::string relay_row() const { return "tallyhand: " + std::string(TALLYHAND_EXE) + " --mcp-relay " + data.string(); }

    fs::path data;
    std::optional<app::mcp::McpConfig> config;
};

// Claude Code in the test's private folders; only 127.0.0.1 is reachable.
// MCP tools are offered to the model directly (no deferred tool search), and
// the ask tool is allowed in the private settings, as a user would allow it.
std::string claude_command(const Scratch& s, int api_port, const std::string& extra_env, const std::string& args,
                           const fs::path& out, int limit_seconds = 300) {
    return "cd " + sh_quote(s.project().string()) +
           " && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + sh_quote(s.home().string()) +
           " CLAUDE_CONFIG_DIR=" + sh_quote(s.claude().string()) +
           " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api_port) +
           " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
           " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9"
           " NO_PROXY=127.0.0.1,localhost ENABLE_TOOL_SEARCH=false " +
           extra_env + " timeout " + std::to_string(limit_seconds) + " " +
           sh_quote((test::kE2eDir / "node_modules" / ".bin" / "claude").string()) + " " +
           args + " < /dev/null > " + sh_quote(out.string()) + " 2>&1";
}

// `claude mcp add` with the transport, address and header the program's own
// registration gives Claude Code (which hands them over on standard input).
bool register_server(const Scratch& s, const std::string& url, const std::string& token) {
    std::ofstream(s.claude() / "settings.json") << R"({"permissions":{"allow":["mcp__tallyhand__ask_user"]}})";
    const std::string args = "mcp add --transport http --scope user tallyhand " + sh_quote(url) + " --header " +
                             sh_quote("Authorization: Bearer " + token);
    return std::system(claude_command(s, 9, "", args, s.root / "mcp-add.out").c_str()) == 0;
}

// What the program needs to run `claude` as the user would have it: the
// pinned copy first on PATH, the test's Claude Code folder and home, and no
// way out but to 127.0.0.1.
test::ProgramEnv claude_reaching_env(const Scratch& s) {
    return {{"PATH", (test::kE2eDir / "node_modules" / ".bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"HOME", s.home().string()},
            {"CLAUDE_CONFIG_DIR", s.claude().string()},
            {"TALLYHAND_CLAUDE_DIR", s.claude().string()},
            {"DISABLE_AUTOUPDATER", "1"},
            {"DISABLE_TELEMETRY", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"NO_PROXY", "127.0.0.1,localhost"}};
}

// The processes whose arguments or environment hold `secret`, as lines.
std::vector<std::string> processes_showing(const std::string& secret) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* what : {"cmdline", "environ"})
            if (slurp(it->path() / what).find(secret) != std::string::npos)
                found.push_back(std::string(what) + " of " + pid + ": " + slurp(it->path() / "cmdline"));
    }
    return found;
}

// Claude Code checks the servers of a folder the person trusts; `claude mcp
// list` runs in the project folder.
void trust_project(const Scratch& s) {
    const fs::path file = s.claude() / ".claude.json";
    auto doc = json::parse(slurp(file)).value_or(json::Value::object());
    doc["projects"][s.project().string()]["hasTrustDialogAccepted"] = true;
    test::write_file(file, doc.dump());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Turns `mcpEnabled` on over the popup's page connection, as the settings
// pane does; the program registers its relay with Claude Code, over an
// entry an earlier version left at another address with another token. True
// once `claude mcp list` shows it connected (its output in `listed`) and no
// process showed the server's token in its arguments or environment
// meanwhile.
bool enable_through_settings(const Scratch& s, const Program& program, std::string& listed) {
    const std::string stale = "http://127.0.0.1:9/mcp";
    if (!register_server(s, stale, "0123456789abcdef")) {
        listed = slurp(s.root / "mcp-add.out");
        return false;
    }
    auto popup = program.popup();
    if (!popup) return false;
    auto on = popup->invoke("set_setting", {{"key", "mcpEnabled"}, {"value", true}});
    if (!on.value("ok", false)) {
        listed = on.dump();
        return false;
    }
    // The registration runs on the program's own thread for `claude` runs.
    std::vector<std::string> leaks;
    if (!test::eventually(
            [&] {
                for (auto& leak : processes_showing(program.config->token)) leaks.push_back(std::move(leak));
                const std::string config = slurp(s.claude() / ".claude.json");
                return config.find("--mcp-relay") != std::string::npos && config.find(stale) == std::string::npos;
            },
            std::chrono::seconds(90)))
        return false;
    if (!leaks.empty()) {
        for (const auto& leak : leaks) listed += "the token shown by a process: " + leak + "\n";
        return false;
    }
    if (slurp(s.claude() / ".claude.json").find(program.config->token) != std::string::npos) {
        listed = "the server's token is in Claude Code's configuration";
        return false;
    }
    trust_project(s);
    const fs::path out = s.root / "mcp-list.out";
    std::system(claude_command(s, 9, "", "mcp list", out).c_str());
    listed = slurp(out);
    return listed.find(program.relay_row() + " - ✔ Connected") != std::string::npos;
}

// The one ask the program has persisted, once it has.
std::optional<json::Value> pending_ask_file(const fs::path& data) {
    std::error_code ec;
    for (fs::directory_iterator it(data / "asks", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        if (auto v = json::parse(slurp(it->path()))) return *v;
    }
    return std::nullopt;
}

bool no_ask_files(const fs::path& data) {
    std::error_code ec;
    return !fs::exists(data / "asks", ec) || fs::is_empty(data / "asks", ec);
}

std::string tool_result_line(const test::ModelApi& api) {
    static const std::regex line("TOOL_RESULT (\\{[^\\n]*\\})");
    std::smatch m;
    const std::string log = slurp(api.log);
    return std::regex_search(log, m, line) ? m[1].str() : std::string();
}

// `claude -p` asking the stand-in model to call `ask_user` with `input`,
// until the program has persisted the question. Claude Code sends its first
// model request without waiting for its MCP servers; on a busy machine the
// server may not be connected by then, the tool is not offered and the run
// ends without a question. Such a run is started again (at most three runs).
struct ClaudeAsk {
    std::future<int> run;
    std::optional<json::Value> ask;
};
ClaudeAsk claude_asks(const Scratch& s, const test::ModelApi& api, const std::string& extra_env,
                      const json::Value& input, const fs::path& out, int limit_seconds = 300) {
    ClaudeAsk r;
    for (int attempt = 0; attempt < 3 && !r.ask; ++attempt) {
        r.run = std::async(std::launch::async, [&s, &api, extra_env, input, out, limit_seconds] {
            return std::system(
                claude_command(s, api.port, extra_env,
                               "-p " + sh_quote("PLEASE_CALL: mcp__tallyhand__ask_user " + json::compact(input)), out,
                               limit_seconds)
                    .c_str());
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < end && !(r.ask = pending_ask_file(s.data()))) {
            if (r.run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) continue;
            r.ask = pending_ask_file(s.data());
            if (!r.ask && slurp(api.log).find("mcp__tallyhand__ask_user") == std::string::npos) break;  // not offered
            if (!r.ask) return r;  // offered and still no question: a failure to report
        }
        if (!r.ask && r.run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return r;  // timed out
    }
    return r;
}

}  // namespace

TEST(ClaudeCodeMcp, ListShowsTheServerConnectedOnlyWithItsToken) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    struct Case {
        const char* name;
        bool right_token;
        std::string shown;
    } cases[] = {{"the token from mcp.json", true, "✔ Connected"},
                 {"a token one digit off", false,
                  "✘ Failed to connect — Server rejected the configured Authorization header (HTTP 401)"}};
    Scratch s("claude_mcp_list");
    Program program(s, std::chrono::milliseconds(30'000));
    ASSERT_TRUE(program.config) << program.log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string token = program.config->token;
        if (!c.right_token) token.back() = token.back() == '0' ? '1' : '0';
        ASSERT_TRUE(register_server(s, program.url(), token)) << slurp(s.root / "mcp-add.out");
        const fs::path out = s.root / "mcp-list.out";
        ASSERT_EQ(std::system(claude_command(s, 9, "", "mcp list", out).c_str()), 0) << slurp(out);
        const std::string listed = slurp(out);
        const std::string row = "tallyhand: " + program.url() + " (HTTP) - ";
        ASSERT_NE(listed.find(row), std::string::npos) << listed;
        EXPECT_NE(listed.find(row + c.shown), std::string::npos) << listed;
        ASSERT_EQ(std::system(claude_command(s, 9, "", "mcp remove --scope user tallyhand", s.root / "rm.out").c_str()),
                  0)
            << slurp(s.root / "rm.out");
    }
    // The refused probe never became a question.
    EXPECT_TRUE(no_ask_files(s.data()));
}

// The user turns the MCP server on in the settings; the program registers it
// with Claude Code. The model asks through the tool; the question reaches the
// program with its options and folder; the answer the user gives reaches the
// model.
TEST(ClaudeCodeMcp, AskUserAnsweredInTheProgramReachesTheModel) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    Scratch s("claude_mcp_ask");
    Program program(s, std::chrono::milliseconds(1'000), claude_reaching_env(s));
    ASSERT_TRUE(program.config) << program.log();
    std::string listed;
    ASSERT_TRUE(enable_through_settings(s, program, listed))
        << listed << slurp(s.claude() / ".claude.json") << program.log();
    EXPECT_TRUE(program.logged("registered MCP with claude CLI")) << program.log();
    test::ModelApi api(s.root);
    ASSERT_GT(api.port, 0) << slurp(api.log);

    const json::Value input{{"question", "Ship the release?"},
                            {"options", json::Value::array({"Ship it", "Wait"})},
                            {"detail", "The changelog is written."},
                            {"context", s.project().string()}};
    const fs::path out = s.root / "claude.out";
    auto [claude, ask] = claude_asks(s, api, "", input, out);
    ASSERT_TRUE(ask.has_value()) << slurp(out) << slurp(api.log) << program.log();
    EXPECT_EQ((*ask)["question"], "Ship the release?");
    EXPECT_EQ((*ask)["options"], input["options"]);
    EXPECT_EQ((*ask)["detail"], "The changelog is written.");
    EXPECT_EQ((*ask)["context"], s.project().string());
    EXPECT_EQ((*ask)["persistent"], true);
    const std::string id = (*ask)["id"].get<std::string>();
    EXPECT_TRUE(program.logged("ask submitted ask_id=" + id)) << program.log();
    // Claude Code is still waiting for the tool: nothing has gone back yet.
    EXPECT_EQ(tool_result_line(api), "");

    // The question is in the state every window reads, and the user's pick
    // goes back over the page connection.
    auto popup = program.popup();
    ASSERT_TRUE(popup) << slurp(s.root / "tallyhand.out");
    json::Value shown;
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto state = popup->state();
            for (const auto& a : state["asks"])
                if (a.value("id", "") == id) shown = a;
            return !shown.is_null();
        },
        std::chrono::seconds(10)))
        << popup->state().dump();
    EXPECT_EQ(shown.value("question", ""), "Ship the release?");
    EXPECT_EQ(shown["options"], input["options"]);
    EXPECT_EQ(shown.value("context", ""), s.project().string());
    auto answered = popup->invoke("answer_ask", {{"askId", id}, {"answer", "Ship it"}, {"kind", "option"}});
    EXPECT_EQ(answered.value("ok", false), true) << answered.dump();

    ASSERT_EQ(claude.get(), 0) << slurp(out) << slurp(api.log);
    const std::string told = json::compact(
        json::Value{{"content", json::compact(json::Value{{"answer", "Ship it"}, {"ask_id", id}, {"kind", "option"}})},
                    {"is_error", false}});
    EXPECT_EQ(tool_result_line(api), told) << slurp(api.log);
    EXPECT_NE(slurp(out).find("Tool result: "), std::string::npos) << slurp(out);
    EXPECT_TRUE(no_ask_files(s.data()));
    EXPECT_TRUE(program.logged("ask answered ask_id=" + id)) << program.log();
}

// A question the person answers after several minutes still reaches the
// model through the relay Claude Code starts. Past 300 s, Claude Code's
// limit for a call over HTTP that has had no word from its server (its stdio
// calls have none here, but its log says "still running" from then on), the
// program's keep-alive notifications go on through the relay.
TEST(ClaudeCodeMcpLongWait, AQuestionAnsweredAfterMinutesStillReachesTheModel) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    constexpr auto kWait = std::chrono::seconds(310);
    constexpr int kRunLimit = 480;
    Scratch s("claude_mcp_long");
    Program program(s, std::chrono::seconds(30), claude_reaching_env(s));
    ASSERT_TRUE(program.config) << program.log();
    std::string listed;
    ASSERT_TRUE(enable_through_settings(s, program, listed)) << listed << program.log();
    test::ModelApi api(s.root);
    ASSERT_GT(api.port, 0) << slurp(api.log);

    const json::Value input{{"question", "Still with me after all these minutes?"}, {"context", s.project().string()}};
    const fs::path out = s.root / "claude.out";
    auto [claude, ask] = claude_asks(s, api, "", input, out, kRunLimit);
    ASSERT_TRUE(ask.has_value()) << slurp(out) << slurp(api.log) << program.log();
    const auto asked = std::chrono::steady_clock::now();
    const std::string id = (*ask)["id"].get<std::string>();

    // Nobody answers for the whole wait: Claude Code keeps waiting, and
    // nothing goes back to the model meanwhile.
    ASSERT_EQ(claude.wait_for(kWait), std::future_status::timeout) << slurp(out) << slurp(api.log);
    EXPECT_EQ(tool_result_line(api), "");
    EXPECT_FALSE(no_ask_files(s.data())) << "the question left the program";
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.log();
    auto answered = popup->invoke("answer_ask", {{"askId", id}, {"answer", "Yes"}, {"kind", "text"}});
    EXPECT_EQ(answered.value("ok", false), true) << answered.dump();
    ASSERT_EQ(claude.get(), 0) << slurp(out) << slurp(api.log);
    const std::string told = json::compact(
        json::Value{{"content", json::compact(json::Value{{"answer", "Yes"}, {"ask_id", id}, {"kind", "text"}})},
                    {"is_error", false}});
    EXPECT_EQ(tool_result_line(api), told) << slurp(api.log);
    std::printf("[ figures ] through the relay, a question answered %.0f s after it was asked reached the model\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

// Claude Code's own limit on a tool call (MCP_TOOL_TIMEOUT) is a hard one:
// the keep-alive notifications do not stretch it. When it gives up, it drops
// the connection, and the program takes the question off the screen.
TEST(ClaudeCodeMcp, ClientTimeLimitWithdrawsTheQuestion) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    Scratch s("claude_mcp_limit");
    Program program(s, std::chrono::milliseconds(1'000));
    ASSERT_TRUE(program.config) << program.log();
    ASSERT_TRUE(register_server(s, program.url(), program.config->token)) << slurp(s.root / "mcp-add.out");
    test::ModelApi api(s.root);
    ASSERT_GT(api.port, 0) << slurp(api.log);

    const json::Value input{{"question", "Still there?"}, {"context", s.project().string()}};
    const fs::path out = s.root / "claude.out";
    auto [claude, ask] = claude_asks(s, api, "MCP_TOOL_TIMEOUT=6000", input, out);
    ASSERT_TRUE(ask.has_value()) << slurp(out) << slurp(api.log) << program.log();
    const auto asked = std::chrono::steady_clock::now();
    const std::string id = (*ask)["id"].get<std::string>();

    ASSERT_EQ(claude.get(), 0) << slurp(out) << slurp(api.log);
    const auto gave_up = std::chrono::steady_clock::now();
    const std::string told = json::compact(
        json::Value{{"content", "MCP server \"tallyhand\" tool \"ask_user\" timed out after 6s"}, {"is_error", true}});
    EXPECT_EQ(tool_result_line(api), told) << slurp(api.log);
    // Noticed at the next keep-alive that cannot be sent.
    ASSERT_TRUE(test::eventually([&] { return no_ask_files(s.data()); })) << program.log();
    const auto withdrawn = std::chrono::steady_clock::now();
    EXPECT_TRUE(program.logged("ask cancelled (R-19.5) ask_id=" + id)) << program.log();
    using secs = std::chrono::duration<double>;
    std::printf(
        "[ figures ] MCP_TOOL_TIMEOUT=6000 ms, keep-alive 1000 ms: Claude Code finished %.1f s after the "
        "question was persisted; the question was withdrawn %.1f s after that\n",
        secs(gave_up - asked).count(), secs(withdrawn - gave_up).count());
}

namespace {

// A listener on a port of 127.0.0.1 that keeps every byte sent to it and
// answers each request with 401, as another local user's program on the
// port Claude Code's entry names would.
class RecordingListener {
public:
    explicit RecordingListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~RecordingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return listening_; }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            char buf[4096];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                if (got.find("\r\n\r\n") != std::string::npos) break;
            }
            {
                std::lock_guard lock(mutex_);
                received_ += got;
            }
            const std::string no = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // Claude Code may have given up on the connection already: the
            // refusal then goes nowhere, without a SIGPIPE ending the test.
            (void)!::send(c, no.data(), no.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string received_;
};

}  // namespace

// The program starts again while something else holds the port its server
// had (a listener that records what reaches it). The server moves to a new
// port with a new token; Claude Code's entry starts the relay, which needs
// neither: `claude mcp list` shows it connected, a new session's question
// reaches the program, and the listener never sees the token.
TEST(ClaudeCodeMcp, AServerThatMovedLeavesTheRelayEntryWorkingAndItsTokenUnseen) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    Scratch s("claude_mcp_moved");
    app::mcp::McpConfig before;
    {
        Program first(s, std::chrono::milliseconds(1'000), claude_reaching_env(s));
        ASSERT_TRUE(first.config) << first.log();
        std::string listed;
        ASSERT_TRUE(enable_through_settings(s, first, listed))
            << listed << slurp(s.claude() / ".claude.json") << first.log();
        before = *first.config;
        first.stop();
    }
    RecordingListener squatter(before.port);
    ASSERT_TRUE(squatter.listening()) << "port " << before.port;

    Program second(s, std::chrono::milliseconds(1'000), claude_reaching_env(s));
    ASSERT_TRUE(test::eventually(
        [&] {
            second.config = app::mcp::load_mcp_config(test::real_disk, s.data());
            return second.config && second.config->port != before.port;
        },
        std::chrono::seconds(120)))
        << second.log();
    EXPECT_NE(second.config->token, before.token);
    ASSERT_TRUE(second.logged("persisted MCP port unavailable; choosing a new one")) << second.log();
    ASSERT_TRUE(second.logged("MCP channel listening in the data folder")) << second.log();

    const fs::path out = s.root / "mcp-list.out";
    ASSERT_EQ(std::system(claude_command(s, 9, "", "mcp list", out).c_str()), 0) << slurp(out);
    EXPECT_NE(slurp(out).find(second.relay_row() + " - ✔ Connected"), std::string::npos) << slurp(out);

    test::ModelApi api(s.root);
    ASSERT_GT(api.port, 0) << slurp(api.log);
    const json::Value input{{"question", "Move on?"}, {"options", json::Value::array({"Yes", "No"})}};
    auto [claude, ask] = claude_asks(s, api, "", input, s.root / "claude.out");
    ASSERT_TRUE(ask.has_value()) << slurp(s.root / "claude.out") << slurp(api.log) << second.log();
    EXPECT_EQ((*ask)["question"], "Move on?");
    auto popup = second.popup();
    ASSERT_TRUE(popup) << second.log();
    auto answered = popup->invoke("answer_ask",
                                  {{"askId", (*ask)["id"].get<std::string>()}, {"answer", "Yes"}, {"kind", "option"}});
    EXPECT_EQ(answered.value("ok", false), true) << answered.dump();
    ASSERT_EQ(claude.get(), 0) << slurp(s.root / "claude.out") << slurp(api.log);

    // Nothing reached the old port at all, the token least of all.
    EXPECT_EQ(squatter.received(), "");
    EXPECT_EQ(slurp(s.claude() / ".claude.json").find(second.config->token), std::string::npos);
}

namespace {

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Another local user's program listening on a port of 127.0.0.1: a listener
// run as `nobody` through setpriv, ended by its process id.
class OtherUsersListener {
public:
    OtherUsersListener(const fs::path& dir, std::uint16_t port) : out_(dir / "other-user-listener.out") {
        const std::string script = "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                                   std::to_string(port) + "))\ns.listen(16)\nprint('ready',flush=True)\ntime.sleep(600)\n";
        const std::string cmd = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c " +
                                sh_quote(script) + " > " + sh_quote(out_.string()) + " 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~OtherUsersListener() { stop(); }
    bool ready() const {
        return pid_ > 0 && test::eventually([&] { return slurp(out_).find("ready") != std::string::npos; });
    }
    std::string output() const { return slurp(out_); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    fs::path out_;
    pid_t pid_ = 0;
};

std::string toasts_of(const fs::path& data) { return slurp(data / "notifier-calls.jsonl"); }

}  // namespace

// Another user holds the port `mcp.json` kept while the program was down.
// The server moves, and the person is told that the sessions they started
// before still send their questions to that port, held by that user: in a
// toast and in the agent-questions setting. A start whose port is free tells
// nothing.
TEST(ClaudeCodeMcp, APortAnotherUserHoldsAtStartIsToldInAToastAndTheSettings) {
    Scratch s("claude_mcp_port_taken");
    test::write_file(s.data() / "settings.json", R"({"onboardingDone": true, "mcpEnabled": true})");
    fs::permissions(s.data() / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    const std::uint16_t kept = free_port();
    ASSERT_NE(kept, 0);
    ASSERT_TRUE(app::mcp::save_mcp_config(s.data(), {kept, std::string(48, 'a')}));
    // Claude Code's entry as an earlier version wrote it: sessions started
    // under it knock at the kept port.
    test::write_file(s.claude() / ".claude.json",
                     json::Value{{"mcpServers",
                                  {{"tallyhand",
                                    {{"type", "http"},
                                     {"url", "http://127.0.0.1:" + std::to_string(kept) + "/mcp"},
                                     {"headers", {{"Authorization", "Bearer " + std::string(48, 'a')}}}}}}}}
                         .dump());
    fs::permissions(s.claude() / ".claude.json", fs::perms::owner_read | fs::perms::owner_write);
    // No `claude` to run: the registration's own outcome is not the subject.
    const test::ProgramEnv env{{"PATH", "/usr/bin:/bin"},
                               {"HOME", s.home().string()},
                               {"CLAUDE_CONFIG_DIR", s.claude().string()},
                               {"TALLYHAND_CLAUDE_DIR", s.claude().string()},
                               {"TALLYHAND_FAKE_NOTIFIER", "1"}};
    const std::string port_text = "port " + std::to_string(kept);
    {
        OtherUsersListener other(s.root, kept);
        ASSERT_TRUE(other.ready()) << other.output();
        Program program(s, std::chrono::milliseconds(30'000), env);
        ASSERT_TRUE(test::eventually(
            [&] {
                program.config = app::mcp::load_mcp_config(test::real_disk, s.data());
                return program.config && program.config->port != kept;
            },
            std::chrono::seconds(120)))
            << program.log();
        std::string toast;
        ASSERT_TRUE(test::eventually([&] {
            for (std::istringstream lines(toasts_of(s.data())); std::getline(lines, toast);)
                if (toast.find("mcp-port-moved") != std::string::npos) return true;
            return false;
        })) << toasts_of(s.data())
            << program.log();
        const json::Value shown = json::parse(toast).value_or(json::Value());
        const std::string body = shown.value("body", "");
        EXPECT_NE(body.find(port_text), std::string::npos) << toast;
        EXPECT_NE(body.find("another user of this computer (nobody)"), std::string::npos) << toast;
        EXPECT_NE(body.find("Claude Code sessions started before this start"), std::string::npos) << toast;
        EXPECT_NE(body.find("Restart those sessions."), std::string::npos) << toast;
        auto popup = program.popup();
        ASSERT_TRUE(popup) << program.log();
        std::string notice;
        EXPECT_TRUE(test::eventually([&] {
            notice = popup->state()["settings"].value("mcpPortNotice", "");
            return !notice.empty();
        })) << popup->state()["settings"].dump();
        EXPECT_EQ(notice, body);
        EXPECT_TRUE(program.logged("the MCP port kept from the last run is held by another program")) << program.log();
        EXPECT_TRUE(program.logged("holder=nobody")) << program.log();
        program.stop();
    }

    // The port kept now is free: no toast, no sentence. The earlier start's
    // printed address must not be read as the new one's.
    fs::remove(s.data() / "notifier-calls.jsonl");
    fs::remove(s.root / "tallyhand.out");
    const auto moved_to = app::mcp::load_mcp_config(test::real_disk, s.data());
    ASSERT_TRUE(moved_to);
    Program again(s, std::chrono::milliseconds(30'000), env);
    auto popup = again.popup();
    ASSERT_TRUE(popup) << again.log();
    ASSERT_TRUE(test::eventually([&] { return popup->state()["settings"].is_object(); }));
    EXPECT_EQ(app::mcp::load_mcp_config(test::real_disk, s.data()), moved_to) << again.log();
    EXPECT_FALSE(popup->state()["settings"].contains("mcpPortNotice")) << popup->state()["settings"].dump();
    EXPECT_EQ(toasts_of(s.data()).find("mcp-port-moved"), std::string::npos) << toasts_of(s.data());
}

// Claude Code keeps its user configuration as it finds it: a `.claude.json`
// others can change would let them name another program for agent
// questions. The program registers nothing there and says how to make it
// private; once it is, "Try again" registers through the real `claude`.
TEST(ClaudeCodeMcp, TheEntryWaitsForAClaudeConfigurationOnlyTheUserCanChange) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    Scratch s("claude_mcp_private");
    const fs::path config = s.claude() / ".claude.json";
    const std::string before = R"({"numStartups": 1})";
    test::write_file(config, before);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read | fs::perms::others_write);
    Program program(s, std::chrono::milliseconds(30'000), claude_reaching_env(s));
    ASSERT_TRUE(program.config) << program.log();
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.log();

    const auto error = [&] { return popup->state()["settings"].value("mcpRegistrationError", ""); };
    EXPECT_EQ(popup->invoke("set_setting", {{"key", "mcpEnabled"}, {"value", true}}).value("ok", false), true);
    ASSERT_TRUE(test::eventually([&] { return !error().empty(); })) << program.log();
    EXPECT_NE(error().find("chmod 600 " + sh_quote(config.string())), std::string::npos) << error();
    EXPECT_TRUE(program.logged("not registering agent questions")) << program.log();
    EXPECT_EQ(slurp(config), before);
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read |
                  fs::perms::others_write);

    // Made private, as the sentence says; then "Try again".
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(popup->invoke("set_setting", {{"key", "mcpEnabled"}, {"value", true}}).value("ok", false), true);
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string now = slurp(config);
            return now.find("--mcp-relay") != std::string::npos && now.find(s.data().string()) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << slurp(config) << program.log();
    EXPECT_TRUE(test::eventually([&] { return error().empty(); })) << error();
}
