// The running program beside the real Claude Code run interactively in a tmux
// server of the test's own:
// - the status line, installed through the settings as a user turns it on,
//   brings the session's context share and prompt-cache expiry to its row;
// - a session whose process is killed with SIGKILL (no hook runs) is dead in
//   the row within one maintenance tick;
// - a tmux window closed with two sessions in it puts both in Recently closed
//   as one group;
// - the person's own tmux client stays the target of their commands while the
//   program starts, follows the focus and starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// How often the program's maintenance tick runs.
constexpr std::chrono::seconds kTick{10};

std::optional<json::Value> read_json(const fs::path& p) {
    auto v = json::parse(test::slurp(p));
    if (!v) return std::nullopt;
    return *v;
}

class InteractiveSession : public test::InteractiveTest {};

TEST_F(InteractiveSession, StatusLineReachesTheRowAndAKilledProcessIsDeadWithinATick) {
    ASSERT_NO_FATAL_FAILURE(prepare("interactive_statusline"));
    auto& f = folders();
    const fs::path project = f.project("statusline-project");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& tmux = this->tmux();
    const auto& program = this->program();
    auto* popup = &this->popup();
    // The user turns the status line on; our installer writes it into Claude Code's settings.
    auto on = popup->invoke("set_setting", {{"key", "statuslineCapture"}, {"value", true}});
    ASSERT_TRUE(on.value("ok", false)) << on.dump();
    auto settings = read_json(f.claude() / "settings.json");
    ASSERT_TRUE(settings && (*settings)["statusLine"].is_object()) << test::slurp(f.claude() / "settings.json");
    // Claude Code starts the front program, which answers the status line itself.
    EXPECT_EQ(
        (*settings)["statusLine"].value("command", "").rfind(core::posix_statusline_base_command(TALLYHAND_EXE), 0), 0u)
        << (*settings)["statusLine"].dump();

    const std::string pane = tmux.new_window(claude_command(project));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
    // 50,000 input tokens: a share of the window that a rounded zero cannot pass for.
    tmux.type(pane, "Tell me about dates PLEASE_USAGE: 50000");

    // The row shows what the status line reported for this session. The
    // wait is for the row to carry the capture: before the program applies
    // it, the transcript's own estimate already gives a share above zero.
    // A capture may lack any of these keys (the first refresh comes before
    // the first answer), and a const object's [] must not be asked for one.
    auto field = [](const json::Value& o, const char* key) {
        return o.is_object() && o.contains(key) ? o[key] : json::Value();
    };
    auto shows = [&](const json::Value& row, const json::Value& capture) {
        const json::Value window = field(capture, "context_window");
        const json::Value cache = field(capture, "prompt_cache");
        if (!field(window, "used_percentage").is_number() || !field(cache, "expires_at").is_number()) return false;
        const double used = window["used_percentage"].get<double>();
        const auto expires_ms = static_cast<std::uint64_t>(std::llround(cache["expires_at"].get<double>() * 1000.0));
        return used > 0 && row.value("ctxPercent", -1) == static_cast<int>(std::lround(used)) &&
               row.value("ctxSize", std::uint64_t{0}) == window.value("context_window_size", std::uint64_t{1}) &&
               row.value("cacheExpiresMs", std::uint64_t{0}) >= expires_ms &&
               row.value("cacheTtl", "") == cache.value("ttl", "?");
    };
    json::Value row, capture;
    ASSERT_TRUE(test::eventually(
        [&] {
            row = test::row_in(popup->state(), project);
            if (row.is_null()) return false;
            auto saved = read_json(f.data() / "statusline" / (row.value("id", "") + ".json"));
            if (!saved) return false;
            capture = *saved;
            return shows(row, capture);
        },
        std::chrono::seconds(120)))
        << row.dump() << "\n"
        << capture.dump() << "\n"
        << tmux.screen(pane) << program.log();
    const double used = capture["context_window"]["used_percentage"].get<double>();
    // Claude Code's own share (it counts more than the last request's input)
    // and window size, not the transcript's estimate.
    EXPECT_EQ(row.value("ctxPercent", -1), static_cast<int>(std::lround(used))) << capture.dump();
    EXPECT_EQ(row.value("ctxSize", std::uint64_t{0}),
              capture["context_window"].value("context_window_size", std::uint64_t{1}));
    ASSERT_TRUE(capture["prompt_cache"].is_object()) << capture.dump();
    const auto expires_s = capture["prompt_cache"]["expires_at"];
    ASSERT_TRUE(expires_s.is_number()) << capture.dump();
    const auto expires_ms = static_cast<std::uint64_t>(std::llround(expires_s.get<double>() * 1000.0));
    // A later refresh may move the expiry on; it never falls behind the one seen.
    EXPECT_GE(row.value("cacheExpiresMs", std::uint64_t{0}), expires_ms) << row.dump() << capture.dump();
    EXPECT_EQ(row.value("cacheTtl", ""), capture["prompt_cache"].value("ttl", "?"));

    // SIGKILL: no hook runs, only the process table tells.
    const auto pid = row.value("pid", std::uint32_t{0});
    ASSERT_NE(pid, 0u) << row.dump();
    const std::string comm = test::slurp("/proc/" + std::to_string(pid) + "/comm");
    EXPECT_NE(comm.find("claude"), std::string::npos) << comm;
    const std::string id = row.value("id", "");
    const std::size_t at_kill = program.ticks().value_or(0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const auto ticks = ticks_until(
        [&] {
            const auto state = popup->state();
            for (const auto& r : state["sessions"])
                if (r.value("id", "") == id) return r.value("status", "") == "dead";
            return false;
        },
        at_kill);
    ASSERT_TRUE(ticks.has_value()) << popup->state().dump() << program.log();
    EXPECT_LE(*ticks, 2u) << program.log();
    std::printf("[ figures ] a SIGKILLed Claude Code was shown dead %.1f s after the kill, %zu tick(s) ended before "
                "(tick every %lld s)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(), *ticks,
                static_cast<long long>(kTick.count()));
}

// Claude Code as its native installer lays it out: the program at
// share/claude/versions/<x.y.z>, started through a `claude` link. Its task
// name is "claude" while its executable's name is the version; the row must
// stay alive across ticks and still die when the process is killed. The
// program has no claude on its search path (the link's folder is not on it):
// after a restart, the session resumes with the program it ran.
TEST_F(InteractiveSession, ANativeInstallThroughAClaudeLinkLivesDiesAndResumesAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(prepare("interactive_native"));
    auto& f = folders();
    const fs::path project = f.project("native-project");
    const fs::path version = f.home() / ".local" / "share" / "claude" / "versions" / "2.1.346";
    const fs::path link = f.home() / ".local" / "bin" / "claude";
    fs::create_directories(version.parent_path());
    fs::create_directories(link.parent_path());
    fs::copy_file(fs::canonical(test::kE2eDir / "node_modules" / ".bin" / "claude"), version);
    fs::create_symlink(version, link);
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& tmux = this->tmux();
    auto* popup = &this->popup();

    const std::string pane =
        tmux.new_window("cd " + core::sh_quote(project.string()) + " && exec " +
                        test::interactive_claude_env(f, api().port) + " " + core::sh_quote(link.string()));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
    tmux.type(pane, "Say hello");
    json::Value row;
    ASSERT_TRUE(test::eventually(
        [&] {
            row = test::row_in(popup->state(), project);
            return !row.is_null() && row.value("pid", std::uint32_t{0}) != 0 && row.value("status", "") == "idle";
        },
        std::chrono::seconds(120)))
        << row.dump() << tmux.screen(pane) << program().log();
    const auto pid = row.value("pid", std::uint32_t{0});
    const std::string id = row.value("id", "");
    // The form this test is about, as the machine shows it.
    EXPECT_EQ(test::slurp("/proc/" + std::to_string(pid) + "/comm"), "claude\n");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename(), "2.1.346");

    auto status = [&] {
        // Held for the loop: a range over a member of a temporary outlives it.
        const json::Value state = popup->state();
        if (state.is_object() && state.contains("sessions"))
            for (const auto& r : state["sessions"])
                if (r.value("id", "") == id) return r.value("status", "");
        return std::string("gone");
    };
    // Two ticks pass: the running session is still alive.
    const std::size_t seen_at = program().ticks().value_or(0);
    ASSERT_TRUE(test::eventually([&] { return program().ticks().value_or(0) >= seen_at + 2; },
                                 2 * kTick + std::chrono::seconds(30)))
        << program().log();
    EXPECT_EQ(status(), "idle") << program().log();

    const std::size_t at_kill = program().ticks().value_or(0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto ticks = ticks_until([&] { return status() == "dead"; }, at_kill);
    ASSERT_TRUE(ticks.has_value()) << popup->state().dump() << program().log();
    EXPECT_LE(*ticks, 2u) << program().log();

    ASSERT_NO_FATAL_FAILURE(restart_program());
    popup = &this->popup();
    ASSERT_TRUE(test::eventually(
        [&] {
            const json::Value state = popup->state();
            if (state.is_object() && state.contains("closed"))
                for (const auto& c : state["closed"])
                    if (c.value("id", "") == id) return true;
            return false;
        },
        std::chrono::seconds(60)))
        << popup->state().dump() << program().log();
    // What the person's tmux gives the Claude Code it starts: the folders
    // and the stand-in API the first run had.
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
             {"NO_PROXY", "127.0.0.1,localhost"}})
        (void)tmux.line("set-environment -g " + name + " " + core::sh_quote(value));
    auto resumed = popup->invoke("jump_session", {{"sessionId", id}});
    ASSERT_EQ(resumed.value("ok", false), true) << resumed.dump() << program().log();
    EXPECT_EQ(resumed.value("value", ""), "resumed") << resumed.dump();
    // The conversation runs again, on the version the link named.
    json::Value again;
    ASSERT_TRUE(test::eventually(
        [&] {
            again = test::row_in(popup->state(), project);
            return !again.is_null() && again.value("status", "") != "dead" && again.value("pid", std::uint32_t{0}) != 0;
        },
        std::chrono::seconds(120)))
        << again.dump() << program().log();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again.value("pid", std::uint32_t{0})) + "/exe").filename(),
              "2.1.346");
}

TEST_F(InteractiveSession, AWindowClosedWithTwoSessionsIsRecentlyClosedAsOneGroup) {
    ASSERT_NO_FATAL_FAILURE(prepare("interactive_window"));
    auto& f = folders();
    const fs::path left = f.project("left-project"), right = f.project("right-project"), apart = f.project("apart");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& tmux = this->tmux();
    const auto& program = this->program();
    auto* popup = &this->popup();

    // Two sessions side by side in one window, a third in a window of its own.
    const std::string a = tmux.new_window(claude_command(left));
    const std::string b = tmux.split(a, claude_command(right));
    const std::string c = tmux.new_window(claude_command(apart));
    ASSERT_EQ(tmux.window_of(a), tmux.window_of(b));
    ASSERT_NE(tmux.window_of(a), tmux.window_of(c));
    for (const auto& [pane, title] : {std::pair{a, "Left work"}, std::pair{b, "Right work"}, std::pair{c, "Apart"}}) {
        ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
        tmux.type(pane, title);
    }
    std::map<std::string, std::string> ids;  // project folder → session id
    ASSERT_TRUE(test::eventually(
        [&] {
            auto state = popup->state();
            for (const auto& p : {left, right, apart}) {
                auto row = test::row_in(state, p);
                if (row.is_null() || row.value("title", "(no title)") == "(no title)" ||
                    row.value("status", "") != "idle")
                    return false;
                ids[p.string()] = row.value("id", "");
            }
            return true;
        },
        std::chrono::seconds(120)))
        << popup->state().dump() << program.log();
    // The window watch (every 4 s) has seen both sessions in their window once
    // the open-sessions snapshot (every 30 s) puts them in one group.
    auto group_of = [&](const std::string& id) {
        auto snapshot = json::parse(test::slurp(f.data() / "live-sessions.json"));
        if (snapshot && snapshot->is_object() && (*snapshot)["sessions"].is_array())
            for (const auto& r : (*snapshot)["sessions"])
                if (r.value("id", "") == id && r.contains("group")) return r.value("group", "");
        return std::string();
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string group = group_of(ids[left.string()]);
            return !group.empty() && group == group_of(ids[right.string()]);
        },
        std::chrono::seconds(120)))
        << test::slurp(f.data() / "live-sessions.json") << program.log();

    tmux.kill_window(tmux.window_of(a));
    json::Value closed;
    EXPECT_TRUE(test::eventually(
        [&] {
            auto state = popup->state();
            std::size_t grouped = 0;
            std::set<std::string> groups;
            for (const auto& r : state["closed"]) {
                const std::string id = r.value("id", "");
                if (id != ids[left.string()] && id != ids[right.string()]) continue;
                if (!r.value("windowClosed", false) || !r.contains("group")) continue;
                ++grouped;
                groups.insert(r.value("group", ""));
            }
            closed = state["closed"];
            return grouped == 2 && groups.size() == 1;
        },
        std::chrono::seconds(30)))
        << closed.dump() << program.log();
    // The session in the other window lives on.
    EXPECT_FALSE(test::row_in(popup->state(), apart).is_null());
    EXPECT_TRUE(program.logged("a terminal window with several sessions closed; keeping them (R-55)")) << program.log();
}

}  // namespace

// The person's own terminal, attached to the server the program follows
// before the program starts: their tmux commands that name no target must
// keep acting on their client and its session through the program's start,
// its watches, a jump to a session (which moves their view) and its restart.
TEST_F(InteractiveSession, ThePersonsTmuxCommandsStayTheirsWhileTheProgramRuns) {
    ASSERT_NO_FATAL_FAILURE(prepare("interactive_person"));
    auto& f = folders();
    const fs::path project = f.project("person-project");
    // A terminal of the person's: a pane of a second server runs `tmux attach`.
    const std::string outer = "tallyhand-e2e-person-" + std::to_string(::getpid());
    struct Outer {
        std::string socket;
        ~Outer() { std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str()); }
    } outer_server{outer};
    ASSERT_NO_FATAL_FAILURE(start([&](const test::TmuxServer& tmux) {
        // A session made after the person's: the most recently created one,
        // which a client that attaches without naming one would take.
        (void)tmux.line("new-session -d -s other 'sleep 3600'");
        const std::string attach = "env -u TMUX tmux -L " + tmux.socket() + " attach -t e2e";
        ASSERT_EQ(std::system(("env -u TMUX tmux -L " + outer + " -f /dev/null new-session -d -x 160 -y 40 " +
                               core::sh_quote(attach))
                                  .c_str()),
                  0);
        ASSERT_TRUE(test::eventually([&] { return !tmux.line("list-clients -F '#{client_name}'").empty(); }));
    }));
    const auto& tmux = this->tmux();
    const std::string person = tmux.line("list-clients -F '#{client_name}'");
    ASSERT_EQ(person.find('\n'), std::string::npos) << person;
    const std::string home_window = tmux.line("display-message -p -t e2e: '#{window_id}'");

    // What the person's commands act on, asked the way a launcher or a key
    // binding outside tmux asks.
    auto check_theirs = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(tmux.line("display-message -p '#{client_name}'"), person);
        const std::string made = tmux.line("new-window -d -P -F '#{session_name}:#{window_id}' 'sleep 600'");
        EXPECT_EQ(made.substr(0, made.find(':')), "e2e") << made;
        if (made.find(':') != std::string::npos) tmux.kill_window(made.substr(made.find(':') + 1));
        EXPECT_EQ(tmux.line("list-sessions -F '#{session_name}=#{session_attached}'"), "e2e=1\nother=0");
        EXPECT_EQ(tmux.line("list-clients -F '#{client_name}'"), person);
    };
    auto persons_pane = [&] { return tmux.line("list-clients -F '#{pane_id}'"); };

    // A session in a window the person is not looking at.
    const std::string pane = tmux.new_window(claude_command(project));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
    std::string id;
    ASSERT_TRUE(test::eventually(
        [&] {
            // No row yet is null, which has no fields to ask.
            const json::Value row = test::row_in(popup().state(), project);
            id = row.is_object() ? row.value("id", "") : "";
            return !id.empty();
        },
        std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    check_theirs("with the program watching the server");

    // The jump brings the session into the person's own view.
    auto jump = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_NE(persons_pane(), pane);
        (void)popup().invoke("jump_session", {{"sessionId", id}});
        ASSERT_TRUE(test::eventually([&] { return persons_pane() == pane; }))
            << persons_pane() << "\n"
            << program().log();
    };
    ASSERT_NO_FATAL_FAILURE(jump("the first jump"));
    check_theirs("after a jump");

    (void)tmux.line("select-window -t " + home_window);
    ASSERT_NO_FATAL_FAILURE(restart_program());
    ASSERT_TRUE(test::eventually([&] { return !test::row_in(popup().state(), project).is_null(); },
                                 std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    check_theirs("after the program's restart");
    ASSERT_NO_FATAL_FAILURE(jump("a jump after the restart"));
    check_theirs("after a jump after the restart");
}

// A session that has had no prompt yet is titled by the name Claude Code gave
// it (from its folder: "b-f4-…"); a restart of the program finds the same
// title, at once and after a tick, also when a local command (/model) has
// written a transcript that holds no prompt.
TEST_F(InteractiveSession, ASessionWithoutAPromptKeepsItsTitleAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(prepare("interactive_unprompted"));
    const fs::path project = folders().project("b-f4");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string pane = tmux().new_window(claude_command(project));
    ASSERT_TRUE(tmux().claude_ready(pane)) << tmux().screen(pane);
    std::string title, id;
    ASSERT_TRUE(test::eventually(
        [&] {
            const json::Value row = test::row_in(popup().state(), project);
            if (row.is_null()) return false;
            title = row.value("title", "");
            id = row.value("id", "");
            return title.rfind("b-f4", 0) == 0;
        },
        std::chrono::seconds(60)))
        << title << "\n"
        << popup().state().dump() << program().log();
    tmux().type(pane, "/model");
    tmux().keys(pane, "Escape");
    auto transcript_written = [&] {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(folders().claude() / "projects", ec))
            if (e.path().filename() == id + ".jsonl") return true;
        return false;
    };
    ASSERT_TRUE(test::eventually(transcript_written, std::chrono::seconds(30))) << tmux().screen(pane);
    EXPECT_EQ(test::row_in(popup().state(), project).value("title", ""), title);

    ASSERT_NO_FATAL_FAILURE(restart_program());
    json::Value row;
    ASSERT_TRUE(test::eventually([&] { return !(row = test::row_in(popup().state(), project)).is_null(); },
                                 std::chrono::seconds(60)))
        << popup().state().dump() << program().log();
    EXPECT_EQ(row.value("title", ""), title) << row.dump();
    // Counted from here, as the log runs on across restarts: the title holds
    // through a tick that ends after the row was seen.
    const std::size_t seen_at = program().ticks().value_or(0);
    ASSERT_TRUE(test::eventually([&] { return program().ticks().value_or(0) > seen_at; },
                                 kTick + std::chrono::seconds(30)))
        << program().log();
    EXPECT_EQ(test::row_in(popup().state(), project).value("title", ""), title) << program().log();
}
