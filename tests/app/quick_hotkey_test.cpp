#include <gtest/gtest.h>

#include <atomic>

#include "app/desktop/quick_hotkey.hpp"
#include "app/desktop/windows.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::platform;
using tallyhand::test::WindowShell;

TEST(QuickHotkey, PressesToggleTheQuickMenuInOrder) {
    test::LogCapture logs;
    WindowShell s;
    auto keys = std::make_shared<fake::FakeHotkeys>();
    start_quick_hotkey(s.app, keys);
    ASSERT_TRUE(s.wait_until([&] { return !keys->registrations().empty(); }));
    // Ctrl+Alt+Q with the no-repeat flag: held keys give one press.
    auto reg = keys->registrations().at(0);
    EXPECT_EQ(reg.id, kQuickHotkeyId);
    EXPECT_EQ(reg.key, 0x51u);
    EXPECT_EQ(reg.modifiers, hotkey_mod::control | hotkey_mod::alt | hotkey_mod::no_repeat);
    ASSERT_TRUE(s.wait_until([&] {
        return logs.contains({"INFO", "quick-jump hotkey registered", "hotkey=Ctrl+Alt+Q"});
    }));

    // First press: the menu is asked to open at the pointer.
    s.driver.set_cursor_position({300, 400});
    keys->press(kQuickHotkeyId);
    ASSERT_TRUE(s.wait_until([&] { return quick_anchor(s.app).has_value(); }));
    EXPECT_EQ(*quick_anchor(s.app), (PhysicalPoint{300, 400}));
    EXPECT_FALSE(s.win("popup").is_visible().value());

    // The page showed the menu; a press of another id is ignored, then a
    // second press swaps the menu for the popup.
    ASSERT_TRUE(s.win("quick").show());
    keys->press(kQuickHotkeyId + 1);
    keys->press(kQuickHotkeyId);
    ASSERT_TRUE(s.wait_until([&] { return s.win("popup").is_visible().value(); }));
    EXPECT_FALSE(s.win("quick").is_visible().value());
    keys->close();
}

TEST(QuickHotkey, TakenHotkeyIsWarnedOnceAndTheThreadEnds) {
    test::LogCapture logs;
    WindowShell s;
    auto keys = std::make_shared<fake::FakeHotkeys>();
    keys->register_error = platform::FacilityError::failed("Hot key is already registered (os error 1409)");
    start_quick_hotkey(s.app, keys);
    const char* warning = "quick-jump hotkey could not be registered";
    ASSERT_TRUE(s.wait_until([&] { return logs.contains({"WARN", warning}); }));
    EXPECT_TRUE(logs.contains({warning, "hotkey=Ctrl+Alt+Q", "(os error 1409)"}));
    // The thread has ended: a press waits for nobody and changes nothing.
    keys->press(kQuickHotkeyId);
    // Nobody takes the press, so nothing can be waited on: a while later it
    // must still have changed nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.pump();
    EXPECT_FALSE(quick_anchor(s.app));
    int warnings = 0;
    for (const auto& l : logs.lines()) warnings += l.find(warning) != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST(QuickHotkey, ASystemWithoutGlobalHotkeysIsSaidPlainlyWithoutAWarning) {
    test::LogCapture logs;
    WindowShell s;
    auto keys = std::make_shared<fake::FakeHotkeys>();
    // Told apart by its kind, not by the words the system chose.
    keys->register_error = platform::FacilityError::unavailable("Operation not supported (os error 95)");
    std::atomic<int> told{0};
    start_quick_hotkey(s.app, keys, [&] { ++told; });
    const char* said =
        "global shortcuts are not available on this desktop; the popup's menu button opens the quick menu";
    ASSERT_TRUE(s.wait_until([&] { return logs.contains({"INFO", said}); }));
    // The pages learn it, so the settings offer no shortcut that opens nothing.
    ASSERT_TRUE(s.wait_until([&] { return told.load() == 1; }));
    EXPECT_TRUE(window_state(s.app)->hotkey_missing.load());
    EXPECT_FALSE(logs.contains({"WARN"}));
    EXPECT_FALSE(logs.contains({"taken by another app"}));
}
