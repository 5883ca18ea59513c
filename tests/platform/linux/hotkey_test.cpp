#include "platform/linux/hotkey_linux.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/fake/linux/fake_notification_server.hpp"
#include "platform/fake/linux/fake_shortcuts_portal.hpp"

namespace tallyhand::platform {
namespace {

using fake::FakeShortcutsPortal;
constexpr std::uint32_t kCtrlAlt = hotkey_mod::control | hotkey_mod::alt | hotkey_mod::no_repeat;

TEST(PortalHotkeys, TriggerTextsForThePortal) {
    EXPECT_EQ(portal_trigger(kCtrlAlt, kKeyQ), "CTRL+ALT+q");
    EXPECT_EQ(portal_trigger(hotkey_mod::shift | hotkey_mod::win, '7'), "SHIFT+LOGO+7");
    EXPECT_EQ(portal_trigger(0, 'A'), "a");
    EXPECT_FALSE(portal_trigger(hotkey_mod::control, 0x70));  // a function key has no name here
}

// The quick-menu shortcut through a stand-in portal: proposed as Ctrl+Alt+Q
// with its description, and each Activated signal of the session is a press of
// the id it was registered with. Ending the bus ends the wait.
TEST(PortalHotkeys, BindsTheShortcutAndReportsEachActivation) {
    auto portal = FakeShortcutsPortal::start();
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    PortalHotkeys hotkeys((*portal)->bus_address(), "Open the quick menu");
    auto r = hotkeys.register_hotkey(7, kCtrlAlt, kKeyQ);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto bound = (*portal)->wait_for(1);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].preferred_trigger, "CTRL+ALT+q");
    EXPECT_EQ(bound[0].description, "Open the quick menu");

    for (int i = 0; i < 2; ++i) {
        auto press = std::async(std::launch::async, [&] { return hotkeys.wait_press(); });
        (*portal)->press("not-ours");
        (*portal)->press(bound[0].id);
        ASSERT_EQ(press.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(press.get(), 7);
    }

    auto last = std::async(std::launch::async, [&] { return hotkeys.wait_press(); });
    portal->reset();  // the bus goes away
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(last.get());
}

// Without the portal (no bus, a bus without it, a refusal) registration fails;
// only the first two mean global shortcuts are unavailable here.
TEST(PortalHotkeys, WithoutThePortalRegistrationSaysShortcutsAreUnavailable) {
    for (const std::optional<std::string>& no_bus : {std::optional<std::string>(), std::optional<std::string>("")}) {
        PortalHotkeys h(no_bus, "x");
        auto r = h.register_hotkey(1, kCtrlAlt, kKeyQ);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, FacilityError::Kind::unavailable) << r.error().text;
        EXPECT_TRUE(r.error().text.starts_with(kHotkeysUnavailable)) << r.error().text;
        EXPECT_FALSE(h.wait_press());
    }

    // A bus whose only service is the notification server.
    auto other = fake::FakeNotificationServer::start(false);
    if (!other.ok()) GTEST_SKIP() << other.error();
    PortalHotkeys none((*other)->bus_address(), "x");
    auto r = none.register_hotkey(1, kCtrlAlt, kKeyQ);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FacilityError::Kind::unavailable) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with(kHotkeysUnavailable)) << r.error().text;

    // A portal that is there but where the person said no: a failure of its own, not "unavailable".
    auto refusing = FakeShortcutsPortal::start(/*grant=*/false);
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    PortalHotkeys said_no((*refusing)->bus_address(), "x");
    auto no = said_no.register_hotkey(1, kCtrlAlt, kKeyQ);
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.error().kind, FacilityError::Kind::failed) << no.error().text;
    EXPECT_NE(no.error().text.find("did not grant"), std::string::npos) << no.error().text;
}

}  // namespace
}  // namespace tallyhand::platform
