// The fakes' own logic that later tests lean on: stored click callbacks,
// per-path registry failures and injected hotkey presses.
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/fake_registry.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform::fake {
namespace {

TEST(FakeToasts, RecordsEveryRouteAndFiresOnlyShownBuilderCallbacks) {
    FakeToasts t;
    // Each callback adds its own prefix, so the list shows which notification was clicked as well
    // as the argument it got.
    std::vector<std::string> clicks;
    EXPECT_FALSE(t.show_document("com.mossfield.tallyhand", "<toast launch=\"a&amp;b\"/>").ok());
    ASSERT_TRUE(
        t.show_builder("com.mossfield.tallyhand", {"T", "B"}, [&](std::string a) { clicks.push_back("1:" + a); }).ok());
    // Set only now, so it fails the second builder call and leaves the callback kept from the
    // first one in place.
    t.builder_error = "builder failed";
    EXPECT_FALSE(t.show_builder("com.mossfield.tallyhand", {"T2", "B2"}, [&](std::string a) {
                      clicks.push_back("2:" + a);
                  }).ok());
    ASSERT_TRUE(t.show_shell({"T3", "B3", "Reminder", std::nullopt}).ok());

    auto calls = t.calls();
    // Failed calls are recorded too: index 0 is the refused document, 1 the shown builder, 2 the
    // failed builder and 3 the shell. The activate calls below use the same indexes, and 9 lies
    // past the end.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].document, "<toast launch=\"a&amp;b\"/>");
    EXPECT_EQ(calls[1].builder.title, "T");
    EXPECT_TRUE(calls[1].clickable);
    EXPECT_FALSE(calls[2].shown);
    EXPECT_EQ(calls[3].shell.sound, "Reminder");

    EXPECT_TRUE(t.activate(1, "x"));
    EXPECT_FALSE(t.activate(2));  // failed route: nothing was shown to click
    EXPECT_FALSE(t.activate(3));  // shell route: no click handling
    EXPECT_FALSE(t.activate(9));
    EXPECT_EQ(clicks, std::vector<std::string>{"1:x"});
}

TEST(FakeRegistry, FailsOnlyTheListedPathsAndRecordsWrites) {
    FakeRegistry r;
    const std::string cmd = R"(Software\Classes\tallyhand\shell\open\command)";
    // Listed as SOFTWARE but written below as Software, so the match has to ignore case. Creating
    // that key still succeeds; it is the value write that fails.
    r.fail_set.insert(R"(SOFTWARE\Classes\tallyhand\DefaultIcon)");
    ASSERT_TRUE(r.create_key(cmd).ok());
    ASSERT_TRUE(r.create_key(R"(Software\Classes\tallyhand\DefaultIcon)").ok());
    auto bad = r.set_string(R"(Software\Classes\tallyhand\DefaultIcon)", "", "x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), r.error_text);
    ASSERT_TRUE(r.set_string(cmd, "", "\"/t\" \"%1\"").ok());
    EXPECT_EQ(r.writes.back(), "set " + cmd + " =\"/t\" \"%1\"");
    // Deleting a tree that does not exist is a successful call with the outcome not_found, so the
    // result can be dereferenced.
    EXPECT_EQ(*r.delete_tree(R"(Software\Classes\AppUserModelId\x)"), DeleteOutcome::not_found);
    r.fail_delete.insert(R"(Software\Classes\tallyhand)");
    EXPECT_FALSE(r.delete_tree(R"(Software\Classes\tallyhand)").ok());
    // The command key lies below the refused one: a failed delete must leave it in place.
    EXPECT_TRUE(r.has_key(cmd));
}

TEST(FakeHotkeys, HandsOutInjectedPressesInOrderUntilClosed) {
    FakeHotkeys h;
    ASSERT_TRUE(h.register_hotkey(7, 0x4003, 0x51).ok());
    std::vector<int> got;
    // The waiter alone fills the vector and this thread reads it only after join; the atomic count
    // is what can be polled meanwhile.
    std::atomic<std::size_t> taken{0};
    std::thread waiter([&] {
        while (auto id = h.wait_press()) {
            got.push_back(*id);
            ++taken;
        }
    });
    h.press(7);
    h.press(7);
    // Both presses are taken before close, so the test does not depend on what close does with
    // presses still queued.
    ASSERT_TRUE(test::eventually([&] { return taken.load() == 2; }));
    h.close();
    waiter.join();
    EXPECT_EQ(got, (std::vector<int>{7, 7}));
    h.register_error = FacilityError::failed("Hot key is already registered. (os error 1409)");
    EXPECT_FALSE(h.register_hotkey(7, 0x4003, 0x51).ok());
}

}  // namespace
}  // namespace tallyhand::platform::fake
