// The liveness pass and the terminal-window watch against real processes of
// this machine: programs whose executable is named `claude` run in the panes
// of a tmux server of the test's own, read through /proc and the tmux host.
// The table's clock is the test's, so the five minutes before a dead row
// retires pass at once without changing the rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/engine/maintenance.hpp"
#include "app/terminal/services.hpp"
#include "app/engine/window_watch.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/linux/tmux_fixture.hpp"

namespace tallyhand::app {
namespace {

using test::eventually;
using test::TickRig;
using test::TmuxFixture;

struct RealRig : TickRig {
    explicit RealRig(TmuxFixture& t) {
        // `cat` copied under Claude Code's name, so /proc shows "claude".
        std::filesystem::copy_file("/bin/cat", t.dir() / "claude-bin");
        std::filesystem::create_directories(t.dir() / "named");
        std::filesystem::rename(t.dir() / "claude-bin", t.dir() / "named" / "claude");
        program = (t.dir() / "named" / "claude").string();
        auto procs = std::make_shared<platform::LinuxProcessControl>();
        auto terminal = std::make_shared<TerminalServices>();
        terminal->processes = procs;
        terminal->host =
            std::make_shared<platform::TmuxHost>(t.options(), std::make_shared<platform::LinuxLauncher>(), procs);
        ctx->terminal = terminal;
        real = procs;
    }
    std::vector<std::string> command() const { return {program, "-"}; }
    std::string program;
    std::shared_ptr<platform::LinuxProcessControl> real;
};

TEST(EngineOnThisMachine, AKilledSessionIsDeadInOneTickAndClosedAfterTheDelay) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    RealRig rig(t);
    const auto pane = t.new_session("work", rig.command());
    const std::uint32_t pid = t.pane_pid(pane);
    ASSERT_TRUE(eventually([&] { return rig.real->info(pid) && rig.real->info(pid)->name == "claude"; }));
    rig.add_row("0a", pid, "Real session");
    MaintenanceTick tick(rig.ctx, rig.services());
    EXPECT_TRUE(tick.liveness_pass(take_process_table(*rig.real)).empty());

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return rig.real->has_exited(pid); }));
    EXPECT_EQ(tick.liveness_pass(take_process_table(*rig.real)), std::vector<std::string>{"0a"});
    EXPECT_EQ(rig.row("0a")->status, core::Status::Dead);

    rig.clock.advance(kRetirementDelayMs);
    tick.liveness_pass(take_process_table(*rig.real));
    EXPECT_FALSE(rig.row("0a"));
    rig.ctx->store.see([](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 1u);
        EXPECT_EQ(store.closed[0].id, "0a");
        EXPECT_EQ(store.closed[0].title, "Real session");
    });
}

TEST(EngineOnThisMachine, KillingAWindowWithTwoSessionsClosesThemAsAGroup) {
    TmuxFixture t;
    ASSERT_TRUE(t.available());
    RealRig rig(t);
    const auto first = t.new_session("work", rig.command());
    std::vector<std::string> split{"split-window", "-d", "-t", first, "-P", "-F", "#{pane_id}", "--"};
    for (const auto& w : rig.command()) split.push_back(w);
    const auto second = t.line(split);
    const auto elsewhere = t.new_window("work", rig.command());
    rig.add_row("0a", t.pane_pid(first), "First");
    rig.add_row("0b", t.pane_pid(second), "Second");
    rig.add_row("0c", t.pane_pid(elsewhere), "Elsewhere");

    TerminalWindowWatch watch(rig.ctx, WindowWatchServices{&rig.clock, [&] { ++rig.pushes; }, {}});
    watch.pass();
    {
        auto groups = rig.ctx->groupings->window_groups();
        ASSERT_EQ(groups.size(), 3u);
        EXPECT_EQ(groups.at("0a"), groups.at("0b"));
        EXPECT_NE(groups.at("0a"), groups.at("0c"));
    }
    const std::string label = rig.ctx->groupings->window_groups().at("0a");
    ASSERT_TRUE(t.run({"kill-window", "-t", first}));
    // The host counts a window whose panes still run their programs as open
    // (tmux is asked only once one of them ended), and the programs end a
    // moment after tmux closed the window, later on a busy machine.
    for (const char* id : {"0a", "0b"}) {
        const std::uint32_t pid = rig.row(id)->claude_pid.value_or(0);
        ASSERT_TRUE(eventually([&] { return rig.real->has_exited(pid); })) << id;
    }
    rig.clock.advance(4'000);
    watch.pass();
    EXPECT_FALSE(rig.row("0a"));
    EXPECT_FALSE(rig.row("0b"));
    EXPECT_TRUE(rig.row("0c"));
    rig.ctx->store.see([&](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 2u);
        for (const auto& c : store.closed) {
            EXPECT_TRUE(c.window_closed);
            EXPECT_EQ(c.group, std::optional<std::string>(label));
        }
    });
}

}  // namespace
}  // namespace tallyhand::app
