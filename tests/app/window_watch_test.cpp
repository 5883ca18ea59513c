// The terminal-window watch against the recording terminal host: group labels,
// a closed window with several sessions moving them to Recently closed as one
// group, a window with one session left to the normal close, and sessions
// that moved elsewhere or were seen too long ago.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tallyhand::app
