// What the real program's children inherit. The programs it starts (the
// opener, and the browser the opener starts, which outlives it; tmux) must
// get their standard streams and nothing else: a listening socket handed on
// keeps the program's ports taken after it quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "platform/linux/launch_linux.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using core::sh_quote;
using std::chrono::seconds;

// A folder for one test: the data folder, stand-ins for the programs the
// program starts, and what they wrote down.
struct InheritScratch {
    explicit InheritScratch(const std::string& name)
        : root(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        for (const auto& d : {data(), bin(), seen(), root / "tmux"}) fs::create_directories(d);
        fs::permissions(root / "tmux", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(data() / "settings.json") << R"({"onboardingDone": true})";
    }
    ~InheritScratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path data() const { return root / "data"; }
    fs::path bin() const { return root / "bin"; }
    fs::path seen() const { return root / "seen"; }

    // A stand-in for `name` first on the program's search path: it writes
    // down its own descriptors (a file per run, moved into place whole) and
    // then runs `then`, which keeps them.
    void record_as(const std::string& name, const std::string& then) const {
        const fs::path script = bin() / name;
        const std::string into = sh_quote((seen() / name).string());
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo $$ > " << into << "-$$.tmp && mv " << into << "-$$.tmp " << into << "-$$.pid\n"
                              << "ls -l /proc/self/fd > " << into << "-$$.tmp && mv " << into << "-$$.tmp " << into
                              << "-$$.fds\n"
                              << then << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    // What each run of `name` wrote down, once at least one has.
    std::vector<std::string> records_of(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(seen())) {
            const std::string file = e.path().filename().string();
            if (file.starts_with(name + "-") && e.path().extension() == ".fds") out.push_back(test::slurp(e.path()));
        }
        return out;
    }

    test::ProgramEnv env() const {
        auto env = test::program_env(root, data());
        const char* path = std::getenv("PATH");
        env.insert(env.end(), {{"TALLYHAND_CLAUDE_DIR", (root / "claude").string()},
                               {"TALLYHAND_FAKE_NOTIFIER", "1"},
                               {"DISPLAY", ":99"},
                               // tmux of this test only, whatever the test runs in.
                               {"TMUX", ""},
                               {"TMUX_TMPDIR", (root / "tmux").string()},
                               {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")}});
        return env;
    }

    fs::path root;
};

// The descriptors of `ls -l /proc/self/fd` beyond the standard three, less
// the folder `ls` itself reads.
std::vector<std::string> inherited(const std::string& listing) {
    std::vector<std::string> extra;
    std::istringstream in(listing);
    static const std::regex entry(R"((\d+) -> (.*)$)");
    static const std::regex own(R"(^/proc/\d+/fd$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        if (std::stoi(m[1].str()) <= 2 || std::regex_match(m[2].str(), own)) continue;
        extra.push_back(m[1].str() + " -> " + m[2].str());
    }
    return extra;
}

// The descriptors process `pid` holds beyond the standard three.
std::set<int> held_beyond_standard(pid_t pid) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const int fd = std::stoi(e.path().filename().string());
        if (fd > 2) fds.insert(fd);
    }
    return fds;
}

// Every "MCP server listening" port the log names, in order.
std::vector<int> mcp_ports(const fs::path& data) {
    std::vector<int> ports;
    const std::string log = test::program_log(data);
    static const std::regex line(R"(MCP server listening on 127\.0\.0\.1 port=(\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        ports.push_back(std::stoi((*it)[1].str()));
    return ports;
}

// The opener (run as the program starts, to show its popup) and tmux (run
// to find a session's pane when the person jumps to it) see only what they
// were given.
TEST(ChildDescriptors, TheOpenerAndTmuxGetOnlyTheirStandardStreams) {
    InheritScratch s("child_fds");
    s.record_as("xdg-open", "exit 0");
    const auto tmux = platform::find_program("tmux", "/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(tmux) << "tmux is not installed";
    s.record_as("tmux", "exec " + sh_quote(tmux->string()) + " \"$@\"");
    // A session whose Claude Code (a sleep by its name) runs outside any
    // tmux pane: finding its window asks tmux.
    const fs::path claude = s.root / "agent" / "claude";
    fs::create_directories(claude.parent_path());
    fs::copy_file("/bin/sleep", claude);
    pid_t agent = ::fork();
    if (agent == 0) {
        ::execl(claude.c_str(), "claude", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{agent};
    const std::string id = "55555555-5555-4555-8555-555555555555";
    fs::create_directories(s.data() / "spool");
    const json::Value start{{"event", "SessionStart"},
                            {"payload", {{"session_id", id}, {"cwd", s.root.string()}}},
                            {"extra", {{"claudePid", agent}}}};
    std::ofstream(s.data() / "spool" / "start.json") << json::compact(start);

    test::ProgramRun program(s.root / "tallyhand.out", s.env());
    ASSERT_TRUE(program.address()) << program.output();
    // No page is open yet, so the popup opens in the browser.
    ASSERT_TRUE(test::eventually([&] { return !s.records_of("xdg-open").empty(); })) << test::program_log(s.data());
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    ASSERT_TRUE(test::eventually([&] { return popup->state()["sessions"].size() == 1; })) << popup->state().dump();
    popup->invoke("jump_session", {{"sessionId", id}});
    ASSERT_TRUE(test::eventually([&] { return !s.records_of("tmux").empty(); })) << test::program_log(s.data());

    for (const std::string name : {"xdg-open", "tmux"}) {
        for (const auto& listing : s.records_of(name)) {
            EXPECT_EQ(inherited(listing), std::vector<std::string>{}) << name << " listed:\n" << listing;
        }
    }
}

// The browser the opener starts may outlive the program. When the program
// starts again while it runs, the MCP server gets its saved port back, so
// Claude Code's entry still reaches it.
TEST(ChildDescriptors, ARestartWhileTheOpenerRunsKeepsTheMcpPort) {
    InheritScratch s("child_fds_restart");
    s.record_as("xdg-open", "exec sleep 600");
    std::optional<pid_t> opener;
    {
        test::ProgramRun first(s.root / "first.out", s.env());
        ASSERT_TRUE(first.address()) << first.output();
        ASSERT_TRUE(test::eventually([&] { return mcp_ports(s.data()).size() == 1; })) << test::program_log(s.data());
        ASSERT_TRUE(test::eventually([&] { return !s.records_of("xdg-open").empty(); })) << test::program_log(s.data());
        for (const auto& e : fs::directory_iterator(s.seen()))
            if (e.path().extension() == ".pid") opener = std::atoi(test::slurp(e.path()).c_str());
        ASSERT_TRUE(opener && *opener > 0);
        first.stop();
    }
    // The stand-in browser ends with the test.
    struct EndOpener {
        pid_t pid;
        ~EndOpener() { ::kill(pid, SIGKILL); }
    } end_opener{*opener};
    // Still running (as the browser it became), holding whatever it was given.
    ASSERT_TRUE(
        test::eventually([&] { return test::slurp("/proc/" + std::to_string(*opener) + "/comm") == "sleep\n"; }));
    EXPECT_EQ(held_beyond_standard(*opener), std::set<int>{});

    test::ProgramRun second(s.root / "second.out", s.env());
    ASSERT_TRUE(test::eventually([&] { return mcp_ports(s.data()).size() == 2; }, test::kProgramStartLimit))
        << test::program_log(s.data());
    const auto ports = mcp_ports(s.data());
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(test::program_log(s.data()).find("persisted MCP port unavailable"), std::string::npos)
        << test::program_log(s.data());
}

}  // namespace
