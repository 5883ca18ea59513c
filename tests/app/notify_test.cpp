/*
 * Follows a desktop notification from request to click. A request passes the throttle and the
 * suppression rule, gets its wording, goes to the phone feed, and is then either written to a file
 * in test mode or offered to the document, builder and shell routes in turn until one takes it.
 * The rig puts a notifier on fake routes and hand-set clocks, so no test waits for real time or
 * shows a real toast. The later tests cover the icon files, what a click opens, and alerts that
 * come from another computer.
 */
#include "app/desktop/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

// Records every route's toasts; each route can be made to fail.
struct FakeToasts final : platform::ToastService {
    // Failing by default makes the builder the route that delivers in most tests. Such a toast
    // leaves an entry in both `documents` and `builders`.
    bool fail_document = true;  // as on this machine
    // The text can be changed because the notifier chooses its log level by it.
    std::string document_error = "document route down";
    bool fail_builder = false;
    bool fail_shell = false;
    std::vector<std::string> documents;
    std::vector<platform::BuilderToast> builders;
    std::vector<platform::ToastActivation> activations;
    std::vector<platform::ShellToast> shells;

    // The call is recorded before the failure is returned, here and in the other routes, so the
    // lists hold attempts and not successes.
    Result<void> show_document(std::string_view app_id, std::string_view xml) override {
        EXPECT_EQ(app_id, kToastAppId);
        documents.emplace_back(xml);
        if (fail_document) return err(document_error);
        return {};
    }
    Result<void> show_builder(std::string_view app_id, const platform::BuilderToast& t,
                              platform::ToastActivation on_activate) override {
        EXPECT_EQ(app_id, kToastAppId);
        builders.push_back(t);
        // Stored in step with `builders`, so index i in both lists belongs to the same toast, even
        // when the route then fails.
        activations.push_back(std::move(on_activate));
        if (fail_builder) return err("builder down");
        return {};
    }
    Result<void> show_shell(const platform::ShellToast& t) override {
        shells.push_back(t);
        if (fail_shell) return err("shell down");
        return {};
    }
    // Counts attempts over the three routes, so a toast that falls from document to builder counts
    // twice. The tests use it to show that nothing was tried at all.
    std::size_t shown() const { return builders.size() + shells.size() + documents.size(); }
    std::vector<std::string> withdrawn;
    void withdraw(std::string_view tag) override { withdrawn.emplace_back(tag); }
};

// Takes the kind first and fills in the rest, so that a case names just what matters to it. With
// no assistant text, an idle toast falls back to the title in `message`.
ToastRequest req(ToastKind kind, std::string key, std::string name = "api", std::string message = "msg",
                 std::optional<std::string> assistant = std::nullopt) {
    return ToastRequest{std::move(key), std::move(name), std::move(message), std::move(assistant), kind};
}

// A notifier over fakes, in a private data folder, outside test mode unless
// it records.
struct NotifyRig {
    explicit NotifyRig(bool record_only = false)
        : notifier{toasts,
                   [this](std::string_view e, std::string_view p) { events.emplace_back(e, p); },
                   NotifierOutput{dir.path(), record_only},
                   mono,
                   wall,
                   feeds} {}
    // Another notifier on the same fakes, clocks and feed.
    Notifier other(const fs::path& data, bool record_only) {
        // The event callback is left empty, since the tests that use this notifier do not click
        // its toasts.
        return Notifier{toasts, {}, NotifierOutput{data, record_only}, mono, wall, feeds};
    }

    TempDir dir;
    // Drives the throttle window. It moves only when a test sets it, so without that the window
    // never runs out.
    ManualClock mono{1'000'000};
    // Supplies the `atMs` of phone alerts and recorded lines, which lets the tests compare them as
    // exact text.
    ManualClock wall{1'700'000'000'123};
    PhoneFeeds feeds;
    BroadcastChannel& feed = feeds.alerts;
    FakeToasts toasts;
    std::vector<std::pair<std::string, std::string>> events;
    // Declared last because it is built from the members above and keeps using them: tests change
    // the clocks and the fake routes afterwards, and the notifier follows. It is also destroyed
    // before them.
    Notifier notifier;
};

// Works out the expected path from the embedded image itself, so a changed image needs no change
// in the tests.
std::string app_icon_path(const fs::path& data) {
    return (data / "toast-icons" / toast_icon_file_name("app-icon", app_icon_png())).string();
}

}  // namespace

// ---- throttle and suppression --------------------------------------------

TEST(NotifierThrottle, TimelinePerKeyAndKind) {
    struct Step {
        std::uint64_t at_ms;  // after the rig's start
        ToastKind kind;
        const char* key;
        bool suppress;
        bool shown;
    };
    // The window is 10 s from the last toast shown for the same key and kind. For "s1" attention,
    // 10'000 is shown, 19'999 is 9'999 ms later and dropped, and 20'000 passes. Had the drop at
    // 9'900 restarted the window, 10'000 would fail. The suppressed reminder leaves no entry, so
    // the same one passes 100 ms later.
    const Step steps[] = {
        {0, ToastKind::Attention, "s1", false, true},
        {9'900, ToastKind::Attention, "s1", false, false},  // inside 10 s: dropped, window not moved
        {10'000, ToastKind::Attention, "s1", false, true},  // exactly 10 s after the last shown one
        {10'500, ToastKind::Idle, "s1", false, true},       // another kind of the same key
        {10'600, ToastKind::Attention, "s2", false, true},  // another key
        {11'000, ToastKind::Ask, "a1", true, true},         // questions pass over the popup
        {12'000, ToastKind::Ask, "a1", false, true},        // and are never throttled
        {13'000, ToastKind::Reminder, "s3", true, false},   // suppressed: leaves no entry
        {13'100, ToastKind::Reminder, "s3", false, true},
        {19'999, ToastKind::Attention, "s1", false, false},
        {20'000, ToastKind::Attention, "s1", false, true},
    };
    NotifyRig rig;
    std::size_t expected_toasts = 0;
    for (const auto& s : steps) {
        rig.mono.set(1'000'000 + s.at_ms);
        EXPECT_EQ(rig.notifier.notify_toast(req(s.kind, s.key), s.suppress), s.shown) << "at " << s.at_ms;
        if (s.shown) ++expected_toasts;
        // Checked after the dropped steps as well, so a request that returns false but still
        // reaches a route is caught.
        EXPECT_EQ(rig.toasts.builders.size(), expected_toasts) << "at " << s.at_ms;
    }
}

TEST(NotifierThrottle, DroppedRequestsSendNothingAndLogTheReason) {
    LogCapture logs;
    NotifyRig rig(/*record_only=*/true);
    // Subscribed before the first call, because the feed keeps nothing for receivers that come
    // later.
    auto phone = rig.feed.subscribe();
    EXPECT_TRUE(rig.notifier.notify_text(ToastKind::Idle, "s1", "api", "t", false));
    // Takes the first alert out, so that an alert found after the two dropped calls can only come
    // from them.
    ASSERT_TRUE(phone.try_recv().has_value());

    EXPECT_FALSE(rig.notifier.notify_text(ToastKind::Idle, "s1", "api", "t", false));      // throttled
    EXPECT_FALSE(rig.notifier.notify_text(ToastKind::Attention, "s2", "api", "t", true));  // suppressed
    EXPECT_FALSE(phone.try_recv().has_value());
    auto lines = test::read_file(rig.dir / kFakeNotifierFile);
    ASSERT_TRUE(lines);
    // Three calls but one line: a dropped request is not written to the test-mode file either.
    EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 1);
    EXPECT_TRUE(logs.contains({"DEBUG", "toast throttled/suppressed (R-9.4)", "session_id=s2", "kind=attention"}));
}

// Eight threads send the same four keys, 32 calls in all, while the clock stands still. Looking up
// a key and entering it must be one step under a lock: if two threads could both find a key
// absent, both would pass and the count would exceed 4.
TEST(NotifierThrottle, ConcurrentCallersLetOneToastThroughPerKey) {
    NotifyRig rig(/*record_only=*/true);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 4; ++k) {
                if (rig.notifier.notify_text(ToastKind::Attention, "key" + std::to_string(k), "n", "m", false))
                    ++passed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 4);
}

// ---- wording -------------------------------------------------------------

TEST(ToastTexts, TitlesBodiesAndSoundsPerKind) {
    // Three bytes and two code points, yet one character to the reader. Sixty of them are 180
    // bytes and 120 code points, so a limit counted in either unit would reject a question that
    // still fits.
    std::string cluster = "e\xCC\x81";  // e + combining acute: one grapheme cluster
    std::string c60;
    for (int i = 0; i < 60; ++i) c60 += cluster;
    struct Case {
        ToastRequest request;
        ToastTexts texts;
    };
    // The expected values are title, body, sound, and whether the body is the assistant's own
    // text. A blank assistant text counts as none, and the trimmed title steps in. Sixty clusters
    // still fit into a question's title, while the sixty-first moves the whole question to the
    // body. The attention message keeps its outer spaces, but a question is trimmed.
    const Case cases[] = {
        {req(ToastKind::Idle, "s", "api", "Title", "  All done.  "), {"api finished", "All done.", "Default", true}},
        {req(ToastKind::Idle, "s", "api", " Title ", " \t "),
         {"api finished", "Title Waiting for new instructions.", "Default", false}},
        {req(ToastKind::Idle, "s", "api", "  ", std::nullopt),
         {"api finished", "(no title) Waiting for new instructions.", "Default", false}},
        {req(ToastKind::Attention, "s", "web", "  Needs input  "),
         {"web needs you", "  Needs input  ", "Reminder", false}},
        // A question is shown once: in the title while it fits, else in the body.
        {req(ToastKind::Ask, "q", "Agent", "  Ship it? "), {"Agent asks: Ship it?", "", "Reminder", false}},
        {req(ToastKind::Ask, "q", "A", " " + c60 + " "), {"A asks: " + c60, "", "Reminder", false}},
        {req(ToastKind::Ask, "q", "A", " " + c60 + cluster + "\n"), {"A asks:", c60 + cluster, "Reminder", false}},
        {req(ToastKind::Reminder, "s", "api", "ignored"),
         {"api still waiting", "Still waiting for your instructions.", "Default", false}},
        {req(ToastKind::Cachecold, "s", "api", " Refactor "),
         {"api cache goes cold in 5 min", "Refactor: send a message to keep it warm.", "Default", false}},
        {req(ToastKind::Cachecold, "s", "api", " \n"),
         {"api cache goes cold in 5 min", "This session: send a message to keep it warm.", "Default", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toast_texts(c.request), c.texts) << c.request.message;
    }
}

TEST(ToastKinds, WireWordsReadOnlyTheFiveNames) {
    for (auto k : {ToastKind::Idle, ToastKind::Attention, ToastKind::Ask, ToastKind::Reminder, ToastKind::Cachecold}) {
        EXPECT_EQ(toast_kind_from_text(to_text(k)), k);
        // A kind may also come as an object with the word as its one key and null as the value,
        // for example {"idle":null}.
        EXPECT_EQ(toast_kind_from_json(json::Value::object({{std::string(to_text(k)), nullptr}})), k);
    }
    // Pins the numeric order of the kinds, so inserting a new one before the last is noticed.
    EXPECT_EQ(static_cast<int>(ToastKind::Cachecold), 4);
    // Matching is exact: no other case, no shortened word, no trimming of spaces.
    for (const char* bad : {"Idle", "cache", "", "attention "}) EXPECT_FALSE(toast_kind_from_text(bad)) << bad;
    EXPECT_FALSE(toast_kind_from_json(json::Value(2)));
    EXPECT_FALSE(toast_kind_from_json(json::Value::object({{"idle", 1}})));
    // Two keys would leave it open which kind is meant, so the object form needs exactly one.
    EXPECT_FALSE(toast_kind_from_json(json::Value::object({{"idle", nullptr}, {"ask", nullptr}})));
}

// ---- phone alert and test mode -------------------------------------------

TEST(NotifierPhoneAlert, SentOnlyWithAReceiverAndInTestModeToo) {
    NotifyRig rig;
    rig.notifier.notify_text(ToastKind::Attention, "s0", "api", "nobody listens", false);
    auto phone = rig.feed.subscribe();
    EXPECT_FALSE(phone.try_recv().has_value());  // nothing kept from before the subscription

    rig.notifier.notify_text(ToastKind::Attention, "s1", "api", "needs input", false);
    // Shares the rig's feed but writes its toasts to the file, which shows that test mode replaces
    // the desktop toast and not the phone alert.
    Notifier recording = rig.other(rig.dir.path(), /*record_only=*/true);
    // The quote in the name shows that the alert is escaped as JSON.
    recording.notify_text(ToastKind::Reminder, "s1", "a\"b", "x", false);

    auto first = phone.try_recv();
    auto second = phone.try_recv();
    ASSERT_TRUE(first && second);
    // The members come in alphabetical order and the time from the wall clock, so the whole text
    // can be compared.
    EXPECT_EQ(
        std::get<std::string>(*first),
        R"({"atMs":1700000000123,"body":"needs input","kind":"attention","sessionId":"s1","t":"alert","title":"api needs you"})");
    EXPECT_EQ(
        std::get<std::string>(*second),
        R"({"atMs":1700000000123,"body":"Still waiting for your instructions.","kind":"reminder","sessionId":"s1","t":"alert","title":"a\"b still waiting"})");
    // The two are "s0", which had no phone listening, and "s1".
    EXPECT_EQ(rig.toasts.builders.size(), 2u);  // the test-mode toast was not delivered
}

TEST(NotifierTestMode, ExactLinesOnlyForTheValueOne) {
    struct Case {
        std::optional<std::string> env;
        bool recorded;
    };
    // Just the exact value "1" turns recording on. "true", "01", an empty value and an unset
    // variable all leave delivery as usual.
    const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        NotifyRig rig(records_toasts(c.env ? Environment{{kFakeNotifierEnv, *c.env}} : Environment{}));
        rig.notifier.notify_toast(req(ToastKind::Idle, "s1", "api", "Title", "all done"), false);
        // The optional last argument is an id that ends up at the end of the recorded line. The
        // first call gives none, and its line has no `id` member.
        rig.notifier.notify_toast(req(ToastKind::Attention, "notify-s1", "api", "look"), false, "ntf-5-0");
        auto file = test::read_file(rig.dir / kFakeNotifierFile);
        SCOPED_TRACE(c.env.value_or("<unset>"));
        if (!c.recorded) {
            EXPECT_FALSE(file);
            EXPECT_EQ(rig.toasts.builders.size(), 2u);
            continue;
        }
        // In test mode no route is even attempted, so no toast can appear on the desktop.
        EXPECT_EQ(rig.toasts.shown(), 0u);
        ASSERT_TRUE(file);
        // One JSON object per line, in a fixed order of members that is not alphabetical, unlike
        // the phone alert. `bodySource` is "assistant" when the body is the assistant's text, and
        // "fallback" otherwise.
        EXPECT_EQ(
            *file,
            R"({"v":1,"atMs":1700000000123,"kind":"idle","sessionId":"s1","project":"api","title":"api finished","body":"all done","sound":"Default","bodySource":"assistant"})"
            "\n"
            R"({"v":1,"atMs":1700000000123,"kind":"attention","sessionId":"notify-s1","project":"api","title":"api needs you","body":"look","sound":"Reminder","bodySource":"fallback","id":"ntf-5-0"})"
            "\n");
        struct stat st {};
        ASSERT_EQ(::stat((rig.dir / kFakeNotifierFile).c_str(), &st), 0);
        // The lines contain message text, so the file is readable and writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(NotifierTestMode, MissingFoldersAreMadeAndFailuresLogged) {
    LogCapture logs;
    NotifyRig rig;
    {
        Notifier nested = rig.other(rig.dir / "a" / "b", /*record_only=*/true);
        EXPECT_TRUE(nested.notify_text(ToastKind::Idle, "s1", "api", "t", false));
        EXPECT_TRUE(test::read_file(rig.dir / "a" / "b" / kFakeNotifierFile));
    }
    // A regular file where a folder is needed makes it impossible to create "file/d", so the
    // append has to fail.
    test::write_file(rig.dir / "file", "x");
    Notifier blocked = rig.other(rig.dir / "file" / "d", /*record_only=*/true);
    // Still true: the result says that the request passed the throttle and the suppression, not
    // that the toast was written or shown.
    EXPECT_TRUE(blocked.notify_text(ToastKind::Idle, "s2", "api", "t", false));
    EXPECT_TRUE(logs.contains({"WARN", "failed to append fake notifier call", "err="}));
    // A failed write must not fall back to the real routes, or test mode would show toasts.
    EXPECT_EQ(rig.toasts.shown(), 0u);
}

// ---- the toast document --------------------------------------------------

TEST(ToastDocument, GoldenPerKind) {
    // Plain strings, as the document merely quotes the path it is given and no such file has to
    // exist.
    const std::string app_icon = R"(C:\Users\me\AppData\Roaming\tallyhand\toast-icons\app-icon-0123abcd.png)";
    const std::string alert_icon = R"(C:\Users\me\AppData\Roaming\tallyhand\toast-icons\alert-32-89abcdef.png)";
    struct Case {
        ToastRequest request;
        std::optional<std::string> icon;
        std::string document;
    };
    // A key of hex digits and dashes becomes a session link in lower case, so "3F2A-bc" opens
    // session/3f2a-bc, while "perm-42" or "zz" gets the general link. Escaping treats input as
    // plain text: a name that already holds "&amp;" shows as "&amp;amp;". An empty body keeps its
    // second text element. The cache warning gets the reminder scenario and its buttons only when
    // it names a session, since the buttons have to carry the id.
    const Case cases[] = {
        {req(ToastKind::Idle, "3F2A-bc", "api", "Fix it", "Done & dusted"), app_icon,
         R"(<toast launch="tallyhand://session/3f2a-bc" activationType="protocol"><visual><binding template="ToastGeneric">)"
         R"(<image placement="appLogoOverride" src="file:///C:\Users\me\AppData\Roaming\tallyhand\toast-icons\app-icon-0123abcd.png" alt="Tallyhand"/>)"
         R"(<text id="1">api finished</text><text id="2">Done &amp; dusted</text></binding></visual></toast>)"},
        {req(ToastKind::Attention, "perm-42", "a&amp;b <x>", "requests permission to run 'rm \"-rf\"'"), std::nullopt,
         R"(<toast launch="tallyhand://open" activationType="protocol"><visual><binding template="ToastGeneric">)"
         R"(<text id="1">a&amp;amp;b &lt;x&gt; needs you</text><text id="2">requests permission to run &apos;rm &quot;-rf&quot;&apos;</text>)"
         R"(</binding></visual><audio src="ms-winsoundevent:Notification.Reminder"/></toast>)"},
        {req(ToastKind::Ask, "ABCDEF", "Agent", "Ship it?"), alert_icon,
         R"(<toast launch="tallyhand://ask" activationType="protocol"><visual><binding template="ToastGeneric">)"
         R"(<image placement="appLogoOverride" src="file:///C:\Users\me\AppData\Roaming\tallyhand\toast-icons\alert-32-89abcdef.png" alt="Tallyhand"/>)"
         R"(<text id="1">Agent asks: Ship it?</text><text id="2"></text></binding></visual>)"
         R"(<audio src="ms-winsoundevent:Notification.Reminder"/></toast>)"},
        {req(ToastKind::Reminder, "not a session", "api"), std::nullopt,
         R"(<toast launch="tallyhand://open" activationType="protocol"><visual><binding template="ToastGeneric">)"
         R"(<text id="1">api still waiting</text><text id="2">Still waiting for your instructions.</text></binding></visual></toast>)"},
        {req(ToastKind::Cachecold, "ABCDEF12-3456", "api", "Refactor"), std::nullopt,
         R"(<toast launch="tallyhand://session/abcdef12-3456" activationType="protocol" scenario="reminder"><visual><binding template="ToastGeneric">)"
         R"(<text id="1">api cache goes cold in 5 min</text><text id="2">Refactor: send a message to keep it warm.</text></binding></visual>)"
         R"(<actions><action content="Wake cache" activationType="protocol" arguments="tallyhand://wake/abcdef12-3456"/>)"
         R"(<action content="Compact" activationType="protocol" arguments="tallyhand://compact/abcdef12-3456"/>)"
         R"(<action content="" activationType="system" arguments="dismiss"/></actions></toast>)"},
        {req(ToastKind::Cachecold, "zz", "api", ""), std::nullopt,
         R"(<toast launch="tallyhand://open" activationType="protocol"><visual><binding template="ToastGeneric">)"
         R"(<text id="1">api cache goes cold in 5 min</text><text id="2">This session: send a message to keep it warm.</text></binding></visual></toast>)"},
    };
    for (const auto& c : cases) {
        auto t = toast_texts(c.request);
        // The document takes its wording from outside, so the texts are worked out first, as for a
        // real toast.
        EXPECT_EQ(toast_document(c.request, t.title, t.body, t.sound, c.icon), c.document) << c.request.key;
    }
}

TEST(ToastDocument, LinksAndAudioRules) {
    struct LinkCase {
        ToastKind kind;
        std::string key;
        std::string launch;
        std::size_t actions;
    };
    // A session id has 1 to 64 characters, hex digits or dashes: 64 times "f" is accepted and 65
    // is not. "ab/../c" fails at the slash, so a key cannot add path segments to a link. A
    // question links to the ask window whatever its key.
    const LinkCase links[] = {
        {ToastKind::Attention, "AB12-CD", "tallyhand://session/ab12-cd", 0},
        {ToastKind::Idle, std::string(64, 'f'), "tallyhand://session/" + std::string(64, 'f'), 0},
        {ToastKind::Idle, std::string(65, 'f'), "tallyhand://open", 0},
        {ToastKind::Idle, "", "tallyhand://open", 0},
        {ToastKind::Attention, "notify-agent", "tallyhand://open", 0},
        {ToastKind::Ask, "perm-1", "tallyhand://ask", 0},
        {ToastKind::Cachecold, "ab/../c", "tallyhand://open", 0},
        {ToastKind::Cachecold, "AB", "tallyhand://session/ab", 2},
    };
    for (const auto& c : links) {
        EXPECT_EQ(toast_launch_link(req(c.kind, c.key)), c.launch) << c.key;
        // Two actions, wake and compact. The dismiss button in the document above is not among
        // them, as the document adds it itself.
        EXPECT_EQ(toast_actions(req(c.kind, c.key)).size(), c.actions) << c.key;
    }
    // No source means that no audio element is written. The same holds for an unknown name, so a
    // sound such as x"/> cannot break into the markup.
    EXPECT_EQ(toast_audio_source("Default"), std::nullopt);
    EXPECT_EQ(toast_audio_source("Reminder"), "ms-winsoundevent:Notification.Reminder");
    EXPECT_EQ(toast_audio_source("Looping.Alarm"), std::nullopt);
    EXPECT_EQ(toast_audio_source("x\"/>"), std::nullopt);
    // Done in one pass: the "&" of an entity just written is not escaped again, but an "&amp;" in
    // the input is.
    EXPECT_EQ(xml_escape(R"(&<>"'&amp;)"), "&amp;&lt;&gt;&quot;&apos;&amp;amp;");
}

// ---- delivery ------------------------------------------------------------

// A prompt's toast is named by its key and goes once the prompt is no longer
// pending; other toasts are left to the person.
TEST(ToastDelivery, PromptToastsGoOnceTheirPromptIsSettled) {
    NotifyRig rig;
    rig.notifier.notify_toast(req(ToastKind::Ask, "ask-1", "api", "Ship it?"), false);
    rig.notifier.notify_toast(req(ToastKind::Attention, "perm-7", "api", "requests permission to run Bash"), false);
    rig.notifier.notify_toast(req(ToastKind::Idle, "ab-12", "api", "Title", "Done"), false);
    ASSERT_EQ(rig.toasts.builders.size(), 3u);
    // The tag is what a later withdrawal names, so just the toasts of prompts carry one. The idle
    // toast has none and stays.
    EXPECT_EQ(rig.toasts.builders[0].tag, "ask-1");
    EXPECT_EQ(rig.toasts.builders[1].tag, "perm-7");
    EXPECT_EQ(rig.toasts.builders[2].tag, std::nullopt);

    // The argument lists the prompts that are still pending. Both are in it, so nothing is
    // withdrawn yet.
    rig.notifier.withdraw_settled({"ask-1", "perm-7"});
    EXPECT_THAT(rig.toasts.withdrawn, IsEmpty());
    // "perm-7" is no longer listed and therefore settled, and its toast goes.
    rig.notifier.withdraw_settled({"ask-1"});
    EXPECT_EQ(rig.toasts.withdrawn, std::vector<std::string>{"perm-7"});
    rig.notifier.withdraw_settled({});
    // The second call with the same empty list must find nothing left, because a withdrawn key is
    // forgotten.
    rig.notifier.withdraw_settled({});
    EXPECT_EQ(rig.toasts.withdrawn, (std::vector<std::string>{"perm-7", "ask-1"})) << "each once";

    // A toast that went through the shell's plain route cannot be taken back.
    rig.toasts.fail_builder = true;
    // The builder fails and the shell takes the toast, so its key is not remembered and the count
    // stays at 2.
    rig.notifier.notify_toast(req(ToastKind::Ask, "ask-2", "api", "Again?"), false);
    rig.notifier.withdraw_settled({});
    EXPECT_EQ(rig.toasts.withdrawn.size(), 2u);
}

TEST(ToastDelivery, FallsThroughDocumentBuilderAndShell) {
    LogCapture logs;
    NotifyRig rig;
    rig.notifier.notify_toast(req(ToastKind::Idle, "AB-12", "api", "Title", "Done"), false);
    ASSERT_EQ(rig.toasts.documents.size(), 1u);
    // The document route is tried first, and its failure does not lose the request: the same toast
    // is offered to the builder next.
    EXPECT_THAT(rig.toasts.documents[0], testing::HasSubstr("file:///" + app_icon_path(rig.dir.path())));
    ASSERT_EQ(rig.toasts.builders.size(), 1u);
    // The builder gets plain text and the icon's path. The third line is left empty here, and it
    // is the remote alert that fills it.
    EXPECT_EQ(rig.toasts.builders[0],
              (platform::BuilderToast{"api finished", "Done", std::nullopt, app_icon_path(rig.dir.path()), "Default"}));
    EXPECT_THAT(rig.toasts.shells, IsEmpty());
    EXPECT_TRUE(logs.contains({"WARN", "protocol toast failed", "error=document route down"}));
    {
        // A route that this computer does not have is no failure worth a
        // warning on every toast.
        NotifyRig absent;
        // This exact text tells the notifier that the route is absent and not broken, so it logs
        // at debug level and goes on to the builder.
        absent.toasts.document_error = std::string(platform::kToastDocumentUnavailable);
        absent.notifier.notify_toast(req(ToastKind::Idle, "AB-13", "api", "Title", "Done"), false);
        EXPECT_EQ(absent.toasts.builders.size(), 1u);
        // The log capture also holds the warning of the outer rig, so the search includes the
        // error text that would belong to this toast.
        EXPECT_FALSE(logs.contains({"WARN", "error=Toast documents are not available"}));
        EXPECT_TRUE(
            logs.contains({"DEBUG", "toast documents are not available here; showing it through the toast builder"}));
    }

    // A click on the builder's toast comes back as the application event,
    // with the key exactly as the request carried it.
    ASSERT_TRUE(rig.toasts.activations[0]);
    // The arguments handed back by the click play no part. The event is made from the original
    // request, which is why "AB-12" keeps its capitals although links use lower case.
    rig.toasts.activations[0]("launch-args");
    EXPECT_THAT(rig.events, ElementsAre(std::pair<std::string, std::string>("keelson://toast-clicked",
                                                                            R"({"kind":"idle","sessionId":"AB-12"})")));

    rig.toasts.fail_builder = true;
    rig.notifier.notify_toast(req(ToastKind::Ask, "q-1", "Agent", "Go?"), false);
    rig.notifier.notify_toast(req(ToastKind::Reminder, "s9", "api"), false);
    ASSERT_EQ(rig.toasts.shells.size(), 2u);
    auto alert = rig.dir / "toast-icons" / toast_icon_file_name("alert-32", alert_icon_png());
    // The question brings the alert icon, whereas the reminder below goes to the shell without
    // one.
    EXPECT_EQ(rig.toasts.shells[0], (platform::ShellToast{"Agent asks: Go?", "", "Reminder", alert}));
    EXPECT_EQ(rig.toasts.shells[1], (platform::ShellToast{"api still waiting", "Still waiting for your instructions.",
                                                          "Default", std::nullopt}));
    // One route that works is enough: this message is for the case that the last one fails too.
    EXPECT_FALSE(logs.contains({"failed to show toast"}));

    rig.toasts.fail_shell = true;
    // True although no route worked, because the request did pass the throttle. The failure shows
    // up in the log alone.
    EXPECT_TRUE(rig.notifier.notify_toast(req(ToastKind::Idle, "s10", "api"), false));
    EXPECT_TRUE(logs.contains({"WARN", "failed to show toast", "err=shell down"}));
}

TEST(ToastDelivery, DocumentRouteEndsDeliveryAndMissingIconFolderOnlyDropsTheImage) {
    NotifyRig rig;
    rig.toasts.fail_document = false;
    // A file stands where the icon folder should be, so the icon cannot be written. The toast must
    // still go out, without its picture.
    test::write_file(rig.dir / "toast-icons", "not a folder");
    EXPECT_TRUE(rig.notifier.notify_toast(req(ToastKind::Cachecold, "ab", "api", "T"), false));
    ASSERT_EQ(rig.toasts.documents.size(), 1u);
    EXPECT_THAT(rig.toasts.documents[0], testing::Not(testing::HasSubstr("<image")));
    EXPECT_THAT(rig.toasts.builders, IsEmpty());

    rig.toasts.fail_document = true;
    // Another kind under the same key: the clock has not moved, so a second cache warning for "ab"
    // would be throttled before it reached a route.
    rig.notifier.notify_toast(req(ToastKind::Idle, "ab", "api", "T"), false);
    ASSERT_EQ(rig.toasts.builders.size(), 1u);
    EXPECT_EQ(rig.toasts.builders[0].logo, std::nullopt);
}

// ---- icons ---------------------------------------------------------------

TEST(ToastIcons, ContentHashNamesAndEmbeddedImages) {
    auto bytes = [](std::string_view s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    // Published FNV-1a test vectors.
    EXPECT_EQ(fnv1a64(bytes("")), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64(bytes("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64(bytes("foobar")), 0x85944171f73967e8ULL);
    // The name takes the first 8 of the 16 hex digits: af63dc4c8601ec8c gives "af63dc4c". A
    // changed image thus gets a new file name.
    EXPECT_EQ(toast_icon_file_name("app-icon", bytes("a")), "app-icon-af63dc4c.png");
    EXPECT_EQ(toast_icon_file_name("alert-32", bytes("")), "alert-32-cbf29ce4.png");

    struct Png {
        std::span<const unsigned char> data;
        unsigned side;
    };
    for (auto [data, side] : {Png{app_icon_png(), 512}, Png{alert_icon_png(), 32}}) {
        // The 8-byte signature and the 25-byte header chunk make 33 bytes, so the reads below stay
        // inside the image and something must follow the header.
        ASSERT_GT(data.size(), 33u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), 8), "\x89PNG\r\n\x1a\n");
        // PNG stores its numbers with the highest byte first.
        auto be32 = [&](std::size_t at) {
            return (unsigned(data[at]) << 24) | (unsigned(data[at + 1]) << 16) | (unsigned(data[at + 2]) << 8) |
                   unsigned(data[at + 3]);
        };
        // Width starts at byte 16, after the signature (8), the chunk length (4) and the chunk
        // type (4). Height follows at 20.
        EXPECT_EQ(be32(16), side);
        EXPECT_EQ(be32(20), side);
        EXPECT_EQ(data[24], 8);  // bit depth
        EXPECT_EQ(data[25], 6);  // RGBA
    }
}

TEST(ToastIcons, WrittenOnceAndOlderFilesOfTheSameStemRemoved) {
    TempDir dir;
    auto folder = dir / "toast-icons";
    const std::string current = toast_icon_file_name("app-icon", app_icon_png());
    for (const char* stale :
         {"app-icon.png", "app-icon-00000000.png", "app-icon-notes.txt", "alert-32-00000000.png", "app-icons.png"}) {
        // Old files that differ in one respect each: no hash, another hash, another ending,
        // another stem, and a stem that merely starts with the same letters.
        test::write_file(folder / stale, "old");
    }
    auto path = ensure_toast_icon(folder, "app-icon", app_icon_png());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder / current);
    auto data = test::read_file(*path);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::string(reinterpret_cast<const char*>(app_icon_png().data()), app_icon_png().size()));
    // Only "app-icon.png" and "app-icon-00000000.png" are gone. The clean-up must match the stem,
    // an optional hash and the ending, for a mere prefix match would also take the notes and
    // "app-icons.png".
    EXPECT_THAT(test::list_dir(folder),
                ElementsAre("alert-32-00000000.png", current, "app-icon-notes.txt", "app-icons.png"));

    // An existing file is trusted and not rewritten.
    test::write_file(*path, "kept");
    // Nothing but the name is checked, since the name stands for the content. That is why a
    // half-written file must not get it, as the next test shows.
    EXPECT_EQ(ensure_toast_icon(folder, "app-icon", app_icon_png()), path);
    EXPECT_EQ(test::read_file(*path), "kept");

    // The parent is a regular file, so the folder cannot be made, and the caller gets no path
    // instead of one that leads nowhere.
    test::write_file(dir / "blocked", "x");
    EXPECT_EQ(ensure_toast_icon(dir / "blocked" / "toast-icons", "app-icon", app_icon_png()), std::nullopt);
}

TEST(ToastIcons, FailedWriteLeavesNoTruncatedIconBehind) {
    // A file-size limit below the icon's size makes the write fail part-way,
    // as a full disk or a crash would; the hashed name must not appear, or a
    // broken image would be trusted from then on.
    TempDir dir;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    struct rlimit small = old;
    small.rlim_cur = 1000;
    // Makes sure that the limit really cuts the write short; a smaller icon would let the test
    // pass without testing anything.
    ASSERT_GT(app_icon_png().size(), small.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto path = ensure_toast_icon(dir / "toast-icons", "app-icon", app_icon_png());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Checked after the limit and the signal handler are restored, since both apply to the whole
    // process and would disturb later writes.
    EXPECT_EQ(path, std::nullopt);
    // The folder must be empty, so a partly written file under a temporary name may not stay
    // behind either.
    EXPECT_THAT(test::list_dir(dir / "toast-icons"), IsEmpty());
    // The next toast writes it whole.
    path = ensure_toast_icon(dir / "toast-icons", "app-icon", app_icon_png());
    ASSERT_TRUE(path);
    EXPECT_EQ(test::read_file(*path)->size(), app_icon_png().size());
}

TEST(ToastIcons, FollowTheDataFolder) {
    TempDir dir;
    EXPECT_EQ(app_toast_icon(dir.path()), dir / "toast-icons" / toast_icon_file_name("app-icon", app_icon_png()));
    EXPECT_EQ(alert_toast_icon(dir.path()), dir / "toast-icons" / toast_icon_file_name("alert-32", alert_icon_png()));
    // Both icons share one folder, and writing the second must not clean away the first.
    EXPECT_EQ(test::list_dir(dir / "toast-icons").size(), 2u);
}

// ---- clicks --------------------------------------------------------------

TEST(ToastClicks, PayloadWritingAndReading) {
    EXPECT_EQ(encode_toast_click({ToastKind::Ask, "ask-7"}), R"({"kind":"ask","sessionId":"ask-7"})");
    struct Case {
        const char* text;
        std::optional<ToastClickPayload> payload;
    };
    // Both members are required, the kind as a word or in its object form, and the id as a string.
    // Extra members are ignored, but a repeated `sessionId` is refused, as it would be unclear
    // which one counts. An empty id is accepted here; what to do with it is left to the listener.
    const Case cases[] = {
        {R"({"kind":"idle","sessionId":"AB-1"})", ToastClickPayload{ToastKind::Idle, "AB-1"}},
        {R"({"sessionId":"x","kind":"cachecold","extra":[1]})", ToastClickPayload{ToastKind::Cachecold, "x"}},
        {R"({"kind":{"reminder":null},"sessionId":""})", ToastClickPayload{ToastKind::Reminder, ""}},
        {R"({"kind":"idle"})", std::nullopt},
        {R"({"sessionId":"x"})", std::nullopt},
        {R"({"kind":"later","sessionId":"x"})", std::nullopt},
        {R"({"kind":"idle","sessionId":7})", std::nullopt},
        {R"({"kind":"idle","sessionId":null})", std::nullopt},
        {R"({"kind":"idle","sessionId":"a","sessionId":"b"})", std::nullopt},
        {R"(["idle","x"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_toast_click_payload(c.text), c.payload) << c.text;
}

// A prompt's toast opens the ask window on the prompt it names (a question's,
// and a permission prompt's, which is no session's); a session's toast jumps.
TEST(ToastClicks, ListenerOpensThePromptItNamesAndJumpsOnlyToSessionIds) {
    struct Case {
        const char* payload;
        std::vector<std::string> jumps;
        std::vector<std::string> windows;
    };
    // An idle or cache toast with a valid session id jumps, with the id in lower case. A question
    // opens its prompt as "a:" plus the key, and an attention toast for "perm-42" opens "p:42".
    // The rest gets the popup: "perm-" without a number, a "perm-" key on an idle toast, ids that
    // are no session's, a reminder, and an unreadable payload. A click thus leads somewhere in
    // every case.
    const Case cases[] = {
        {R"({"kind":"idle","sessionId":"AB12-CD"})", {"ab12-cd"}, {}},
        {R"({"kind":"cachecold","sessionId":"ab"})", {"ab"}, {}},
        {R"({"kind":"attention","sessionId":"perm-42"})", {}, {"ask p:42"}},
        {R"({"kind":"attention","sessionId":"perm-"})", {}, {"popup"}},
        {R"({"kind":"attention","sessionId":"notify-agent"})", {}, {"popup"}},
        {R"({"kind":"idle","sessionId":"perm-42"})", {}, {"popup"}},
        {R"({"kind":"idle","sessionId":"../../x"})", {}, {"popup"}},
        {R"({"kind":"idle","sessionId":""})", {}, {"popup"}},
        {R"({"kind":"reminder","sessionId":"ab"})", {}, {"popup"}},
        {R"({"kind":"ask","sessionId":"q-1"})", {}, {"ask a:q-1"}},
        {R"({"kind":"bogus","sessionId":"ab"})", {}, {"popup"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> jumps, windows;
        // In order: the jump, the runner for window tasks, the ask window and the popup. This
        // runner calls its task at once, so the results can be checked as soon as the click
        // returns.
        ToastClickHandlers h{
            [&](std::string id) { jumps.push_back(id); },
            [](std::function<void()> task) { task(); },
            [&](const std::string& prompt) -> Result<void> {
                windows.push_back("ask " + prompt);
                return {};
            },
            [&]() -> Result<void> {
                windows.push_back("popup");
                return {};
            },
        };
        on_toast_clicked(c.payload, h);
        EXPECT_EQ(jumps, c.jumps) << c.payload;
        EXPECT_EQ(windows, c.windows) << c.payload;
    }
}

TEST(ToastClicks, WindowFailureIsLogged) {
    LogCapture logs;
    // The jump and ask handlers are null because a reminder goes to the popup. The popup's error
    // is then the one that must reach the log.
    ToastClickHandlers h{nullptr, [](std::function<void()> task) { task(); }, nullptr,
                         []() -> Result<void> { return err("no popup window"); }};
    on_toast_clicked(R"({"kind":"reminder","sessionId":"ab"})", h);
    EXPECT_TRUE(logs.contains({"DEBUG", "toast clicked (R-9.6)", "kind=reminder", "session_id=ab"}));
    EXPECT_TRUE(logs.contains({"WARN", "failed to open window from toast click", "error=no popup window"}));
}

// ---- remote alert --------------------------------------------------------

TEST(RemoteAlert, ShownUnlessTheRemoteWindowIsInView) {
    TempDir dir;
    // Makes one window question for the probe. An empty value stands for a question that fails,
    // which differs from the answer false.
    auto answer = [](std::optional<bool> v) -> std::function<Result<bool>()> {
        return [v]() -> Result<bool> {
            if (!v) return err("no answer");
            return *v;
        };
    };
    struct Case {
        std::optional<std::array<std::optional<bool>, 3>> window;  // visible, focused, minimized
        bool shown;
    };
    // The alert is held back only when the window is known to be visible and focused and is not
    // known to be minimized. A failed visible or focused question shows the alert, while a failed
    // minimized question counts as not minimized. Without a window the alert is shown.
    const Case cases[] = {
        {std::nullopt, true},
        {std::array<std::optional<bool>, 3>{true, true, false}, false},
        {std::array<std::optional<bool>, 3>{true, true, std::nullopt}, false},
        {std::array<std::optional<bool>, 3>{true, true, true}, true},
        {std::array<std::optional<bool>, 3>{false, true, false}, true},
        {std::array<std::optional<bool>, 3>{true, false, false}, true},
        {std::array<std::optional<bool>, 3>{std::nullopt, true, false}, true},
        {std::array<std::optional<bool>, 3>{true, std::nullopt, false}, true},
    };
    for (const auto& c : cases) {
        FakeToasts toasts;
        std::optional<WindowProbe> probe;
        if (c.window) probe = WindowProbe{answer((*c.window)[0]), answer((*c.window)[1]), answer((*c.window)[2])};
        show_remote_alert(toasts, probe, "DESK-7", json::Value::object({{"title", "api needs you"}, {"body", "go"}}),
                          dir.path());
        EXPECT_EQ(toasts.builders.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            // The third line names the computer the alert came from, and no sound is set.
            EXPECT_EQ(toasts.builders[0], (platform::BuilderToast{"api needs you", "go", "on DESK-7",
                                                                  app_icon_path(dir.path()), std::nullopt}));
            // There is no click callback, so a click on a remote alert raises no application
            // event.
            EXPECT_FALSE(toasts.activations[0]);
        }
    }
}

TEST(RemoteAlert, DefaultsAndFailure) {
    LogCapture logs;
    TempDir dir;
    FakeToasts toasts;
    toasts.fail_builder = true;
    // A title that is a number and a body that is null are treated as missing, and the next call
    // sends no object at all. Both end with the default title and an empty body instead of being
    // dropped.
    show_remote_alert(toasts, std::nullopt, "PC", json::Value::object({{"title", 3}, {"body", nullptr}}), dir.path());
    show_remote_alert(toasts, std::nullopt, "PC", json::Value("just text"), dir.path());
    ASSERT_EQ(toasts.builders.size(), 2u);
    for (const auto& b : toasts.builders) {
        EXPECT_EQ(b.title, "Tallyhand");
        EXPECT_EQ(b.body, "");
        EXPECT_EQ(b.third_line, "on PC");
    }
    // A remote alert has no second route: when the builder fails, the shell is not tried and a
    // warning is logged.
    EXPECT_THAT(toasts.shells, IsEmpty());
    EXPECT_TRUE(logs.contains({"WARN", "remote alert toast failed (R-68)", "error=builder down"}));
}
