// The roads a conversation takes out of the list and back, with the real
// program and the real Claude Code in a tmux server of the test's own:
// - closed with its window (Claude Code killed, its registry file left
//   behind) and reopened from Recently closed, the session is live for as
//   long as it runs, and a click on it brings its terminal forward: exactly
//   one Claude Code runs the conversation; killed, it is dead as before;
// - a session ended with /exit shortly before the program is stopped is not
//   kept for reopening after the start, while one open at the stop is.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"

namespace {

namespace fs = std::filesystem;

// Gone as the program judges it: no process, or one that only waits for a
// parent to reap it (a killed process whose parent went stays a zombie here).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return true;
    const char state = line[end + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}
using namespace tallyhand;

class SessionRoads : public test::InteractiveTest {
protected:
    // What the person's tmux gives the Claude Code the program starts there:
    // the folders and the stand-in API of the test.
    void give_tmux_the_test_env() {
        auto& f = folders();
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"HOME", f.home().string()},
                 {"CLAUDE_CONFIG_DIR", f.claude().string()},
                 {"TALLYHAND_DATA_DIR", f.data().string()},
                 {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(api().port)},
                 {"ANTHROPIC_API_KEY", "sk-ant-e2e-stand-in"},
                 {"DISABLE_AUTOUPDATER", "1"},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                 {"HTTPS_PROXY", "http://127.0.0.1:9"},
                 {"HTTP_PROXY", "http://127.0.0.1:9"},
                 {"NO_PROXY", "127.0.0.1,localhost"},
                 {"PATH", (test::kE2eDir / "node_modules" / ".bin").string() + ":/usr/local/bin:/usr/bin:/bin"}})
            (void)tmux().line("set-environment -g " + name + " " + core::sh_quote(value));
    }
    // The processes that run Claude Code on conversation `id` now, by the
    // registry files of running processes (a second Claude Code on one
    // conversation writes a second file).
    std::set<std::uint32_t> processes_running(const std::string& id) {
        std::set<std::uint32_t> pids;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folders().claude() / "sessions", ec)) {
            if (e.path().extension() != ".json") continue;
            auto doc = json::parse(test::slurp(e.path()));
            if (!doc || !doc->is_object() || doc->value("sessionId", "") != id) continue;
            const auto pid = doc->value("pid", std::uint32_t{0});
            if (pid != 0 && !process_gone(static_cast<pid_t>(pid))) pids.insert(pid);
        }
        return pids;
    }
    json::Value row_of(const std::string& id) {
        const json::Value state = popup().state();
        if (state.is_object() && state.contains("sessions"))
            for (const auto& r : state["sessions"])
                if (r.value("id", "") == id) return r;
        return nullptr;
    }
    json::Value closed_of(const std::string& id) {
        const json::Value state = popup().state();
        if (state.is_object() && state.contains("closed"))
            for (const auto& c : state["closed"])
                if (c.value("id", "") == id) return c;
        return nullptr;
    }
};

TEST_F(SessionRoads, AConversationReopenedFromRecentlyClosedRunsOnceAndStaysLive) {
    ASSERT_NO_FATAL_FAILURE(prepare("session_roads_reopen"));
    auto& f = folders();
    const fs::path project = f.project("reopen-project");
    // A terminal of the person's attached to the server, so a jump has a
    // client to bring a window forward in.
    const std::string outer = "tallyhand-e2e-roads-" + std::to_string(::getpid());
    struct Outer {
        std::string socket;
        ~Outer() { std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str()); }
    } outer_server{outer};
    // The program finds the pinned Claude Code on its search path to resume with.
    let_program_run_claude();
    ASSERT_NO_FATAL_FAILURE(start([&](const test::TmuxServer& tmux) {
        const std::string attach = "env -u TMUX tmux -L " + tmux.socket() + " attach -t e2e";
        ASSERT_EQ(std::system(("env -u TMUX tmux -L " + outer + " -f /dev/null new-session -d -x 160 -y 40 " +
                               core::sh_quote(attach))
                                  .c_str()),
                  0);
        ASSERT_TRUE(test::eventually([&] { return !tmux.line("list-clients -F '#{client_name}'").empty(); }));
    }));
    give_tmux_the_test_env();
    const auto& tmux = this->tmux();

    const std::string pane = tmux.new_window(claude_command(project));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
    tmux.type(pane, "Sort the invoices");
    json::Value row;
    ASSERT_TRUE(test::eventually(
        [&] {
            row = test::row_in(popup().state(), project);
            return !row.is_null() && row.value("pid", std::uint32_t{0}) != 0 && row.value("status", "") == "idle" &&
                   row.value("title", "") == "Sort the invoices";
        },
        std::chrono::seconds(120)))
        << row.dump() << tmux.screen(pane) << program().log();
    const std::string id = row.value("id", "");
    const auto first_pid = row.value("pid", std::uint32_t{0});

    // "Close session and window": Claude Code goes with its window and leaves
    // its registry file behind.
    auto closed = popup().invoke("close_session", {{"sessionId", id}});
    ASSERT_EQ(closed.value("ok", false), true) << closed.dump() << program().log();
    ASSERT_TRUE(
        test::eventually([&] { return row_of(id).is_null() && !closed_of(id).is_null(); }, std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    ASSERT_TRUE(test::eventually([&] { return process_gone(static_cast<pid_t>(first_pid)); }));
    const fs::path left = f.claude() / "sessions" / (std::to_string(first_pid) + ".json");
    ASSERT_TRUE(fs::exists(left)) << "Claude Code removed its registry file when it was killed";
    // Where the fault was seen, the file left behind sorted after the running
    // one's; its name here makes that so whatever the two pids are.
    fs::rename(left, f.claude() / "sessions" / "99999999.json");

    // Reopened from Recently closed: a conversation that does not run is resumed.
    auto resumed = popup().invoke("jump_session", {{"sessionId", id}});
    ASSERT_EQ(resumed.value("ok", false), true) << resumed.dump() << program().log();
    EXPECT_EQ(resumed.value("value", ""), "resumed") << resumed.dump();
    std::uint32_t second_pid = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            const json::Value r = row_of(id);
            second_pid = r.is_object() ? r.value("pid", std::uint32_t{0}) : 0;
            return second_pid != 0 && second_pid != first_pid && r.value("status", "") != "dead";
        },
        std::chrono::seconds(120)))
        << popup().state().dump() << program().log();
    ASSERT_TRUE(test::eventually([&] { return processes_running(id).size() == 1; }, std::chrono::seconds(60)));

    // Live through the ticks that read both registry files.
    const std::size_t seen_at = program().ticks().value_or(0);
    ASSERT_TRUE(test::eventually(
        [&] {
            const json::Value r = row_of(id);
            EXPECT_FALSE(r.is_null()) << popup().state().dump();
            if (r.is_object()) {
                EXPECT_NE(r.value("status", ""), "dead") << r.dump() << program().log();
            }
            return program().ticks().value_or(0) >= seen_at + 3 || r.is_null() || r.value("status", "") == "dead";
        },
        std::chrono::minutes(2)));
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(closed_of(id).is_null()) << popup().state().dump();

    // A click on the row brings that Claude Code forward; none is started.
    auto clicked = popup().invoke("jump_session", {{"sessionId", id}});
    ASSERT_EQ(clicked.value("ok", false), true) << clicked.dump() << program().log();
    EXPECT_EQ(clicked.value("value", ""), "focused") << clicked.dump();
    // A second Claude Code would have written its file within this time.
    const std::size_t clicked_at = program().ticks().value_or(0);
    ASSERT_TRUE(
        test::eventually([&] { return program().ticks().value_or(0) >= clicked_at + 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(processes_running(id), std::set<std::uint32_t>{second_pid});

    // Truly gone: the row is dead, whichever files are left.
    const std::size_t at_kill = program().ticks().value_or(0);
    ASSERT_EQ(::kill(static_cast<pid_t>(second_pid), SIGKILL), 0);
    const auto ticks = ticks_until([&] { return row_of(id).value("status", "") == "dead"; }, at_kill);
    EXPECT_TRUE(ticks.has_value()) << popup().state().dump() << program().log();
}

TEST_F(SessionRoads, ASessionEndedWithExitBeforeTheStopIsNotKept) {
    ASSERT_NO_FATAL_FAILURE(prepare("session_roads_exit"));
    auto& f = folders();
    const fs::path ended = f.project("ended-project"), open = f.project("open-project");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& tmux = this->tmux();

    const std::string a = tmux.new_window(claude_command(ended));
    const std::string b = tmux.new_window(claude_command(open));
    for (const auto& [pane, prompt] : {std::pair{a, "Draft the memo"}, std::pair{b, "Check the totals"}}) {
        ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
        tmux.type(pane, prompt);
    }
    std::string ended_id, open_id;
    std::uint32_t open_pid = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto state = popup().state();
            const auto ra = test::row_in(state, ended), rb = test::row_in(state, open);
            if (ra.is_null() || rb.is_null() || ra.value("status", "") != "idle" || rb.value("status", "") != "idle" ||
                ra.value("title", "") != "Draft the memo" || rb.value("title", "") != "Check the totals")
                return false;
            ended_id = ra.value("id", "");
            open_id = rb.value("id", "");
            open_pid = rb.value("pid", std::uint32_t{0});
            return open_pid != 0;
        },
        std::chrono::seconds(120)))
        << popup().state().dump() << program().log();
    // The open-sessions snapshot (every 30 s) has seen both open.
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string snapshot = test::slurp(f.data() / "live-sessions.json");
            return snapshot.find(ended_id) != std::string::npos && snapshot.find(open_id) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << program().log();

    // Ended on purpose, then the program is stopped within the minute.
    tmux.type(a, "/exit");
    ASSERT_TRUE(test::eventually([&] { return row_of(ended_id).is_null() && !closed_of(ended_id).is_null(); },
                                 std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    stop_program();
    // The other session goes while the program is stopped, as at a reboot.
    ASSERT_EQ(::kill(static_cast<pid_t>(open_pid), SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return process_gone(static_cast<pid_t>(open_pid)); }));
    ASSERT_NO_FATAL_FAILURE(start_program());

    json::Value kept_open, kept_ended;
    ASSERT_TRUE(test::eventually(
        [&] {
            kept_open = closed_of(open_id);
            kept_ended = closed_of(ended_id);
            return !kept_open.is_null() && !kept_ended.is_null();
        },
        std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    EXPECT_TRUE(kept_open.value("restart", false)) << kept_open.dump();
    EXPECT_FALSE(kept_ended.value("restart", false)) << kept_ended.dump();
    EXPECT_FALSE(kept_ended.value("windowClosed", false)) << kept_ended.dump();
}

}  // namespace
