// The quick-menu shortcut through the desktop portal, as set-up wires it on
// this machine: a stand-in portal on a private session bus sees Ctrl+Alt+Q
// proposed, and its Activated signal toggles the quick menu.
#include <gtest/gtest.h>

#include "app/desktop/quick_hotkey.hpp"
#include "app/desktop/windows.hpp"
#include "platform/fake/linux/fake_shortcuts_portal.hpp"
#include "platform/linux/hotkey_linux.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::WindowShell;

TEST(QuickHotkeyPortal, ThePortalsActivationTogglesTheQuickMenu) {
    auto portal = platform::fake::FakeShortcutsPortal::start();
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    test::LogCapture logs;
    WindowShell s;
    start_quick_hotkey(s.app, std::make_shared<platform::PortalHotkeys>((*portal)->bus_address(), "Quick menu"));
    auto bound = (*portal)->wait_for(1);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].preferred_trigger, "CTRL+ALT+q");
    ASSERT_TRUE(s.wait_until([&] { return logs.contains({"INFO", "quick-jump hotkey registered"}); }));

    s.driver.set_cursor_position({120, 80});
    (*portal)->press(bound[0].id);
    ASSERT_TRUE(s.wait_until([&] { return quick_anchor(s.app).has_value(); }));
    EXPECT_EQ(*quick_anchor(s.app), (platform::PhysicalPoint{120, 80}));
    portal->reset();  // the bus goes, and the hotkey thread with it
}
