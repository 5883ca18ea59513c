// The running program beside the real Claude Code run interactively in a tmux
// server of the test's own:
// - the status line, installed through the settings as a user turns it on,
//   brings the session's context share and prompt-cache expiry to its row;
// - a session whose process is killed with SIGKILL (no hook runs) is dead in
//   the row within one maintenance tick;
// - a tmux window closed with two sessions in it puts both in Recently closed
//   as one group.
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

    // The row shows what the status line reported for this session.
    json::Value row, capture;
    ASSERT_TRUE(test::eventually(
        [&] {
            row = test::row_in(popup->state(), project);
            if (row.is_null()) return false;
            auto saved = read_json(f.data() / "statusline" / (row.value("id", "") + ".json"));
            if (!saved || !(*saved)["context_window"].is_object() ||
                !(*saved)["context_window"]["used_percentage"].is_number())
                return false;
            capture = *saved;
            return (*saved)["context_window"]["used_percentage"].get<double>() > 0 && row.contains("ctxSize") &&
                   row.contains("cacheExpiresMs") && row.value("ctxPercent", 0) > 0;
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
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto state = popup->state();
            for (const auto& r : state["sessions"])
                if (r.value("id", "") == id) return r.value("status", "") == "dead";
            return false;
        },
        kTick + std::chrono::seconds(5)))
        << popup->state().dump() << program.log();
    std::printf("[ figures ] a SIGKILLed Claude Code was shown dead %.1f s after the kill (tick every %lld s)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
                static_cast<long long>(kTick.count()));
}

// Claude Code as its native installer lays it out: the program at
// share/claude/versions/<x.y.z>, started through a `claude` link. Its task
// name is "claude" while its executable's name is the version; the row must
// stay alive across ticks and still die when the process is killed.
TEST_F(InteractiveSession, ANativeInstallThroughAClaudeLinkLivesAndDies) {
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
    std::this_thread::sleep_for(2 * kTick + std::chrono::seconds(1));
    EXPECT_EQ(status(), "idle") << program().log();

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return status() == "dead"; }, kTick + std::chrono::seconds(5)))
        << popup->state().dump() << program().log();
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
