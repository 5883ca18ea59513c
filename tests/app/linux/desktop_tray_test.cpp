// The tray model on the desktop's own tray, as set-up wires it on this
// machine: a stand-in panel on a private session bus sees the model's icon and
// menu, and its clicks reach the model's handlers.
#include <gtest/gtest.h>

#include "app/desktop/desktop_tray.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "platform/fake/linux/fake_tray_host.hpp"
#include "platform/linux/tray_linux.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::WindowShell;

TEST(DesktopTray, ThePanelShowsTheModelAndItsClicksReachIt) {
    auto host = platform::fake::FakeTrayHost::start();
    if (!host.ok()) GTEST_SKIP() << host.error();
    WindowShell s;
    auto tray = build_tray(s.app);
    ASSERT_TRUE(tray) << tray.error();
    start_desktop_tray(s.app, *tray, std::make_shared<platform::StatusNotifierTray>((*host)->bus_address()));
    ASSERT_TRUE((*host)->wait_for_item());

    auto menu = (*host)->read_menu();
    ASSERT_TRUE(menu.ok()) << menu.error();
    ASSERT_EQ(menu->size(), 1u);
    EXPECT_EQ((*menu)[0].label, kQuitItemText);
    auto item = (*host)->read_item();
    ASSERT_TRUE(item.ok()) << item.error();
    // The panel shows the title over the text: the name once.
    EXPECT_EQ(item->tooltip_title, "Tallyhand");
    EXPECT_EQ(item->tooltip_text, "no sessions");
    EXPECT_EQ(item->status, "Active");
    EXPECT_EQ(item->icon_argb, platform::argb_in_network_order(initial_tray_icon()));

    // The model changes as the state push changes it; the panel follows.
    ASSERT_TRUE(tray->set_tooltip(tray_tooltip(2, 1, 0, 0, 0)));
    ASSERT_TRUE(tray->set_icon(tray_emblem(Rgb{248, 81, 73})));
    EXPECT_TRUE(s.wait_until([&] {
        auto now = (*host)->read_item();
        return now.ok() && now->tooltip_text == "2 needs you · 1 working" && now->status == "NeedsAttention" &&
               now->icon_argb == platform::argb_in_network_order(tray_emblem(Rgb{248, 81, 73}));
    }));

    // A click on the icon shows the popup, as the model's own click does.
    auto popup = s.win("popup");
    ASSERT_FALSE(popup.is_visible().value());
    ASSERT_TRUE((*host)->activate().ok());
    EXPECT_TRUE(s.wait_until([&] { return popup.is_visible().value() && popup.is_focused().value(); }));

    // Quit from the panel's menu ends the program through the model's handler.
    ASSERT_TRUE((*host)->click((*menu)[0].id).ok());
    EXPECT_TRUE(s.wait_until([&] { return quit_requested(s.app); }));
}

TEST(DesktopTray, WithoutATrayHostItSaysSoOnceAndGoesOn) {
    auto bus = platform::fake::FakeTrayHost::start(false);
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    test::LogCapture logs;
    WindowShell s;
    auto tray = build_tray(s.app);
    ASSERT_TRUE(tray) << tray.error();
    start_desktop_tray(s.app, *tray, std::make_shared<platform::StatusNotifierTray>((*bus)->bus_address()));
    ASSERT_TRUE(s.wait_until([&] { return logs.contains({"INFO", "no tray is available on this desktop"}); }));
    std::size_t said = 0;
    for (const auto& line : logs.lines()) said += line.find("no tray is available") != std::string::npos;
    EXPECT_EQ(said, 1u);
    EXPECT_FALSE(logs.contains({"WARN", "tray"}));
    // The model goes on as before: the start page's click still works.
    ASSERT_TRUE(s.driver.click_tray(kTrayId));
    EXPECT_TRUE(s.wait_until([&] { return s.win("popup").is_visible().value(); }));
}

// A panel that starts after the program (the login race): the program says
// there is no tray yet, and the icon shows as soon as the panel's watcher
// appears.
TEST(DesktopTray, APanelStartedLaterShowsTheIcon) {
    auto host = platform::fake::FakeTrayHost::start(false);
    if (!host.ok()) GTEST_SKIP() << host.error();
    test::LogCapture logs;
    WindowShell s;
    auto tray = build_tray(s.app);
    ASSERT_TRUE(tray) << tray.error();
    start_desktop_tray(s.app, *tray, std::make_shared<platform::StatusNotifierTray>((*host)->bus_address()));
    ASSERT_TRUE(s.wait_until([&] { return logs.contains({"INFO", "no tray is available on this desktop"}); }));
    ASSERT_TRUE((*host)->take_watcher().ok());
    ASSERT_TRUE((*host)->wait_for_item());
    EXPECT_TRUE(s.wait_until([&] { return logs.contains({"INFO", "tray icon shown on the desktop"}); }));
    // The model's changes reach the late panel too.
    ASSERT_TRUE(tray->set_tooltip(tray_tooltip(1, 0, 0, 0, 0)));
    EXPECT_TRUE(s.wait_until([&] {
        auto now = (*host)->read_item();
        return now.ok() && now->tooltip_text == "1 needs you" && now->status == "NeedsAttention";
    }));
    EXPECT_FALSE(logs.contains({"WARN", "tray"}));
}
