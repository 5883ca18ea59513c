/*
 * Checks the tray icon from its tooltip text to the ways its clicks and its Quit item act on the
 * program. Most click cases build the icon in a model shell, send a click through the driver, pump
 * the event loop and then look at the popup. The quit cases run a whole shell on a temporary data
 * folder, ask it to quit during set-up, and compare the exit code, the log and the files left
 * behind.
 */
#include <gtest/gtest.h>

#include "app/data/app_config.hpp"
#include "app/data/settings.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::platform;
using tallyhand::test::WindowShell;

// The counts keep the order of the arguments, a zero count drops its whole part, and the words do
// not change with the number ("1 needs you", "2 needs you"). The last case takes the largest
// 32-bit value, which would come out as -1 if it were printed as signed.
TEST(TrayTooltip, CountsInOrderWithoutZeros) {
    struct Case {
        std::uint32_t needs, working, waiting, idle, dead;
        const char* want;
    } cases[] = {
        {0, 0, 0, 0, 0, "Tallyhand — no sessions"},
        {2, 0, 1, 0, 3, "Tallyhand — 2 needs you · 1 waiting · 3 dead"},
        {0, 1, 0, 0, 0, "Tallyhand — 1 working"},
        {1, 2, 3, 4, 5, "Tallyhand — 1 needs you · 2 working · 3 waiting · 4 idle · 5 dead"},
        {0, 0, 0, 4294967295u, 0, "Tallyhand — 4294967295 idle"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.needs, c.working, c.waiting, c.idle, c.dead), c.want);
}

TEST(TrayIcon, BuiltWithItsMenuPictureAndTooltip) {
    WindowShell s;
    auto tray = build_tray(s.app);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ(tray->id(), "tallyhand-tray");
    EXPECT_EQ(tray->tooltip().value(), "Tallyhand — no sessions");
    auto menu = tray->menu().value();
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].id, "tallyhand-quit");
    EXPECT_EQ(menu[0].text, "Quit Tallyhand");
    EXPECT_TRUE(menu[0].enabled);
    auto icon = tray->icon().value();
    // 32 x 32 pixels of four bytes each.
    ASSERT_EQ(icon.size(), 4096u);
    // Grey wherever it is drawn: the centre is opaque, a corner transparent.
    const std::size_t centre = (16 * 32 + 16) * 4;
    // The centre pixel starts at byte (16 * 32 + 16) * 4 = 2112: three colour bytes, then 255 for
    // full opacity.
    EXPECT_EQ((std::vector<std::uint8_t>(icon.begin() + centre, icon.begin() + centre + 4)),
              (std::vector<std::uint8_t>{110, 118, 129, 255}));
    // Byte 3 is the fourth byte of the first pixel, its opacity.
    EXPECT_EQ(icon[3], 0);
    // A second icon under the same id cannot be built: set-up fails.
    EXPECT_FALSE(build_tray(s.app));
}

TEST(TrayIcon, LeftClickTogglesThePopupNextToTheIcon) {
    WindowShell s;
    ASSERT_TRUE(build_tray(s.app));
    auto popup = s.win("popup");
    // Clicks other than a left release leave the popup alone.
    ASSERT_TRUE(s.driver.click_tray(kTrayId, MouseButton::Right));
    ASSERT_TRUE(s.driver.click_tray(kTrayId, MouseButton::Left, ButtonState::Down));
    // A left release of the wrong event kind: the button and its state alone do not make a click.
    ASSERT_TRUE(s.driver.click_tray(kTrayId, MouseButton::Left, ButtonState::Up, TrayEventKind::DoubleClick));
    // Pumping before the checks lets a wrongly accepted click show its effect.
    s.pump();
    EXPECT_FALSE(popup.is_visible().value());
    // Ignored clicks do not record where the icon is either.
    EXPECT_FALSE(tray_rect(s.app));

    // Set beforehand so that the check below proves the click clears it; a flag that was false all
    // along would show nothing.
    set_popup_user_moved(s.app, true);
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    EXPECT_TRUE(popup.is_visible().value());
    EXPECT_TRUE(popup.is_focused().value());
    // The model's icon sits at (1800, 1050), 24 x 24, on a 1920 x 1080 screen.
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{1560, 584}));
    EXPECT_FALSE(popup_user_moved(s.app));
    ASSERT_TRUE(tray_rect(s.app));
    EXPECT_EQ(tray_rect(s.app)->x, 1800);

    // The same click on a visible popup hides it, so the toggle goes by the popup's present state.
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    EXPECT_FALSE(popup.is_visible().value());

    // Pinned: shown where it was pinned.
    ASSERT_TRUE(popup.set_position(PhysicalPosition{100, 100}));
    // Pinning has to come after the move, since (100, 100) is the place the next click must keep
    // instead of going back to the icon.
    ASSERT_TRUE(set_popup_pinned(s.app, true));
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    EXPECT_TRUE(popup.is_visible().value());
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{100, 100}));
}

TEST(TrayIcon, WorksWithTheApplicationsOwnWindows) {
    test::WindowOptions o;
    o.windows = configured_windows();
    // The last rectangle is 40 pixels shorter than the screen, unlike the plain fixture's case
    // above, yet the popup must land on the same spot.
    o.monitors = {test::make_monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1040})};
    WindowShell s(o);
    ASSERT_TRUE(build_tray(s.app));
    // Installed before the click, so that the move event caused by the placement reaches the
    // popup's handler.
    ASSERT_TRUE(install_popup_events(s.app, s.win("popup"), s.settings()));
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    auto popup = s.win("popup");
    EXPECT_TRUE(popup_in_view(s.app));
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{1560, 584}));
    // The placement's move event was taken for the program's.
    EXPECT_EQ(programmatic_move_count(s.app), 0u);
    EXPECT_FALSE(popup_user_moved(s.app));
}

TEST(TrayIcon, FailedClickIsLoggedAndAMissingPopupRebuilt) {
    test::LogCapture logs;
    WindowShell s;
    ASSERT_TRUE(build_tray(s.app));
    // The click itself still succeeds below: the failure to show the popup comes out as a warning
    // in the log, not as an error of the click.
    s.driver.fail(ShellOp::Show, "cannot show", "popup");
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    EXPECT_TRUE(logs.contains({"WARN", "failed to toggle popup from tray click", "cannot show"}));
    EXPECT_FALSE(s.win("popup").is_visible().value());

    // Without this the rebuilt popup would fail to show as well, because the failure is set for
    // the label and not for one window.
    s.driver.clear_failures();
    ASSERT_TRUE(s.win("popup").destroy());
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    s.pump();
    ASSERT_TRUE(s.app.get_window("popup"));
    EXPECT_TRUE(s.win("popup").is_visible().value());
    EXPECT_TRUE(logs.contains({"rebuilding from config (R-3.6)", "label=popup"}));
}

TEST(TrayMenu, QuitDeletesTheLiveSnapshotsAndExitsZero) {
    test::LogCapture logs;
    test::TempDir dir;
    for (const char* name : {"live-sessions.json", "live-sessions.prev.json", "closed-sessions.json"})
        test::write_file(dir / name, "[]");
    // Kept outside the set-up callback so that the flag can still be read after the shell has
    // ended.
    std::shared_ptr<QuitState> quit;
    auto shell = ShellBuilder(test::window_context({}))
                     .serve_pages(false)
                     .setup([&](const AppHandle& app) -> Result<void> {
                         // Has to be registered before the quit, as it names the folder whose
                         // snapshots are deleted; here that is the temporary one.
                         app.manage(std::make_shared<World>(Environment{}, dir.path()));
                         auto tray = build_tray(app);
                         if (!tray) return err(tray.error());
                         // An id that is not the quit item changes nothing.
                         on_tray_menu_event(app, "something-else");
                         // Checked before the real item is chosen, since from then on the flag is
                         // set.
                         EXPECT_FALSE(quit_requested(app));
                         quit = quit_state(app);
                         return ModelDriver(app).choose_menu_item(kTrayId, kQuitItemId);
                     })
                     .build();
    ASSERT_TRUE(shell);
    auto code = shell->run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->requested.load());
    // Both live snapshots are gone, while the list of closed sessions survives the quit.
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"closed-sessions.json"}));
    EXPECT_TRUE(logs.contains({"INFO", "quit requested from tray menu"}));
}

// The person's Quit, from the tray menu or from the popup's own button, ends
// the program the same way; the log says which one the person used.
TEST(TrayMenu, ThePersonsQuitLogsWhereItCameFrom) {
    struct Case {
        QuitFrom from;
        const char* said;
        const char* not_said;
    } cases[] = {
        {QuitFrom::TrayMenu, "quit requested from tray menu", "quit button"},
        {QuitFrom::PopupButton, "quit requested from the popup's quit button", "tray menu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // Made anew for each case, so a line logged by the first quit can neither satisfy nor
        // spoil the checks of the second.
        test::LogCapture logs;
        test::TempDir dir;
        test::write_file(dir / "live-sessions.json", "[]");
        auto shell = ShellBuilder(test::window_context({}))
                         .serve_pages(false)
                         .setup([&](const AppHandle& app) -> Result<void> {
                             app.manage(std::make_shared<World>(Environment{}, dir.path()));
                             // No tray icon is built here: this call does the whole quit by
                             // itself, whichever place it is said to come from.
                             quit_for_the_person(app, c.from);
                             return {};
                         })
                         .build();
        ASSERT_TRUE(shell);
        auto code = shell->run();
        ASSERT_TRUE(code) << code.error();
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(test::list_dir(dir.path()).empty());
        EXPECT_TRUE(logs.contains({"INFO", c.said}));
        EXPECT_FALSE(logs.contains({"INFO", c.not_said}));
    }
}

// A shutdown sends SIGTERM: the program ends in order, but the snapshot of the
// open sessions stays for the next start; only the person's Quit forgets it.
TEST(TrayMenu, TheSystemsQuitKeepsTheLiveSnapshots) {
    test::LogCapture logs;
    test::TempDir dir;
    for (const char* name : {"live-sessions.json", "live-sessions.prev.json"}) test::write_file(dir / name, "[]");
    std::shared_ptr<QuitState> quit;
    int kept = 0;
    auto shell = ShellBuilder(test::window_context({}))
                     .serve_pages(false)
                     .setup([&](const AppHandle& app) -> Result<void> {
                         app.manage(std::make_shared<World>(Environment{}, dir.path()));
                         auto tray = build_tray(app);
                         if (!tray) return err(tray.error());
                         quit = quit_state(app);
                         // The engine's snapshot of the sessions open now,
                         // written before the program ends.
                         quit->set_keep_open_sessions([&] {
                             ++kept;
                             // Differs from the "[]" written at the start, so the content check at
                             // the end tells a fresh snapshot from one merely left alone.
                             test::write_file(dir / "live-sessions.json", "{\"savedAtMs\":1,\"sessions\":[]}");
                         });
                         quit_for_the_system(app);
                         return {};
                     })
                     .build();
    ASSERT_TRUE(shell);
    auto code = shell->run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(quit);
    EXPECT_FALSE(quit->requested.load());  // the snapshot thread may still write
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"live-sessions.json", "live-sessions.prev.json"}));
    // Exactly one call: the quit neither skips the last snapshot nor writes it twice.
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(test::read_file(dir / "live-sessions.json"), "{\"savedAtMs\":1,\"sessions\":[]}");
    EXPECT_TRUE(logs.contains({"INFO", "quit requested by the system"}));
}
