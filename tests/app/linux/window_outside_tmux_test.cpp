// The terminal-window watch for sessions outside tmux, over the recording
// process table: a session's window is its terminal program, known by process
// id and start time, so a terminal program that closes with two sessions in
// it moves them to Recently closed as one group even when a new process has
// taken its id by the next pass.
#include <gtest/gtest.h>

#include <future>

#include "app/terminal/jump.hpp"
#include "app/terminal/services.hpp"
#include "app/engine/window_watch.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/app/tick_rig.hpp"

namespace tallyhand::app {
namespace {

using test::TickRig;

constexpr std::uint32_t kTtyA = 0x8801, kTtyB = 0x8802, kTtyC = 0x8803;

TEST(WindowWatchOutsideTmux, ATerminalProgramThatClosesTakesItsSessionsAsAGroup) {
    TickRig rig;
    // Two sessions in two tabs of one terminal program, a third in another.
    rig.processes->table = {
        {"systemd", 1, 0, 0, 1, 0},
        {"xterm", 100, 1, 0, 5'000, 0},
        {"bash", 200, 100, 200, 5'100, kTtyA},
        {"claude.exe", 300, 200, 200, 5'200, kTtyA},
        {"bash", 201, 100, 201, 5'300, kTtyB},
        {"claude.exe", 301, 201, 201, 5'400, kTtyB},
        {"xterm", 110, 1, 0, 5'500, 0},
        {"bash", 210, 110, 210, 5'600, kTtyC},
        {"claude.exe", 310, 210, 210, 5'700, kTtyC},
    };
    auto terminal = std::make_shared<TerminalServices>();
    terminal->processes = rig.processes;
    terminal->host = std::make_shared<platform::TmuxHost>(
        platform::TmuxOptions{}, std::make_shared<platform::fake::FakeLauncher>(), rig.processes);
    rig.ctx->terminal = terminal;
    rig.add_row("0a", 300, "First tab");
    rig.add_row("0b", 301, "Second tab");
    rig.add_row("0c", 310, "Another window");

    TerminalWindowWatch watch(rig.ctx, WindowWatchServices{&rig.clock, [&] { ++rig.pushes; }, {}});
    watch.pass();
    std::string label;
    {
        auto groups = rig.ctx->groupings->window_groups();
        ASSERT_EQ(groups.size(), 3u);
        EXPECT_EQ(groups.at("0a"), groups.at("0b"));
        EXPECT_NE(groups.at("0a"), groups.at("0c"));
        label = groups.at("0a");
    }
    const auto window = *platform::terminal_window_handle(rig.processes->table[1]);
    EXPECT_EQ(label, group_label(window, TickRig::kNow));

    // The first terminal program closes with its sessions; a new process takes its id.
    std::erase_if(rig.processes->table, [](const platform::ProcessEntry& e) {
        return e.pid == 100 || e.pid == 200 || e.pid == 300 || e.pid == 201 || e.pid == 301;
    });
    rig.processes->table.push_back({"make", 100, 1, 0, 9'000, 0});
    rig.clock.advance(4'000);
    watch.pass();
    EXPECT_FALSE(rig.row("0a"));
    EXPECT_FALSE(rig.row("0b"));
    EXPECT_TRUE(rig.row("0c"));
    // A wrong count ends the test here, not only the check.
    ASSERT_NO_FATAL_FAILURE(rig.ctx->store.see([&](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 2u);
        for (const auto& c : store.closed) {
            EXPECT_TRUE(c.window_closed) << c.id;
            EXPECT_EQ(c.group, std::optional<std::string>(label)) << c.id;
        }
    }));
    EXPECT_EQ(rig.pushes.load(), 1);
    EXPECT_EQ(rig.ctx->groupings->window_groups().size(), 1u);
}

// A jump to a session outside tmux cannot bring anything to the front here:
// it answers that the session's terminal cannot be reached, and runs nothing.
TEST(JumpOutsideTmux, SaysTheTerminalCannotBeReached) {
    for (const bool tmux_installed : {false, true}) {
        SCOPED_TRACE(tmux_installed ? "tmux installed, no pane holds the session" : "no tmux");
        auto processes = std::make_shared<platform::fake::FakeProcessControl>();
        processes->table = {
            {"systemd", 1, 0, 0, 1, 0},
            {"xterm", 100, 1, 0, 5'000, 0},
            {"bash", 200, 100, 200, 5'100, kTtyA},
            {"claude", 300, 200, 200, 5'200, kTtyA},
        };
        auto launcher = std::make_shared<platform::fake::FakeLauncher>();
        platform::TmuxOptions options;
        if (tmux_installed) options.tmux = "/usr/bin/tmux";  // answers every call with no panes
        platform::TmuxHost host(options, launcher, processes);
        // The window watch still knows the session's window.
        ASSERT_TRUE(host.find_console_window(300));

        std::promise<JumpResult> reply;
        auto answer = reply.get_future();
        jump_worker(JumpRequest{"0a", {"A title"}, "/", std::nullopt, 300, false}, host, *processes, std::move(reply));
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("could not reach the session's console: ")) << result.error();
        for (const auto& call : launcher->calls())
            for (const auto& arg : call.job.args) EXPECT_NE(arg, "select-window");
    }
}

}  // namespace
}  // namespace tallyhand::app
