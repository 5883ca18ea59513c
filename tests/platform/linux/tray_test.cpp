/*
 * Drives the tray icon through a fake tray host that plays the panel's side of the bus. Two pure
 * conversions, of pixels and of menu labels, are checked first without a bus. The other tests show
 * a tray and, where there is a host, read back what it sees, send clicks to it and compare what
 * the callbacks recorded. Callbacks and updates may land after the call that caused them, so those
 * results are polled with a time limit. The tests that need the host are skipped when it cannot
 * start.
 */
#include "platform/linux/tray_linux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/fake/linux/fake_tray_host.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {

using fake::FakeTrayHost;
using test::eventually;

// The side and the picture must agree: 2 x 2 pixels of 4 bytes each make the 16 bytes below. The
// pixels all differ, so a wrong channel or pixel order shows up in a comparison.
TrayHostLook look(std::string tooltip, bool attention = false) {
    TrayHostLook l;
    l.title = "Tallyhand";
    l.tooltip = std::move(tooltip);
    l.side = 2;
    // Four pixels: red, green, blue, half-transparent white.
    l.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    l.needs_attention = attention;
    return l;
}

TEST(StatusNotifierTray, PicturesAndLabelsInTheProtocolsForm) {
    // Alpha moves from last to first in each pixel: the half-transparent white 255, 255, 255, 128
    // becomes 128, 255, 255, 255.
    EXPECT_EQ(argb_in_network_order(look("").rgba),
              (std::vector<std::uint8_t>{255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 255, 255, 255}));
    // A single underscore in a menu label marks the access key, so each literal one is doubled,
    // including those side by side: two become four.
    struct Case {
        const char* text;
        const char* label;
    } cases[] = {{"Quit Tallyhand", "Quit Tallyhand"}, {"Open my_project", "Open my__project"}, {"__", "____"}};
    for (const auto& c : cases) EXPECT_EQ(dbusmenu_label(c.text), c.label);
}

// The icon as a panel sees it: registered with the watcher, its picture,
// tooltip and status, the menu's entries; its clicks come back as events, and
// a new look reaches the panel.
TEST(StatusNotifierTray, RegistersShowsTheMenuAndHandsBackClicks) {
    auto host = FakeTrayHost::start();
    if (!host.ok()) GTEST_SKIP() << host.error();
    // These are declared before the tray and so outlive it, which matters because the callbacks
    // hold references to them. The atomic and the mutex let the callbacks run on another thread
    // than the test's.
    std::atomic<int> activations{0};
    std::mutex mu;
    std::vector<std::string> chosen;
    TrayHostEvents events;
    events.activate = [&] { ++activations; };
    events.choose = [&](const std::string& id) {
        std::lock_guard lk(mu);
        chosen.push_back(id);
    };
    StatusNotifierTray tray((*host)->bus_address());
    auto shown =
        tray.show("tallyhand-tray", look("Tallyhand — no sessions"),
                  {{"open", "Open my_project", true}, {"off", "Not now", false}, {"quit", "Quit", true}}, events);
    ASSERT_TRUE(shown.ok()) << shown.error().text;
    // The item can be read only once it has registered, so this wait comes before the first read.
    auto service = (*host)->wait_for_item();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->starts_with("org.kde.StatusNotifierItem-")) << *service;

    auto item = (*host)->read_item();
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->id, "tallyhand-tray");
    EXPECT_EQ(item->title, "Tallyhand");
    EXPECT_EQ(item->status, "Active");
    EXPECT_EQ(item->tooltip_title, "Tallyhand");
    EXPECT_EQ(item->tooltip_text, "Tallyhand — no sessions");
    EXPECT_FALSE(item->item_is_menu);  // a left click is the program's, not the menu's
    EXPECT_EQ(item->icon_width, 2);
    EXPECT_EQ(item->icon_height, 2);
    EXPECT_EQ(item->icon_argb, argb_in_network_order(look("").rgba));

    auto menu = (*host)->read_menu();
    ASSERT_TRUE(menu.ok()) << menu.error();
    ASSERT_EQ(menu->size(), 3u);
    EXPECT_EQ((*menu)[0].label, "Open my__project");
    EXPECT_TRUE((*menu)[0].enabled);
    EXPECT_FALSE((*menu)[1].enabled);
    EXPECT_EQ((*menu)[2].label, "Quit");

    ASSERT_TRUE((*host)->activate().ok());
    // Clicked before the enabled entry, so that a wrongly accepted "off" would stand ahead of
    // "quit" in the list compared below.
    ASSERT_TRUE((*host)->click((*menu)[1].id).ok());  // disabled: nothing chosen
    ASSERT_TRUE((*host)->click((*menu)[2].id).ok());
    EXPECT_FALSE((*host)->click(99).ok());  // no such entry
    EXPECT_TRUE(eventually([&] { return activations == 1; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !chosen.empty();
    }));
    {
        // The lock is held for this block alone, leaving callbacks free to take it during the rest
        // of the test.
        std::lock_guard lk(mu);
        EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    }

    tray.update(look("Tallyhand — 1 needs you", true));
    // Each try reads the item afresh, and a failed read just counts as not yet. Text and status
    // must both be new in the same read.
    EXPECT_TRUE(eventually([&] {
        auto now = (*host)->read_item();
        return now.ok() && now->tooltip_text == "Tallyhand — 1 needs you" && now->status == "NeedsAttention";
    }));
}

// Without a bus the error says the desktop has no tray.
TEST(StatusNotifierTray, WithoutABusShowingSaysNoTrayIsAvailable) {
    for (const std::optional<std::string>& bus : {std::optional<std::string>(), std::optional<std::string>("")}) {
        StatusNotifierTray tray(bus);
        auto shown = tray.show("tallyhand-tray", look("x"), {}, {});
        ASSERT_FALSE(shown.ok());
        EXPECT_EQ(shown.error().kind, FacilityError::Kind::unavailable) << shown.error().text;
        // Only the start of the text is fixed, which leaves room for a detail after it.
        EXPECT_TRUE(shown.error().text.starts_with(kTrayUnavailable)) << shown.error().text;
    }
}

// At login the panel may start after the program: the item waits on the bus
// and registers when the watcher's name appears, and again when the panel
// starts again.
TEST(StatusNotifierTray, ATrayThatStartsLaterOrAgainTakesTheIcon) {
    // With false the host runs but nobody owns the watcher's name until take_watcher is called.
    auto host = FakeTrayHost::start(false);
    if (!host.ok()) GTEST_SKIP() << host.error();
    std::atomic<int> placed{0};
    TrayHostEvents events;
    events.placed = [&] { ++placed; };
    StatusNotifierTray tray((*host)->bus_address());
    auto shown = tray.show("tallyhand-tray", look("Tallyhand — no sessions"), {{"quit", "Quit", true}}, events);
    ASSERT_TRUE(shown.ok()) << shown.error().text;
    // Showing succeeds even with no panel there; the returned value tells waiting from placed, and
    // the placed callback has not run.
    EXPECT_EQ(*shown, TrayShown::waiting_for_tray);
    EXPECT_EQ(placed.load(), 0);

    ASSERT_TRUE((*host)->take_watcher().ok());
    ASSERT_TRUE((*host)->wait_for_item());
    auto item = (*host)->read_item();
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->tooltip_text, "Tallyhand — no sessions");
    EXPECT_TRUE(eventually([&] { return placed.load() == 1; }));

    // Dropping and retaking the name stands for a panel restart. The tray is not shown again in
    // between, so the second registration has to come from the tray itself.
    ASSERT_TRUE((*host)->drop_watcher().ok());
    ASSERT_TRUE((*host)->take_watcher().ok());
    ASSERT_TRUE((*host)->wait_for_item());
    // The count is a running total: one registration for each time the name was taken, matched by
    // two runs of the placed callback.
    EXPECT_EQ((*host)->registrations(), 2);
    EXPECT_TRUE(eventually([&] { return placed.load() == 2; }));
}

}  // namespace
}  // namespace tallyhand::platform
