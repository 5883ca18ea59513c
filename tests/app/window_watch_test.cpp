// The terminal-window watch against the recording terminal host: group labels,
// a closed window with several sessions moving them to Recently closed as one
// group, a window with one session left to the normal close, and sessions
// that moved elsewhere or were seen too long ago.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/terminal/services.hpp"
#include "app/engine/window_watch.hpp"
#include "platform/fake/fake_terminal.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

using platform::ConsoleWindow;
using test::TickRig;

struct WindowRig : TickRig {
    std::shared_ptr<platform::fake::FakeTerminalHost> host = std::make_shared<platform::fake::FakeTerminalHost>();
    WindowRig() {
        auto t = std::make_shared<TerminalServices>();
        t->host = host;
        t->processes = processes;
        ctx->terminal = t;
    }
    // A live session whose process shows in `window`.
    void session(const std::string& id, std::uint32_t pid, platform::WindowHandle window, std::string title = "") {
        add_row(id, pid, title.empty() ? "Title " + id : title);
        place(pid, window);
    }
    void place(std::uint32_t pid, platform::WindowHandle window) {
        host->windows[window];
        host->consoles.insert_or_assign(pid, Result<ConsoleWindow, platform::ConsoleError>(ConsoleWindow{window, ""}));
    }
    void close_window(platform::WindowHandle window) { host->windows.erase(window); }
    WindowWatchServices services() {
        return WindowWatchServices{&clock, [this] { ++pushes; }, {}};
    }
    // A copy of the closed entry, or none.
    std::optional<core::ClosedSession> closed(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) -> std::optional<core::ClosedSession> {
            for (const auto& c : store.closed)
                if (c.id == id) return c;
            return std::nullopt;
        });
    }
};

TEST(GroupLabel, HexHandleAndTime) { EXPECT_EQ(group_label(0x2a0c4, 1234), "w2a0c4-1234"); }

TEST(WindowWatch, AClosedWindowWithThreeSessionsKeepsThemAsAGroup) {
    WindowRig rig;
    rig.session("s1", 11, 0x2a0c4);
    rig.session("s3", 13, 0x2a0c4);
    rig.session("s2", 12, 0x2a0c4);
    rig.session("other", 20, 0x99);
    TerminalWindowWatch watch(rig.ctx, rig.services());
    watch.pass();
    const std::string label = "w2a0c4-" + std::to_string(TickRig::kNow);
    EXPECT_EQ(rig.ctx->groupings->window_groups().at("s1"), label);
    EXPECT_EQ(rig.ctx->groupings->window_groups().at("other"), "w99-" + std::to_string(TickRig::kNow));

    rig.clock.advance(4'000);
    rig.close_window(0x2a0c4);
    test::LogCapture log;
    watch.pass();
    EXPECT_TRUE(log.contains({"a terminal window with several sessions closed; keeping them (R-55)", "window=2a0c4",
                              "sessions=3", "kept=3"}));
    for (const char* id : {"s1", "s2", "s3"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(rig.row(id));
        ASSERT_TRUE(rig.closed(id));
        EXPECT_TRUE(rig.closed(id)->window_closed);
        EXPECT_EQ(rig.closed(id)->group, std::optional<std::string>(label));
        EXPECT_TRUE(rig.ctx->store.see([&](const core::SessionStore& store) { return store.tombstones.count(id); }));
    }
    EXPECT_TRUE(rig.row("other"));
    EXPECT_TRUE(rig.disk->exists("/data/closed-sessions.json"));
    EXPECT_EQ(rig.pushes.load(), 1);
    EXPECT_EQ(rig.ctx->groupings->window_groups(),
              (std::map<std::string, std::string>{{"other", "w99-" + std::to_string(TickRig::kNow)}}));
}

TEST(WindowWatch, OneSessionIsANormalClose) {
    WindowRig rig;
    rig.session("s1", 11, 7);
    rig.session("moved", 12, 7);
    TerminalWindowWatch watch(rig.ctx, rig.services());
    watch.pass();
    rig.place(12, 8);  // "moved" now lives in another open window
    rig.close_window(7);
    test::LogCapture log;
    watch.pass();
    EXPECT_TRUE(log.contains({"a terminal window with one session closed: a normal close (R-55)", "window=7"}));
    EXPECT_TRUE(rig.row("s1"));
    EXPECT_TRUE(rig.row("moved"));
    EXPECT_EQ(rig.pushes.load(), 0);
}

TEST(WindowWatch, EndedSessionsUntitledSessionsAndStaleSightings) {
    WindowRig rig;
    rig.session("ended-recently", 11, 5);
    rig.session("ended-long-ago", 12, 5);
    rig.session("untitled", 13, 5, "(no title)");
    TerminalWindowWatch watch(rig.ctx, rig.services());
    watch.pass();
    // Two end through their own hooks: one 30 s before the close, one 130 s.
    rig.ctx->store.with([](core::SessionStore& store) {
        for (auto [id, ago] : {std::pair{"ended-recently", 30'000}, std::pair{"ended-long-ago", 130'000}}) {
            auto row = core::remove_session(store, id);
            core::insert_closed_session(store, core::closed_session_from_row(*row, TickRig::kNow + 4'000 - ago));
        }
        store.closed_dirty = false;
    });
    rig.clock.advance(4'000);
    rig.close_window(5);
    {
        test::LogCapture log;
        watch.pass();
        EXPECT_TRUE(log.contains({"keeping them (R-55)", "sessions=3", "kept=1"}));
    }
    EXPECT_TRUE(rig.closed("ended-recently")->window_closed);
    EXPECT_FALSE(rig.closed("ended-long-ago")->window_closed);
    EXPECT_FALSE(rig.row("untitled"));
    EXPECT_FALSE(rig.closed("untitled"));

    // Sessions last seen 12,001 ms before the close are no longer listed.
    WindowRig late;
    late.session("a", 21, 6);
    late.session("b", 22, 6);
    TerminalWindowWatch w2(late.ctx, late.services());
    w2.pass();
    late.processes->table.clear();
    late.edit("b", [](auto& r) { r.status = r.raw_status = core::Status::Dead; });  // no longer a live target
    late.clock.advance(12'001);
    w2.pass();
    late.close_window(6);
    test::LogCapture log2;
    w2.pass();
    EXPECT_TRUE(log2.contains({"a normal close (R-55)"}));
}

// Sessions whose Claude Code has no terminal (`claude -p` from a script, the
// Agent SDK, many sessions on one process): each process is looked up once,
// and its miss is kept until the host's windows change or the session's
// process changes; then it is found.
TEST(WindowWatch, AProcessInNoWindowIsLookedUpOnceUntilSomethingChanges) {
    WindowRig rig;
    for (const char* id : {"sdk-1", "sdk-2", "sdk-3"}) rig.add_row(id, 30);
    rig.add_row("script", 31);
    auto finds = [&] {  // in any order
        auto f = rig.host->finds();
        std::sort(f.begin(), f.end());
        return f;
    };
    TerminalWindowWatch watch(rig.ctx, rig.services());
    watch.pass();
    EXPECT_EQ(finds(), (std::vector<std::uint32_t>{30, 31}));
    for (int i = 0; i < 3; ++i) {
        rig.clock.advance(4'000);
        watch.pass();
    }
    EXPECT_EQ(rig.host->finds().size(), 2u);
    EXPECT_TRUE(rig.ctx->groupings->window_groups().empty());

    // The host's windows changed: both are looked up again, once each.
    rig.place(30, 0x51);
    rig.host->version = 1;
    watch.pass();
    EXPECT_EQ(finds(), (std::vector<std::uint32_t>{30, 30, 31, 31}));
    for (const char* id : {"sdk-1", "sdk-2", "sdk-3"})
        EXPECT_EQ(rig.ctx->groupings->window_groups().at(id), "w51-" + std::to_string(TickRig::kNow + 12'000)) << id;

    // A session whose process changed (resumed in a terminal) is looked up
    // under its new process, with nothing else changed.
    rig.place(32, 0x52);
    rig.edit("script", [](auto& r) { r.claude_pid = 32; });
    watch.pass();
    EXPECT_EQ(rig.host->finds().back(), 32u);
    EXPECT_EQ(rig.host->finds().size(), 5u);
    EXPECT_TRUE(rig.ctx->groupings->window_groups().contains("script"));
}

// A window closing with many sessions of one process asks after that process
// once, not once per session.
TEST(WindowWatch, AClosedWindowAsksAfterEachProcessOnce) {
    WindowRig rig;
    for (int i = 0; i < 5; ++i) rig.session("s" + std::to_string(i), 40, 0x61);
    TerminalWindowWatch watch(rig.ctx, rig.services());
    watch.pass();
    const auto before = rig.host->finds().size();
    rig.close_window(0x61);
    rig.host->consoles.erase(40);
    rig.clock.advance(4'000);
    test::LogCapture log;
    watch.pass();
    EXPECT_TRUE(log.contains({"keeping them (R-55)", "sessions=5", "kept=5"}));
    EXPECT_EQ(rig.host->finds().size(), before + 1);
}

}  // namespace
}  // namespace tallyhand::app
