// The window sizing commands: their geometry as tables, and the commands
// themselves on the shell's window model.
#include <gtest/gtest.h>

#include "app/commands/ui_commands.hpp"
#include "app/commands/window_commands.hpp"
#include "app/data/settings.hpp"
#include "app/desktop/windows.hpp"
#include "core/common/json.hpp"
#include "platform/shell/invoke.hpp"
#include "tests/app/window_fixture.hpp"

namespace tallyhand::app {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalRect;
using platform::PhysicalSize;

// Builds a monitor at the given place. Without `work` the work area is the whole screen, so a row
// that needs a taskbar has to pass its own rectangle.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0,
                std::optional<PhysicalRect> work = std::nullopt) {
    Monitor m;
    m.name = "m";
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = work.value_or(PhysicalRect{x, y, w, h});
    m.scale_factor = scale;
    return m;
}

// Sends one command through the UI handler as if it came from the window `label`, and returns the
// answer as text. A failed call comes back with a leading "!", so one string comparison checks
// both the outcome and the message. Nothing pumps the shell here, so a command that answered on a
// later turn would give "(no answer)".
std::string invoke_command(test::WindowShell& shell, std::string command, json::Value args, std::string label) {
    // Shared with the responder, which keeps its own reference: an answer given after this
    // function has returned still has somewhere to write.
    auto answer = std::make_shared<std::optional<std::string>>();
    platform::InvokeCall call{
        std::move(command), std::move(args), std::move(label),
        platform::Responder([answer](bool ok, std::string text) { *answer = (ok ? "" : "!") + text; })};
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(ui_invoke_handler(shell.app, call));
    return answer->value_or("(no answer)");
}

TEST(WindowGeometry, PopupAndAskHeights) {
    // The height follows the content between 160 and 560, both ends included. A fraction passes
    // unrounded (300.5), and a negative height is raised to 160.
    struct Popup {
        double content, height;
    } popup[] = {{100, 160}, {160, 160}, {300.5, 300.5}, {560, 560}, {900, 560}, {-5, 160}};
    for (const auto& c : popup) EXPECT_EQ(popup_target_height(c.content), c.height) << c.content;

    // The cap is in logical pixels: 1200 physical at scale 2 counts as 600, and gives the same 576
    // as a 600 px screen. The rows agree with 24 px taken off the work area: 600 - 24 = 576, while
    // 150 - 24 = 126 is lifted to the minimum of 140. 640 is the ceiling, and also the answer
    // without a monitor.
    struct Cap {
        const char* what;
        std::optional<Monitor> m;
        double cap;
    } caps[] = {
        {"1080 px work area", monitor(0, 0, 1920, 1080), 640},
        {"600 px work area", monitor(0, 0, 1024, 600), 576},
        {"150 px work area", monitor(0, 0, 400, 150), 140},
        {"scale 2 on 1200 px", monitor(0, 0, 2400, 1200, 2.0), 576},
        {"work area less a taskbar", monitor(0, 0, 1366, 768, 1.0, PhysicalRect{0, 0, 1366, 600}), 576},
        {"no monitor", std::nullopt, 640},
    };
    for (const auto& c : caps) EXPECT_EQ(ask_height_cap(c.m), c.cap) << c.what;
    // The second argument is the cap from above; the lower bound stays 140 whatever the content
    // asks for.
    EXPECT_EQ(ask_target_height(1000, 576), 576);
    EXPECT_EQ(ask_target_height(20, 576), 140);
    EXPECT_EQ(ask_target_height(300, 576), 300);
}

TEST(WindowGeometry, QuickMenuPlacement) {
    const Monitor main = monitor(0, 0, 1920, 1080);
    // Negative coordinates, a scale of 1.5 and a work area 40 px shorter than the screen, so that
    // sign, scaling and taskbar errors show up in one row.
    const Monitor left = monitor(-1280, 0, 1280, 1024, 1.5, PhysicalRect{-1280, 0, 1280, 984});
    const std::vector<Monitor> screens{main, left};
    // Stands in for the shell's monitor lookup. It answers nullopt for a point on no screen, which
    // the saved place at 5000,5000 relies on to reach the pointer fallback.
    auto on = [&](double x, double y) -> std::optional<Monitor> {
        for (const auto& m : screens)
            if (m.rect().contains(x, y)) return m;
        return std::nullopt;
    };
    // `width`, `height` and `size` are logical, while `anchor`, `pos` and `expected` are physical.
    // In the scaled row 300 x 200 becomes 450 x 300; x is -100.7 - 450 = -550.7, truncated toward
    // zero to -550, and y flips to 900 - 300 = 600 because 1200 passes the work area's bottom at
    // 984.
    struct Case {
        const char* what;
        platform::PhysicalPoint anchor;
        double width, height;
        QuickMenuAt at;
        std::optional<Position> pos;
        std::optional<Size> size;
        bool monitors;
        QuickPlacement expected;
    } cases[] = {
        {"right of and below the pointer",
         {500, 300},
         300,
         200,
         QuickMenuAt::Mouse,
         {},
         {},
         true,
         {{500, 300}, {300, 200}}},
        {"100 px from the right edge: flips left",
         {1820, 300},
         300,
         200,
         QuickMenuAt::Mouse,
         {},
         {},
         true,
         {{1520, 300}, {300, 200}}},
        {"near the bottom: flips up",
         {500, 1000},
         300,
         200,
         QuickMenuAt::Mouse,
         {},
         {},
         true,
         {{500, 800}, {300, 200}}},
        {"both corners", {1900, 1070}, 300, 200, QuickMenuAt::Mouse, {}, {}, true, {{1600, 870}, {300, 200}}},
        {"too small: 280 x 120", {10, 10}, 100, 50, QuickMenuAt::Mouse, {}, {}, true, {{10, 10}, {280, 120}}},
        {"too tall: 480", {10, 10}, 300, 900, QuickMenuAt::Mouse, {}, {}, true, {{10, 10}, {300, 480}}},
        {"stored size: its width, never taller",
         {10, 10},
         500,
         400,
         QuickMenuAt::Mouse,
         {},
         Size{350, 250},
         true,
         {{10, 10}, {350, 250}}},
        {"stored size taller than the content",
         {10, 10},
         500,
         200,
         QuickMenuAt::Mouse,
         {},
         Size{350, 250},
         true,
         {{10, 10}, {350, 200}}},
        {"scaled monitor on the left, fraction truncated",
         {-100.7, 900},
         300,
         200,
         QuickMenuAt::Mouse,
         {},
         {},
         true,
         {{-550, 600}, {450, 300}}},
        {"last: the saved place",
         {500, 300},
         300,
         200,
         QuickMenuAt::Last,
         Position{100, 120},
         {},
         true,
         {{100, 120}, {300, 200}}},
        {"last: kept inside the work area",
         {500, 300},
         300,
         200,
         QuickMenuAt::Last,
         Position{1900, 1000},
         {},
         true,
         {{1620, 880}, {300, 200}}},
        {"last: a place on no monitor falls back to the pointer",
         {500, 300},
         300,
         200,
         QuickMenuAt::Last,
         Position{5000, 5000},
         {},
         true,
         {{500, 300}, {300, 200}}},
        {"mouse: the saved place is ignored",
         {500, 300},
         300,
         200,
         QuickMenuAt::Mouse,
         Position{100, 120},
         {},
         true,
         {{500, 300}, {300, 200}}},
        {"no monitor at all: 1920 x 1080 at the origin",
         {1800, 1000},
         300,
         200,
         QuickMenuAt::Mouse,
         {},
         {},
         false,
         {{1500, 800}, {300, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuickPlaceInput in;
        in.anchor = c.anchor;
        in.width = c.width;
        in.height = c.height;
        in.at = c.at;
        in.stored_pos = c.pos;
        in.stored_size = c.size;
        // Left unset for the row without monitors, which then has to flip against the assumed 1920
        // x 1080 screen: 1800 - 300 = 1500 and 1000 - 200 = 800.
        if (c.monitors) {
            in.monitor_at = on;
            in.primary = main;
        }
        const auto got = quick_menu_placement(in);
        EXPECT_EQ(got.position, c.expected.position) << got.position.x << "," << got.position.y;
        EXPECT_EQ(got.size, c.expected.size) << got.size.width << "x" << got.size.height;
    }
    // A menu larger than a small work area is cut to it and pinned to its corner.
    QuickPlaceInput small;
    small.anchor = {50, 50};
    small.width = 400;
    small.height = 300;
    // The lookup ignores the point, so wherever the menu is tried it is measured against this 320
    // x 200 screen.
    small.monitor_at = [](double, double) { return std::optional<Monitor>(monitor(0, 0, 320, 200)); };
    EXPECT_EQ(quick_menu_placement(small), (QuickPlacement{{0, 0}, {320, 200}}));
}

TEST(WindowCommands, ResizePopupFitsTheContentUnlessTheUserSizedIt) {
    test::WindowShell shell;
    auto popup = shell.win("popup");
    // Needed for the second half of the test: these handlers are what tell a user's resize from
    // the program's own. Installing them also records the popup's present size as expected.
    ASSERT_TRUE(install_popup_events(shell.app, popup, shell.settings()));
    EXPECT_EQ(invoke_command(shell, "resize_popup", {{"contentHeight", 100}}, "popup"), "null");
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{360, 160}));
    EXPECT_EQ(invoke_command(shell, "resize_popup", {{"contentHeight", 900}}, "popup"), "null");
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{360, 560}));
    // The same height again (within a pixel): no resize is asked for.
    const auto waiting = expected_popup_sizes(shell.app).size();
    // 560.4 is first limited to 560, the height the popup already has.
    EXPECT_EQ(invoke_command(shell, "resize_popup", {{"contentHeight", 560.4}}, "popup"), "null");
    // A resize by the program adds an entry to this list, and nothing has been pumped since the
    // count was taken, so an equal length means no resize was requested.
    EXPECT_EQ(expected_popup_sizes(shell.app).size(), waiting);
    // A numeric string is not converted; the call fails and names the argument.
    EXPECT_EQ(invoke_command(shell, "resize_popup", {{"contentHeight", "300"}}, "popup"),
              "!invalid args `contentHeight` for command `resize_popup`: expected a number, found a string");

    // The user drags the border: the popup keeps their size.
    shell.pump();
    // The pump before this delivers the program's own resizes. 400 x 500 matches no size the
    // program asked for, so the next pump records it as the user's choice.
    ASSERT_TRUE(shell.driver.user_resize("popup", PhysicalSize{400, 500}));
    shell.pump();
    ASSERT_TRUE(popup_user_size(shell.app));
    // Leaving the window alone still counts as success, so the page gets "null" and not an error.
    EXPECT_EQ(invoke_command(shell, "resize_popup", {{"contentHeight", 200}}, "popup"), "null");
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{400, 500}));
}

TEST(WindowCommands, ResizeAskCapsAtTheWorkAreaAndStaysOnScreen) {
    test::WindowOptions o;
    // 600 px high at scale 1, which makes the cap 576 as in the table above; the width of 420
    // comes from the fixture's ask window.
    o.monitors = {monitor(0, 0, 1024, 600)};
    test::WindowShell shell(o);
    auto ask = shell.win("ask");
    EXPECT_EQ(invoke_command(shell, "resize_ask", {{"contentHeight", 2000}}, "ask"), "null");
    EXPECT_EQ(ask.inner_size().value(), (PhysicalSize{420, 576}));
    EXPECT_EQ(invoke_command(shell, "resize_ask", {{"contentHeight", 10}}, "ask"), "null");
    EXPECT_EQ(ask.inner_size().value(), (PhysicalSize{420, 140}));
    // Unchanged height, window pushed off the screen: moved back inside.
    ASSERT_TRUE(ask.set_position(PhysicalPosition{2000, 900}));
    // The height is already 140, so this fails if the command returns early on an unchanged height
    // before it checks the position.
    EXPECT_EQ(invoke_command(shell, "resize_ask", {{"contentHeight", 140}}, "ask"), "null");
    auto pos = ask.outer_position().value();
    // Checks the right and bottom edges, the two the window was pushed past, and leaves the exact
    // position open.
    EXPECT_LE(pos.x + 420, 1024);
    EXPECT_LE(pos.y + 140, 600);
}

TEST(WindowCommands, QuickMenuPlaceShowsTheMenuByThePointer) {
    test::WindowShell shell;
    auto quick = shell.win("quick");
    // No hotkey toggle has stored an anchor in this shell, so the menu is placed from the pointer.
    // Both axes flip: 1850 - 300 = 1550 and 1000 - 200 = 800.
    shell.driver.set_cursor_position({1850, 1000});
    EXPECT_EQ(invoke_command(shell, "quick_menu_place", {{"width", 300}, {"height", 200}}, "quick"), "null");
    EXPECT_EQ(quick.outer_position().value(), (PhysicalPosition{1550, 800}));
    EXPECT_EQ(quick.inner_size().value(), (PhysicalSize{300, 200}));
    EXPECT_TRUE(quick.is_visible().value());
    EXPECT_TRUE(quick.is_focused().value());
    // The mark carries the time of the placement; the quick menu's event handler uses it to keep
    // the moves that follow from being saved as the user's.
    EXPECT_TRUE(quick_placement_mark(shell.app));
    EXPECT_EQ(invoke_command(shell, "quick_menu_place", {{"width", 300}}, "quick"),
              "!invalid args `height` for command `quick_menu_place`: missing required key height");
    // The saved place and size, when the settings ask for them.
    test::write_file(shell.data() / "settings.json", R"({"quickMenuAt": "last", "quickMenuPos": {"x": 40, "y": 60},)"
                                                     R"( "quickMenuSize": {"width": 320, "height": 150}})");
    // Hidden first, so that the visibility check at the end proves the second call showed the menu
    // again.
    ASSERT_TRUE(quick.hide());
    // The file was written after the shell was built, so the command has to pick up the settings
    // as they are now. The saved width of 320 replaces 300, and the saved height of 150 limits the
    // content's 200.
    EXPECT_EQ(invoke_command(shell, "quick_menu_place", {{"width", 300}, {"height", 200}}, "quick"), "null");
    // The pointer has not moved since the first placement, so 40,60 can come only from the
    // settings.
    EXPECT_EQ(quick.outer_position().value(), (PhysicalPosition{40, 60}));
    EXPECT_EQ(quick.inner_size().value(), (PhysicalSize{320, 150}));
    EXPECT_TRUE(quick.is_visible().value());
}

}  // namespace
}  // namespace tallyhand::app
