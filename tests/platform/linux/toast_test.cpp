#include "platform/linux/toast_linux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/fake/linux/fake_notification_server.hpp"
#include "tests/platform/platform_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {
using fake::FakeNotificationServer;

TEST(FreedesktopToasts, DocumentRouteIsUnavailableSoTheNextRouteRuns) {
    FreedesktopToasts t(std::nullopt);
    auto r = t.show_document("com.mossfield.tallyhand", "<toast/>");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kToastDocumentUnavailable);
}

TEST(FreedesktopToasts, WithoutASessionBusBothRoutesFailWithAReason) {
    for (const std::optional<std::string>& no_bus : {std::optional<std::string>(), std::optional<std::string>("")}) {
        FreedesktopToasts t(no_bus);
        auto b = t.show_builder("com.mossfield.tallyhand", {"T", "B"}, [](std::string) {});
        ASSERT_FALSE(b.ok());
        EXPECT_NE(b.error().find("No desktop notification service is reachable"), std::string::npos);
        EXPECT_FALSE(t.show_shell({"T", "B", "Default", std::nullopt}).ok());
    }
}

TEST(FreedesktopToasts, BuilderToastIsShownAndItsClickRunsTheCallbackOnce) {
    auto server = FakeNotificationServer::start(/*body_markup=*/true);
    if (!server.ok()) GTEST_SKIP() << server.error();
    FreedesktopToasts t((*server)->bus_address());

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> clicks;
    BuilderToast toast{"proj asks: a <b> & c?", "a <b> & c?", "on DESK", "/data/toast-icons/app-icon-0011aabb.png",
                       "Reminder"};
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", toast, [&](std::string args) {
                     std::lock_guard lk(mu);
                     clicks.push_back(args);
                     cv.notify_all();
                 }).ok());
    ASSERT_TRUE(t.show_shell({"plain", "no click", "Default", std::nullopt}).ok());

    auto shown = (*server)->wait_for(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "proj asks: a <b> & c?");  // titles are never markup
    EXPECT_EQ(shown[0].body, "a &lt;b&gt; &amp; c?\non DESK");
    EXPECT_EQ(shown[0].icon, "/data/toast-icons/app-icon-0011aabb.png");
    EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_TRUE(shown[1].actions.empty());

    // Clicks arrive in order: once a later toast's click is in, any second
    // run of the first one's callback would have come before it.
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", toast, [&](std::string) {
                     std::lock_guard lk(mu);
                     clicks.push_back("later");
                     cv.notify_all();
                 }).ok());
    const auto later = (*server)->wait_for(3);
    ASSERT_EQ(later.size(), 3u);

    (*server)->click(shown[0].id, "default");
    (*server)->click(shown[0].id, "default");  // a second signal for the same toast is ignored
    (*server)->click(shown[1].id, "default");  // the shell route has no click handling
    (*server)->click(later[2].id, "default");
    std::unique_lock lk(mu);
    cv.wait_for(lk, test::kPatience, [&] { return clicks.size() >= 2; });
    EXPECT_EQ(clicks, (std::vector<std::string>{"default", "later"}));
}

// A tagged toast can be taken back; withdrawing an unknown tag, or one
// already withdrawn, sends nothing.
TEST(FreedesktopToasts, ATaggedToastIsWithdrawnOnce) {
    auto server = FakeNotificationServer::start(/*body_markup=*/false);
    if (!server.ok()) GTEST_SKIP() << server.error();
    FreedesktopToasts t((*server)->bus_address());
    BuilderToast question{"api asks: Ship it?", "Ship it?", std::nullopt, std::nullopt, "Reminder"};
    question.tag = "ask-1";
    BuilderToast other{"api finished", "Done", std::nullopt, std::nullopt, "Default"};
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", other, [](std::string) {}).ok());
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", question, [](std::string) {}).ok());
    auto shown = (*server)->wait_for(2);
    ASSERT_EQ(shown.size(), 2u);
    t.withdraw("ask-2");
    t.withdraw("ask-1");
    t.withdraw("ask-1");
    EXPECT_EQ((*server)->wait_withdrawn(1), std::vector<std::uint32_t>{shown[1].id});
    // The next toast is a fresh call, so anything sent before it has arrived.
    ASSERT_TRUE(t.show_shell({"plain", "no click", "Default", std::nullopt}).ok());
    ASSERT_EQ((*server)->wait_for(3).size(), 3u);
    EXPECT_EQ((*server)->wait_withdrawn(1).size(), 1u);
}

// At quit every toast still on the screen goes, whatever its route, and a
// click on one the service still delivers runs nothing; a toast already
// withdrawn is not asked for again.
TEST(FreedesktopToasts, WithdrawingAllTakesEveryToastStillShown) {
    auto server = FakeNotificationServer::start(/*body_markup=*/false);
    if (!server.ok()) GTEST_SKIP() << server.error();
    FreedesktopToasts t((*server)->bus_address());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> clicks;
    auto clicked = [&](std::string name) {
        return [&, name](std::string) {
            std::lock_guard lk(mu);
            clicks.push_back(name);
            cv.notify_all();
        };
    };
    BuilderToast tagged{"api asks: Ship it?", "Ship it?", std::nullopt, std::nullopt, "Reminder"};
    tagged.tag = "ask-1";
    BuilderToast plain{"api finished", "Done", std::nullopt, std::nullopt, "Default"};
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", plain, clicked("finished")).ok());
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", tagged, clicked("question")).ok());
    ASSERT_TRUE(t.show_shell({"plain", "no click", "Default", std::nullopt}).ok());
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", plain, clicked("withdrawn")).ok());
    auto shown = (*server)->wait_for(4);
    ASSERT_EQ(shown.size(), 4u);
    t.withdraw("ask-1");
    ASSERT_EQ((*server)->wait_withdrawn(1), std::vector<std::uint32_t>{shown[1].id});

    t.withdraw_all();
    auto withdrawn = (*server)->wait_withdrawn(4);
    std::sort(withdrawn.begin() + 1, withdrawn.end());
    EXPECT_EQ(withdrawn, (std::vector<std::uint32_t>{shown[1].id, shown[0].id, shown[2].id, shown[3].id}));

    // Clicks arrive in order: once the later toast's click is in, a click on
    // a withdrawn one would have run before it.
    t.withdraw_all();
    ASSERT_TRUE(t.show_builder("com.mossfield.tallyhand", plain, clicked("later")).ok());
    auto later = (*server)->wait_for(5);
    ASSERT_EQ(later.size(), 5u);
    (*server)->click(shown[0].id, "default");
    (*server)->click(later[4].id, "default");
    std::unique_lock lk(mu);
    cv.wait_for(lk, test::kPatience, [&] { return !clicks.empty(); });
    EXPECT_EQ(clicks, std::vector<std::string>{"later"});
    EXPECT_EQ((*server)->wait_withdrawn(4).size(), 4u) << "withdrawn once";
}

TEST(FreedesktopToasts, PlainTextServersGetTheBodyUnescaped) {
    auto server = FakeNotificationServer::start(/*body_markup=*/false);
    if (!server.ok()) GTEST_SKIP() << server.error();
    FreedesktopToasts t((*server)->bus_address());
    ASSERT_TRUE(t.show_shell({"T", "a <b> & \xff c", "Reminder", "/icons/alert.png"}).ok());
    auto shown = (*server)->wait_for(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "a <b> & \xEF\xBF\xBD c");  // invalid UTF-8 replaced, not refused
    EXPECT_EQ(shown[0].icon, "/icons/alert.png");
}

}  // namespace
}  // namespace tallyhand::platform
