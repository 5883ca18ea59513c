#include <gtest/gtest.h>

#include "app/data/data_dir.hpp"
#include "app/data/settings.hpp"
#include "core/common/fs.hpp"
#include "app/desktop/windows.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::platform;
using tallyhand::test::make_monitor;
using tallyhand::test::WindowOptions;
using tallyhand::test::WindowShell;

namespace {

WindowOptions one_screen(PhysicalRect work, double scale = 1.0, std::uint32_t w = 1920, std::uint32_t h = 1080) {
    WindowOptions o;
    o.monitors = {make_monitor(0, 0, w, h, scale, work)};
    return o;
}

TrayRect physical_rect(double x, double y, double w, double h) { return TrayRect{x, y, false, w, h, false}; }

}  // namespace

// ------------------------------------------------------------- placement --

TEST(PopupPlacement, NextToTheTrayIcon) {
    struct Case {
        const char* name;
        PhysicalRect work;
        double scale;
        TrayRect icon;
        PhysicalPosition want;
    } cases[] = {
        // Lower half: above the icon; centred, then pulled left inside the area.
        {"taskbar bottom", {0, 0, 1920, 1040}, 1.0, physical_rect(1800, 1050, 24, 24), {1560, 584}},
        // Upper half: below the icon, and never raised to the area's top.
        {"taskbar top", {0, 40, 1920, 1040}, 1.0, physical_rect(1800, 4, 24, 24), {1560, 34}},
        {"icon at the left edge", {0, 0, 1920, 1040}, 1.0, physical_rect(2, 1050, 24, 24), {0, 584}},
        // A logical rectangle is scaled first: (1800, 1050, 24, 24) physical;
        // the popup is 450 x 575 at 125 %.
        {"logical icon", {0, 0, 1920, 1040}, 1.25, TrayRect{1440, 840, true, 19.2, 19.2, true}, {1470, 469}},
        // Too little room above the icon: raised to the area's top.
        {"short work area", {0, 0, 1920, 500}, 1.0, physical_rect(100, 400, 24, 24), {0, 0}},
        // Upper half and too little room below: lowered to the limit.
        {"no room below", {0, 0, 1920, 800}, 1.0, physical_rect(900, 390, 24, 24), {732, 340}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowShell s(one_screen(c.work, c.scale));
        auto popup = s.win("popup");
        ASSERT_TRUE(place_popup_near_tray(s.app, popup, c.icon));
        EXPECT_EQ(popup.outer_position().value(), c.want);
        EXPECT_EQ(programmatic_move_count(s.app), 1u);
    }
}

TEST(PopupPlacement, DockAndClamp) {
    struct Case {
        const char* name;
        DockSide side;  // None: clamp instead
        PhysicalRect work;
        PhysicalPosition from;
        PhysicalPosition want;
        std::uint32_t moves;
    } cases[] = {
        {"dock right, already there", DockSide::Right, {0, 0, 1920, 1040}, {1560, 100}, {1560, 100}, 0},
        {"dock right", DockSide::Right, {0, 0, 1920, 1040}, {100, 100}, {1560, 100}, 1},
        {"dock left", DockSide::Left, {0, 0, 1920, 1040}, {500, 300}, {0, 300}, 1},
        {"dock right, wider than the area", DockSide::Right, {0, 0, 300, 1040}, {100, 0}, {0, 0}, 1},
        {"clamp bottom right", DockSide::None, {0, 0, 1920, 1040}, {1800, 900}, {1560, 580}, 1},
        {"clamp top left", DockSide::None, {0, 0, 1920, 1040}, {-50, -20}, {0, 0}, 1},
        {"clamp larger than the area", DockSide::None, {10, 20, 300, 400}, {200, 200}, {10, 20}, 1},
        {"clamp inside", DockSide::None, {0, 0, 1920, 1040}, {100, 100}, {100, 100}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowShell s(one_screen(c.work));
        auto popup = s.win("popup");
        ASSERT_TRUE(popup.set_position(c.from));
        if (c.side == DockSide::None) {
            ASSERT_TRUE(clamp_popup_to_screen(s.app, popup));
        } else {
            ASSERT_TRUE(set_popup_dock(s.app, c.side));
            EXPECT_EQ(popup_dock(s.app), c.side);
        }
        EXPECT_EQ(popup.outer_position().value(), c.want);
        EXPECT_EQ(programmatic_move_count(s.app), c.moves);
    }
}

TEST(PopupPlacement, FullHeightFillsTheWorkArea) {
    // A 32-pixel title bar: outer 492, inner 460 on a work area 1040 high.
    WindowOptions o = one_screen({0, 0, 1920, 1040}, 1.0);
    o.popup_decorations = true;
    WindowShell s(o);
    auto popup = s.win("popup");
    ASSERT_TRUE(popup.set_position(PhysicalPosition{200, 300}));
    ASSERT_TRUE(set_popup_full_height(s.app, true));
    EXPECT_TRUE(popup_full_height(s.app));
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{360, 1008}));
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{200, 0}));
    EXPECT_EQ(expected_popup_sizes(s.app), (std::vector<PhysicalSize>{{360, 1008}}));
    EXPECT_EQ(programmatic_move_count(s.app), 1u);
    // Already full height and at the top: nothing more is asked for.
    ASSERT_TRUE(layout_popup(s.app, popup));
    EXPECT_EQ(expected_popup_sizes(s.app).size(), 1u);
    EXPECT_EQ(programmatic_move_count(s.app), 1u);
    // Turning it off leaves the window alone.
    ASSERT_TRUE(set_popup_full_height(s.app, false));
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{360, 1008}));
}

// The windows' values belong to one shell: a second shell in the same process
// starts from its own, and one registered before use is the one used.
TEST(PopupPlacement, EachShellHasItsOwnWindowState) {
    WindowShell first;
    ASSERT_TRUE(set_popup_pinned(first.app, true));
    ASSERT_TRUE(record_tray_rect(first.app, physical_rect(1800, 1050, 24, 24)));
    expect_programmatic_move(first.app);
    WindowShell second;
    EXPECT_FALSE(popup_pinned(second.app));
    EXPECT_FALSE(tray_rect(second.app));
    EXPECT_EQ(programmatic_move_count(second.app), 0u);
    EXPECT_TRUE(popup_pinned(first.app));
    EXPECT_EQ(programmatic_move_count(first.app), 1u);
    EXPECT_EQ(window_state(second.app)->now_ms(), second.clock.now_ms());
    second.clock.advance(5);
    mark_quick_placement(second.app);
    EXPECT_EQ(quick_placement_mark(second.app), second.clock.now_ms());
    EXPECT_FALSE(quick_placement_mark(first.app));
}

TEST(PopupPlacement, ExpectedSizesAreScaledAndBounded) {
    WindowShell s(one_screen({0, 0, 1920, 1040}, 1.25));
    auto popup = s.win("popup");
    ASSERT_TRUE(set_popup_size(s.app, popup, 360, 300));
    EXPECT_EQ(expected_popup_sizes(s.app), (std::vector<PhysicalSize>{{450, 375}}));
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{450, 375}));
    for (std::uint32_t i = 1; i <= 64; ++i) ASSERT_TRUE(set_popup_size(s.app, popup, 360, 300 + i * 0.8));
    auto q = expected_popup_sizes(s.app);
    ASSERT_EQ(q.size(), 64u);  // 65 pushed, the first dropped
    EXPECT_EQ(q.front(), (PhysicalSize{450, 376}));
    EXPECT_EQ(q.back(), (PhysicalSize{450, 439}));
}

TEST(PopupPlacement, ShowPopupAndInView) {
    WindowShell s(one_screen({0, 0, 1920, 1080}));
    auto popup = s.win("popup");
    EXPECT_FALSE(popup_in_view(s.app));

    // Unpinned with a known icon: placed next to it, the user-moved flag cleared.
    ASSERT_TRUE(record_tray_rect(s.app, physical_rect(1800, 1050, 24, 24)));
    set_popup_user_moved(s.app, true);
    ASSERT_TRUE(show_popup(s.app));
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{1560, 584}));
    EXPECT_FALSE(popup_user_moved(s.app));
    EXPECT_TRUE(popup_in_view(s.app));
    s.driver.focus_other_program();
    EXPECT_FALSE(popup_in_view(s.app));  // shown, but another window has the focus

    // Pinned: stays where it is, keeps the flag, and is un-minimised, shown, focused.
    ASSERT_TRUE(popup.hide());
    ASSERT_TRUE(popup.set_position(PhysicalPosition{100, 100}));
    ASSERT_TRUE(set_popup_pinned(s.app, true));
    set_popup_user_moved(s.app, true);
    ASSERT_TRUE(popup.minimize());
    ASSERT_TRUE(show_popup(s.app));
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{100, 100}));
    EXPECT_TRUE(popup_user_moved(s.app));
    EXPECT_FALSE(popup.is_minimized().value());
    EXPECT_TRUE(popup_in_view(s.app));

    // A failing show fails the call; a failing placement does not.
    ASSERT_TRUE(set_popup_pinned(s.app, false));
    s.driver.fail(ShellOp::SetPosition, "no move", "popup");
    EXPECT_TRUE(show_popup(s.app));
    s.driver.fail(ShellOp::Show, "no show", "popup");
    auto r = show_popup(s.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no show");

    // Without the window: false, and nothing is rebuilt by asking.
    s.driver.clear_failures();
    ASSERT_TRUE(popup.destroy());
    EXPECT_FALSE(popup_in_view(s.app));
    EXPECT_FALSE(s.app.get_window("popup"));
}

TEST(PopupPlacement, RebuildsFromTheConfiguration) {
    test::LogCapture logs;
    WindowShell s;
    ASSERT_TRUE(s.win("popup").destroy());
    s.pump();
    auto popup = popup_window(s.app);
    ASSERT_TRUE(popup) << popup.error();
    EXPECT_TRUE(logs.contains({"WARN", "rebuilding from config (R-3.6)", "label=popup"}));
    // The rebuilt popup has its behaviour again: its own size is expected, and
    // its close button hides it.
    EXPECT_EQ(expected_popup_sizes(s.app).back(), popup->inner_size().value());
    ASSERT_TRUE(popup->show());
    ASSERT_TRUE(popup->close());
    s.pump();
    ASSERT_TRUE(s.app.get_window("popup"));
    EXPECT_FALSE(s.app.get_window("popup")->is_visible().value());

    auto missing = ensure_window_from_config(s.app, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no declarative window config for `nope`");
    ASSERT_TRUE(s.win("ask").destroy());
    s.driver.fail(ShellOp::BuildWindow, "cannot build", "ask");
    auto failed = ask_window(s.app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot build");
}

// ----------------------------------------------------------------- events --

TEST(PopupEvents, ProgramMovesAndSizesAreNotTheUsers) {
    WindowShell s(one_screen({0, 0, 1920, 1040}, 1.25));
    auto popup = s.win("popup");
    ASSERT_TRUE(install_popup_events(s.app, popup, s.settings()));
    EXPECT_EQ(expected_popup_sizes(s.app), (std::vector<PhysicalSize>{{450, 575}}));

    // Two programmatic moves, two events: both the program's.
    expect_programmatic_move(s.app);
    ASSERT_TRUE(popup.set_position(PhysicalPosition{10, 10}));
    expect_programmatic_move(s.app);
    ASSERT_TRUE(popup.set_position(PhysicalPosition{20, 20}));
    s.pump();
    EXPECT_FALSE(popup_user_moved(s.app));
    EXPECT_EQ(programmatic_move_count(s.app), 0u);
    ASSERT_TRUE(s.driver.user_move("popup", {30, 30}));
    s.pump();
    EXPECT_TRUE(popup_user_moved(s.app));

    // A resize matching a newer entry removes it and every older one.
    expect_programmatic_size(s.app, 450, 375);
    expect_programmatic_size(s.app, 450, 500);
    ASSERT_TRUE(s.driver.user_resize("popup", {450, 500}));
    s.pump();
    EXPECT_TRUE(expected_popup_sizes(s.app).empty());
    EXPECT_FALSE(popup_user_size(s.app));
    ASSERT_TRUE(popup.minimize());  // 0 x 0: not a size the user chose
    s.pump();
    EXPECT_FALSE(popup_user_size(s.app));
    ASSERT_TRUE(popup.unminimize());
    ASSERT_TRUE(s.driver.user_resize("popup", {450, 375}));
    s.pump();
    ASSERT_TRUE(popup_user_size(s.app));
    EXPECT_EQ(*popup_user_size(s.app), (LogicalSize{360, 300}));
}

TEST(PopupEvents, PinnedPositionIsSavedWithAThrottle) {
    WindowShell s(one_screen({0, 0, 1920, 1040}, 1.25));
    auto popup = s.win("popup");
    ASSERT_TRUE(install_popup_events(s.app, popup, s.settings()));
    ASSERT_TRUE(set_popup_pinned(s.app, true));
    struct Step {
        std::uint64_t at_ms;
        PhysicalPosition to;
        std::optional<Position> saved;  // popupPos after the event
    } steps[] = {
        {0, {1536, -25}, Position{1228.8, -20}},
        {100, {1000, 100}, Position{1228.8, -20}},
        {200, {1100, 100}, Position{1228.8, -20}},
        {300, {1200, 100}, Position{960, 80}},
    };
    const auto start = s.clock.now_ms();
    for (const auto& st : steps) {
        s.clock.set(start + st.at_ms);
        ASSERT_TRUE(s.driver.user_move("popup", st.to));
        s.pump();
        EXPECT_EQ(load_settings(test::real_disk, s.data()).popup_pos, st.saved) << st.at_ms;
    }
}

TEST(PopupEvents, UnpinnedMovesAreNotSaved) {
    test::LogCapture logs;
    WindowShell s;
    auto popup = s.win("popup");
    ASSERT_TRUE(install_popup_events(s.app, popup, s.settings()));
    ASSERT_TRUE(s.driver.user_move("popup", {40, 50}));
    s.pump();
    EXPECT_TRUE(popup_user_moved(s.app));
    EXPECT_FALSE(std::filesystem::exists(s.data() / "settings.json"));
}

TEST(PopupEvents, FailedSavesAreLoggedAndLost) {
    test::LogCapture logs;
    WindowShell s;
    // A data folder that cannot be written.
    test::TempDir other;
    test::write_file(other / "file", "x");
    ASSERT_TRUE(install_popup_events(
        s.app, s.win("popup"),
        std::make_shared<SettingsFile>(std::make_shared<disk::RealDisk>(), other / "file" / "data")));
    ASSERT_TRUE(set_popup_pinned(s.app, true));
    ASSERT_TRUE(s.driver.user_move("popup", {60, 70}));
    s.pump();
    EXPECT_TRUE(logs.contains({"WARN", "failed to persist popup position (R-25.2/§48)", "key=popupPos"}));
}

TEST(PopupEvents, PositionText) {
    struct Case {
        double x, y;
        const char* want;
    } cases[] = {
        {1228.8, -20, "1228.8,-20"},
        {1560, 584, "1560,584"},
        {-0.0, 0.5, "0,0.5"},
        {0.1 + 0.2, -7.25, "0.30000000000000004,-7.25"},
        {1e21, 1, "1000000000000000000000,1"},
    };
    for (const auto& c : cases) EXPECT_EQ(position_text(c.x, c.y), c.want);
}

// -------------------------------------------------------------- ask window --

TEST(AskWindow, CentredOnThePointersScreen) {
    WindowOptions two;
    two.monitors = {make_monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1080}),
                    make_monitor(1920, 0, 2560, 1440, 1.0, {1920, 0, 2560, 1400})};
    WindowShell s(two);
    auto ask = s.win("ask");
    s.driver.set_cursor_position({3000, 700});
    ASSERT_TRUE(show_ask_window(s.app));
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{2990, 570}));
    EXPECT_TRUE(ask.is_visible().value());
    EXPECT_FALSE(ask.is_focused().value());

    // Already visible: shown again where it is, even with the pointer elsewhere.
    s.driver.set_cursor_position({100, 100});
    ASSERT_TRUE(show_ask_window(s.app));
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{2990, 570}));

    // Hidden and the pointer unreadable: centred on the window's own screen.
    ASSERT_TRUE(hide_ask_window(s.app));
    EXPECT_FALSE(ask.is_visible().value());
    ASSERT_TRUE(ask.set_position(PhysicalPosition{100, 100}));
    s.driver.fail(ShellOp::CursorPosition, "no pointer");
    ASSERT_TRUE(show_ask_window(s.app));
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{750, 410}));
    // The pointer off every screen: the window's screen as well.
    s.driver.clear_failures();
    ASSERT_TRUE(hide_ask_window(s.app));
    ASSERT_TRUE(ask.set_position(PhysicalPosition{2000, 100}));
    s.driver.set_cursor_position({-500, -500});
    ASSERT_TRUE(show_ask_window(s.app));
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{2990, 570}));
    EXPECT_EQ(programmatic_move_count(s.app), 0u);  // the popup's count is not touched
}

TEST(AskWindow, LargerThanTheWorkAreaAndRebuilt) {
    test::LogCapture logs;
    WindowShell s(one_screen({0, 0, 400, 200}, 1.0, 400, 200));
    auto ask = s.win("ask");
    s.driver.set_cursor_position({10, 10});
    ASSERT_TRUE(show_ask_window(s.app));
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{0, 0}));

    ASSERT_TRUE(ask.destroy());
    s.pump();
    ASSERT_TRUE(hide_ask_window(s.app));
    EXPECT_TRUE(logs.contains({"rebuilding from config (R-3.6)", "label=ask"}));
    ASSERT_TRUE(s.app.get_window("ask"));
    EXPECT_FALSE(s.app.get_window("ask")->is_visible().value());
}

TEST(SurfaceTasks, EachTaskRunsItsOperationAndLogsItsFailure) {
    struct Case {
        SurfaceTask task;
        const char* window;   // the window it brings up (or hides)
        const char* warning;  // null: dropped
    } cases[] = {
        {SurfaceTask::ToastClickAsk, "ask", "failed to open window from toast click"},
        {SurfaceTask::ToastClickOther, "popup", "failed to open window from toast click"},
        {SurfaceTask::FailedToastAction, "popup", nullptr},
        {SurfaceTask::FailedJump, "popup", "failed to open popup after a failed jump"},
        {SurfaceTask::AskLink, "ask", "failed to show the ask window from a link"},
        {SurfaceTask::SecondInstance, "popup", "failed to surface popup for second instance"},
        {SurfaceTask::NewAsk, "ask", "failed to show ask window"},
        {SurfaceTask::NewPerm, "ask", "failed to show ask window for perm"},
        {SurfaceTask::OrphanedAsks, "ask", "failed to show ask window for orphaned asks"},
        {SurfaceTask::PromptsPending, "ask", "failed to surface ask window"},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + std::string(" ") + (c.warning ? c.warning : "(dropped)"));
        WindowShell s;
        ASSERT_TRUE(post_surface_task(s.app, c.task));
        EXPECT_FALSE(s.win(c.window).is_visible().value());  // only on the main thread's turn
        s.pump();
        EXPECT_TRUE(s.win(c.window).is_visible().value());

        ASSERT_TRUE(s.win(c.window).hide());
        s.driver.fail(ShellOp::Show, "show refused " + std::to_string(int(c.task)), c.window);
        ASSERT_TRUE(post_surface_task(s.app, c.task));
        s.pump();
        bool logged = logs.contains({"WARN", "show refused " + std::to_string(int(c.task))});
        if (c.warning) {
            EXPECT_TRUE(logs.contains({"WARN", c.warning, "show refused " + std::to_string(int(c.task))}));
        } else {
            EXPECT_FALSE(logged);
        }
    }
    WindowShell s;
    ASSERT_TRUE(s.win("ask").show());
    ASSERT_TRUE(post_surface_task(s.app, SurfaceTask::NothingPending));
    s.pump();
    EXPECT_FALSE(s.win("ask").is_visible().value());
}

// -------------------------------------------------------------- quick menu --

TEST(QuickMenu, TogglesBetweenMenuAndPopup) {
    test::LogCapture logs;
    WindowShell s;
    auto quick = s.win("quick");
    auto popup = s.win("popup");
    s.driver.set_cursor_position({1234.5, 678});
    toggle_quick_menu(s.app);
    // The page shows the menu itself; here only the anchor is taken.
    ASSERT_TRUE(quick_anchor(s.app));
    EXPECT_EQ(*quick_anchor(s.app), (PhysicalPoint{1234.5, 678}));
    EXPECT_FALSE(quick.is_visible().value());
    EXPECT_FALSE(popup.is_visible().value());

    // A second press while the menu is open: the menu goes, the popup comes.
    ASSERT_TRUE(quick.show());
    toggle_quick_menu(s.app);
    EXPECT_FALSE(quick.is_visible().value());
    EXPECT_TRUE(popup.is_visible().value());

    // The pointer cannot be read: no anchor, the open event still goes out.
    ASSERT_TRUE(popup.hide());
    s.driver.fail(ShellOp::CursorPosition, "no pointer");
    toggle_quick_menu(s.app);
    EXPECT_FALSE(quick_anchor(s.app));
    EXPECT_FALSE(popup.is_visible().value());

    // The open event cannot be sent: warned, and the popup opens instead.
    s.driver.fail(ShellOp::Emit, "no page", "quick");
    toggle_quick_menu(s.app);
    EXPECT_TRUE(logs.contains({"WARN", "quick menu: failed to notify; opening the keelson", "no page"}));
    EXPECT_TRUE(popup.is_visible().value());

    // The popup cannot be shown either: warned.
    ASSERT_TRUE(popup.hide());
    s.driver.fail(ShellOp::Show, "no show", "popup");
    open_popup_from_quick(s.app);
    EXPECT_TRUE(logs.contains({"WARN", "quick-jump: failed to open popup", "no show"}));
}

TEST(QuickMenu, SwitchedOffOrMissingOpensThePopup) {
    WindowShell s;
    ASSERT_TRUE(s.settings()->update("quickMenu", SettingValue(false)));
    ASSERT_TRUE(s.win("quick").show());
    toggle_quick_menu(s.app);
    EXPECT_FALSE(s.win("quick").is_visible().value());
    EXPECT_TRUE(s.win("popup").is_visible().value());
    EXPECT_FALSE(quick_anchor(s.app));

    ASSERT_TRUE(s.settings()->update("quickMenu", SettingValue(true)));
    ASSERT_TRUE(s.win("popup").hide());
    ASSERT_TRUE(s.win("quick").destroy());
    toggle_quick_menu(s.app);
    EXPECT_TRUE(s.win("popup").is_visible().value());
}

TEST(QuickMenu, SavesTheUsersMoveAndResizeOnce) {
    WindowShell s(one_screen({0, 0, 1920, 1040}, 1.25));
    ASSERT_TRUE(install_quick_events(s.app));
    auto quick = s.win("quick");
    ASSERT_TRUE(quick.show());
    s.pump();

    // Within 400 ms of the placement: the placement's own events.
    mark_quick_placement(s.app);
    ASSERT_TRUE(s.driver.user_move("quick", {700, 300}));
    s.pump();
    EXPECT_FALSE(quick_geometry_writer_running(s.app));
    s.clock.advance(399);
    ASSERT_TRUE(s.driver.user_move("quick", {710, 300}));
    s.pump();
    EXPECT_FALSE(quick_geometry_writer_running(s.app));

    // Later, a move and a resize in one burst: one write of each key.
    s.clock.advance(1);
    const auto writes_before = disk::atomic_write_count();
    ASSERT_TRUE(s.driver.user_move("quick", {1560, 584}));
    ASSERT_TRUE(s.driver.user_resize("quick", {500, 377}));
    ASSERT_TRUE(s.driver.user_minimize("quick"));  // 0 x 0 is not a size
    s.pump();
    EXPECT_TRUE(quick_geometry_writer_running(s.app));
    ASSERT_TRUE(s.wait_until([&] { return load_settings(test::real_disk, s.data()).quick_menu_size.has_value(); }));
    auto saved = load_settings(test::real_disk, s.data());
    EXPECT_EQ(saved.quick_menu_pos, (Position{1560, 584}));  // physical pixels
    EXPECT_EQ(saved.quick_menu_size, (Size{400, 302}));      // 301.6 logical, rounded
    EXPECT_EQ(disk::atomic_write_count() - writes_before, 2u);

    // Hidden: nothing is recorded.
    ASSERT_TRUE(quick.hide());
    ASSERT_TRUE(s.driver.user_move("quick", {0, 0}));
    s.pump();
    EXPECT_FALSE(quick_geometry_writer_running(s.app));
}

TEST(QuickMenu, ADragIsSavedInBurstsEndingAtTheLastPosition) {
    WindowShell s;
    ASSERT_TRUE(install_quick_events(s.app));
    ASSERT_TRUE(s.win("quick").show());
    const auto writes_before = disk::atomic_write_count();
    int moves = 0;
    for (int i = 1; i <= 16; ++i, ++moves) {
        ASSERT_TRUE(s.driver.user_move("quick", {100 + i * 10, 200}));
        s.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(s.wait_until([&] {
        return !quick_geometry_writer_running(s.app) &&
               load_settings(test::real_disk, s.data()).quick_menu_pos == Position{260, 200};
    }));
    const auto writes = disk::atomic_write_count() - writes_before;
    EXPECT_GE(writes, 1u);
    EXPECT_LT(writes, std::uint64_t(moves));
}

TEST(QuickMenu, FrontWatchClosesTheMenuWhenAnotherWindowComesToTheFront) {
    test::LogCapture logs;
    WindowShell s;
    ASSERT_TRUE(install_quick_events(s.app));
    auto quick = s.win("quick");
    ASSERT_TRUE(quick.show());
    ASSERT_TRUE(quick.set_focus());
    s.pump();

    // Focus lost to the menu's own content: the menu is still in front, the
    // watch keeps polling.
    on_quick_window_event(s.app, quick, WindowEvent::focused(false));
    EXPECT_TRUE(quick_front_watch_running(s.app));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(quick_front_watch_running(s.app));
    on_quick_window_event(s.app, quick, WindowEvent::focused(false));  // no second watch

    // Another program in front, and the close event cannot be sent: hidden directly.
    s.driver.fail(ShellOp::Emit, "page gone", "quick");
    s.driver.focus_other_program();
    ASSERT_TRUE(s.wait_until([&] { return !quick_front_watch_running(s.app); }));
    EXPECT_TRUE(logs.contains({"WARN", "quick menu: failed to send close; hiding", "page gone"}));
    EXPECT_FALSE(quick.is_visible().value());

    // A menu that is already hidden ends the watch without a close event.
    s.driver.clear_failures();
    on_quick_window_event(s.app, quick, WindowEvent::focused(false));
    ASSERT_TRUE(s.wait_until([&] { return !quick_front_watch_running(s.app); }));
}
