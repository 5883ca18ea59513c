#include "app/desktop/links.hpp"
#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/data/logging.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/launch.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::TempDir;
namespace fs = std::filesystem;

namespace {

// ---- link grammar --------------------------------------------------------------

TEST(LinkGrammar, SessionLinks) {
    const std::string id64(64, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"tallyhand://session/abc-123", "abc-123"},
        {"  \"tallyhand://session/ABC-123/\"  ", "abc-123"},
        {"\"\"tallyhand://session/Ab\"\"", "ab"},
        {"\xC2\xA0tallyhand://session/abc\t", "abc"},  // Unicode white space (NBSP)
        {"TALLYHAND://session/abc", "abc"},
        {"tallyhand://session/abc//", "abc"},
        {"tallyhand://session/" + id64, id64},
        {"tallyhand://Session/abc", std::nullopt},
        {"tallyhand://session/", std::nullopt},
        {"tallyhand://session//", std::nullopt},
        {"tallyhand://session/" + id64 + "a", std::nullopt},
        {"tallyhand://session/abc?x=1", std::nullopt},
        {"tallyhand://session/ab/cd", std::nullopt},
        {"tallyhand://session/zz", std::nullopt},
        {"tallyhand://session/ab cd", std::nullopt},
        {"tallyhand:session/abc", std::nullopt},
        {"other://session/abc", std::nullopt},
        {"xtallyhand://session/abc", std::nullopt},
        {"tallyhand://wake/abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_session_link(c.text), c.id) << c.text;
}

TEST(LinkGrammar, ToastActionAndAskLinks) {
    struct Case {
        std::string text;
        std::optional<ToastActionLink> action;
        bool ask;
    };
    const Case cases[] = {
        {"tallyhand://wake/ABC", ToastActionLink{"wake", "abc"}, false},
        {" \"tallyhand://compact/abc-1/\" ", ToastActionLink{"compact", "abc-1"}, false},
        {"TallyHand://wake/0f", ToastActionLink{"wake", "0f"}, false},
        {"tallyhand://Wake/abc", std::nullopt, false},
        {"tallyhand://wake/zz", std::nullopt, false},
        {"tallyhand://wake/", std::nullopt, false},
        {"tallyhand://compact/", std::nullopt, false},
        {"tallyhand://compact/abc?now", std::nullopt, false},
        {"tallyhand://session/abc", std::nullopt, false},
        {"tallyhand://ask", std::nullopt, true},
        {"  \"TALLYHAND://ASK\" ", std::nullopt, true},
        {"tallyhand://ask/", std::nullopt, false},
        {"tallyhand://ask?x", std::nullopt, false},
        {"xtallyhand://ask", std::nullopt, false},
        {"tallyhand://open", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_toast_action_link(c.text), c.action) << c.text;
        EXPECT_EQ(is_ask_link(c.text), c.ask) << c.text;
    }
}

TEST(LinkGrammar, OpenCommandKeepsThePathInOneArgument) {
    EXPECT_EQ(session_link_open_command("/opt/My Apps/tallyhand"), "\"/opt/My Apps/tallyhand\" \"%1\"");
    EXPECT_EQ(session_link_open_command(R"(C:\Program Files\Tallyhand\tallyhand.exe)"),
              R"("C:\Program Files\Tallyhand\tallyhand.exe" "%1")");
    // A copy on its own data folder: the link handler's program line names it,
    // and this machine's handler entry keeps it as two arguments.
    auto isolated = session_link_open_command("/opt/My Apps/tallyhand", "/home/u/my data");
    EXPECT_EQ(isolated, "\"/opt/My Apps/tallyhand\" --data-dir \"/home/u/my data\" \"%1\"");
    EXPECT_EQ(platform::parse_open_command(isolated).value(),
              (std::vector<std::string>{"/opt/My Apps/tallyhand", "--data-dir", "/home/u/my data", "%u"}));
}

// Whatever a data folder's name holds, the stored command hands it to the
// program whole, as the rules Windows programs read command lines by have it:
// a quotation mark or a backslash before one in the name is no end of it.
TEST(LinkGrammar, OpenCommandKeepsEveryFolderNameWhole) {
    const std::string program = "/opt/My Apps/tallyhand";
    for (const std::string folder : {"/home/u/my data", "/tmp/say \"hi\"", "/tmp/a\"b", "/tmp/ends in\\", "/tmp/x\\\"y",
                                     "/tmp/two\\\\", "C:\\Users\\me\\data", "/tmp/%1 and %u"}) {
        SCOPED_TRACE(folder);
        auto command = session_link_open_command(program, folder);
        EXPECT_EQ(platform::parse_open_command(command).value(),
                  (std::vector<std::string>{program, "--data-dir", folder, "%u"}))
            << command;
    }
    EXPECT_EQ(session_link_open_command("/opt/t", "/tmp/a\"b"), R"("/opt/t" --data-dir "/tmp/a\"b" "%1")");
    EXPECT_EQ(session_link_open_command("/opt/t", "/tmp/end\\"), R"("/opt/t" --data-dir "/tmp/end\\" "%1")");
}

// ---- handlers ------------------------------------------------------------------

// A host that records what the handlers asked for. Threads run at once on the
// caller's thread and main-thread tasks wait in a queue until `run_tasks`, so
// a test can see that window work never happens outside a posted task.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    std::deque<std::function<void()>> tasks;
    std::vector<std::string> thread_names;
    Result<void> jump_result = {};
    Result<void> action_result = {};
    Result<void> popup_result = {};
    Result<void> ask_result = {};
    bool threads_start = true;
    bool posts_accepted = true;

    void note(std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return events;
    }
    void run_tasks() {
        while (true) {
            std::function<void()> t;
            {
                std::lock_guard lk(mu);
                if (tasks.empty()) return;
                t = std::move(tasks.front());
                tasks.pop_front();
            }
            t();
        }
    }

    LinkHost host() {
        LinkHost h;
        h.post_to_main = [this](std::function<void()> t) {
            std::lock_guard lk(mu);
            if (!posts_accepted) return false;
            tasks.push_back(std::move(t));
            return true;
        };
        h.show_popup = [this] {
            note("popup");
            return popup_result;
        };
        h.show_ask_window = [this] {
            note("ask");
            return ask_result;
        };
        h.show_prompt = [this](const std::string& prompt) {
            note("ask " + prompt);
            return ask_result;
        };
        h.jump_to_session = [this](const std::string& id) {
            note("jump:" + id);
            return jump_result;
        };
        h.run_session_action = [this](const std::string& action, const std::string& id) {
            note("action:" + action + ":" + id);
            return action_result;
        };
        h.start_thread = [this](std::string name, std::function<void()> body) -> Result<void> {
            {
                std::lock_guard lk(mu);
                thread_names.push_back(name);
            }
            if (!threads_start) return err("Resource temporarily unavailable");
            body();
            return {};
        };
        return h;
    }
};

using Events = std::vector<std::string>;

TEST(SecondInstance, PicksTheFirstMatchByPriority) {
    struct Case {
        std::vector<std::string> args;
        Events events;
        std::vector<std::string> log;  // pieces of one expected line
    };
    const Case cases[] = {
        {{"tallyhand", "tallyhand://wake/abc", "tallyhand://session/DEF"},
         {"jump:def"},
         {"INFO", "session link opened", "session=def"}},
        {{"tallyhand", "tallyhand://session/def", "tallyhand://compact/abc"},
         {"jump:def"},
         {"session link opened", "session=def"}},
        {{"tallyhand", "tallyhand://ask", "tallyhand://compact/ABC"},
         {"action:compact:abc"},
         {"INFO", "toast action", "session=abc", "action=compact"}},
        {{"tallyhand", "tallyhand://wake/zz"},
         {"popup"},
         {"INFO", "second instance launched; surfacing the existing window"}},
        {{"tallyhand", "tallyhand://open", "tallyhand://ask"}, {"ask"}, {"INFO", "ask link opened"}},
        {{"tallyhand", "tallyhand://ask/"}, {"popup"}, {"second instance launched; surfacing the existing window"}},
        {{"tallyhand", "tallyhand://Session/abc"}, {"popup"}, {"second instance launched"}},
        {{"tallyhand"}, {"popup"}, {"second instance launched"}},
        {{}, {"popup"}, {"second instance launched"}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        Recorder r;
        handle_second_instance(r.host(), c.args, "/somewhere");
        r.run_tasks();
        EXPECT_EQ(r.seen(), c.events) << testing::PrintToString(c.args);
        bool found = false;
        for (const auto& line : logs.lines()) {
            bool all = true;
            for (const auto& p : c.log) all = all && line.find(p) != std::string::npos;
            found = found || all;
        }
        EXPECT_TRUE(found) << testing::PrintToString(c.args);
    }
}

TEST(SecondInstance, JumpsAndActionsRunOnTheirNamedThreadsAndWindowsOnlyInTasks) {
    Recorder r;
    handle_second_instance(r.host(), {"tallyhand", "tallyhand://session/abc"}, "");
    handle_second_instance(r.host(), {"tallyhand", "tallyhand://wake/abc"}, "");
    EXPECT_EQ(r.thread_names, (std::vector<std::string>{"tallyhand-jump", "tallyhand-toast-action"}));
    handle_second_instance(r.host(), {"tallyhand"}, "");
    EXPECT_EQ(r.seen(), (Events{"jump:abc", "action:wake:abc"}));  // the popup waits for the UI thread
    r.run_tasks();
    EXPECT_EQ(r.seen(), (Events{"jump:abc", "action:wake:abc", "popup"}));
}

TEST(SecondInstance, FailuresFallBackToThePopupAndAreLogged) {
    {
        LogCapture logs;
        Recorder r;
        r.jump_result = err("That session isn't running.");
        r.popup_result = err("popup window missing");
        handle_second_instance(r.host(), {"tallyhand", "tallyhand://session/abc"}, "");
        r.run_tasks();
        EXPECT_EQ(r.seen(), (Events{"jump:abc", "popup"}));
        EXPECT_TRUE(logs.contains(
            {"WARN", "jump failed; opening the popup", "session=abc", "error=That session isn't running."}));
        EXPECT_TRUE(logs.contains({"WARN", "failed to open popup after a failed jump", "error=popup window missing"}));
    }
    {
        LogCapture logs;
        Recorder r;
        r.action_result = err("That session isn't running.");
        r.popup_result = err("ignored");
        handle_second_instance(r.host(), {"tallyhand", "tallyhand://compact/abc"}, "");
        r.run_tasks();
        EXPECT_EQ(r.seen(), (Events{"action:compact:abc", "popup"}));
        EXPECT_TRUE(logs.contains({"WARN", "toast action failed; opening the popup", "session=abc", "action=compact",
                                   "error=That session isn't running."}));
        EXPECT_FALSE(logs.contains({"ignored"}));
    }
    {
        LogCapture logs;
        Recorder r;
        r.ask_result = err("ask window missing");
        r.popup_result = err("popup window missing");
        handle_second_instance(r.host(), {"tallyhand", "tallyhand://ask"}, "");
        handle_second_instance(r.host(), {"tallyhand"}, "");
        r.run_tasks();
        EXPECT_TRUE(logs.contains({"WARN", "failed to show the ask window from a link", "error=ask window missing"}));
        EXPECT_TRUE(
            logs.contains({"WARN", "failed to surface popup for second instance", "error=popup window missing"}));
    }
    {
        LogCapture logs;
        Recorder r;
        r.threads_start = false;
        handle_second_instance(r.host(), {"tallyhand", "tallyhand://session/abc"}, "");
        handle_second_instance(r.host(), {"tallyhand", "tallyhand://wake/abc"}, "");
        r.run_tasks();
        EXPECT_TRUE(r.seen().empty());
        EXPECT_TRUE(logs.contains({"WARN", "failed to spawn jump thread", "error=Resource temporarily unavailable"}));
        EXPECT_TRUE(
            logs.contains({"WARN", "failed to start a toast action", "error=Resource temporarily unavailable"}));
    }
    {
        // A shell that refuses tasks (shutting down): nothing shown, nothing logged.
        LogCapture logs;
        Recorder r;
        r.posts_accepted = false;
        handle_second_instance(r.host(), {"tallyhand"}, "");
        r.run_tasks();
        EXPECT_TRUE(r.seen().empty());
        EXPECT_FALSE(logs.contains({"WARN"}));
    }
}

// The toast-clicked listener lives with the toasts; links serve its jumps and
// windows, so a click behaves like the matching link.
TEST(ToastClicked, HandlersFromTheLinkHost) {
    struct Case {
        std::string payload;
        Events events;
        std::vector<std::string> threads;
    };
    const Case cases[] = {
        {R"({"kind":"cachecold","sessionId":"ABC-1"})", {"jump:abc-1"}, {"tallyhand-jump"}},
        {R"({"kind":"reminder","sessionId":"abc"})", {"popup"}, {}},
        {R"({"kind":"ask","sessionId":"q1"})", {"ask a:q1"}, {}},
        {R"({"kind":"attention","sessionId":"perm-p1"})", {"ask p:p1"}, {}},
        {"not json", {"popup"}, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        on_toast_clicked(c.payload, toast_click_handlers(r.host()));
        if (c.threads.empty()) {
            EXPECT_TRUE(r.seen().empty()) << "window work outside a task: " << c.payload;
        }
        r.run_tasks();
        EXPECT_EQ(r.seen(), c.events) << c.payload;
        EXPECT_EQ(r.thread_names, c.threads) << c.payload;
    }
    LogCapture logs;
    Recorder r;
    r.jump_result = err("That session isn't running.");
    on_toast_clicked(R"({"kind":"idle","sessionId":"abc"})", toast_click_handlers(r.host()));
    r.run_tasks();
    EXPECT_EQ(r.seen(), (Events{"jump:abc", "popup"}));
    EXPECT_TRUE(logs.contains({"WARN", "jump failed; opening the popup", "session=abc"}));
}

// The start-up link waits on an injected sleep, so the test holds the clock:
// nothing jumps until the 3 s have "passed".
TEST(StartupLink, JumpsOnlyAfterTheDelay) {
    LogCapture logs;
    Recorder r;
    LinkHost host = r.host();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::milliseconds> asked;
    bool elapsed = false;
    host.start_thread = LinkHost::start_detached_thread;  // a real thread for the wait
    host.sleep = [&](std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        asked = d;
        cv.notify_all();
        cv.wait(lk, [&] { return elapsed; });
    };
    std::promise<void> jumped;
    host.jump_to_session = [&](const std::string& id) {
        r.note("jump:" + id);
        jumped.set_value();
        return Result<void>{};
    };

    auto started = start_startup_link(
        host, {"tallyhand", "tallyhand://compact/abc", "tallyhand://session/ABC", "tallyhand://session/def"});
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(*started, std::optional<std::string>("abc"));
    EXPECT_TRUE(logs.contains({"INFO", "started from a session link", "session=abc"}));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return asked.has_value(); }));
        EXPECT_EQ(*asked, std::chrono::milliseconds(3000));
    }
    EXPECT_TRUE(r.seen().empty());
    {
        std::lock_guard lk(mu);
        elapsed = true;
    }
    cv.notify_all();
    ASSERT_EQ(jumped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.seen(), (Events{"jump:abc"}));
}

TEST(StartupLink, OnlySessionLinksAfterTheProgramPathCount) {
    const std::vector<std::vector<std::string>> ignored = {
        {"tallyhand"},
        {"tallyhand://session/abc"},  // the program path itself is never read as a link
        {"tallyhand", "tallyhand://compact/abc", "tallyhand://wake/abc", "tallyhand://ask", "tallyhand://open"},
        {},
    };
    for (const auto& args : ignored) {
        LogCapture logs;
        Recorder r;
        auto started = start_startup_link(r.host(), args);
        ASSERT_TRUE(started.ok());
        EXPECT_EQ(*started, std::nullopt) << testing::PrintToString(args);
        EXPECT_TRUE(r.thread_names.empty());
        EXPECT_FALSE(logs.contains({"started from a session link"}));
    }
    Recorder r;
    r.threads_start = false;
    auto failed = start_startup_link(r.host(), {"tallyhand", "tallyhand://session/abc"});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("Resource temporarily unavailable"), std::string::npos);
    EXPECT_EQ(r.thread_names, std::vector<std::string>{""});  // unnamed
}

TEST(HandoverRouter, HoldsEarlyHandOversUntilTheWindowsExist) {
    Recorder r;
    HandoverRouter router;
    router.deliver({"tallyhand", "tallyhand://session/aa"}, "/");
    router.deliver({"tallyhand", "tallyhand://wake/bb"}, "/");
    EXPECT_TRUE(r.seen().empty());
    router.attach(r.host());
    EXPECT_EQ(r.seen(), (Events{"jump:aa", "action:wake:bb"}));
    router.deliver({"tallyhand", "tallyhand://session/cc"}, "/");
    EXPECT_EQ(r.seen(), (Events{"jump:aa", "action:wake:bb", "jump:cc"}));
}

TEST(HandoverRouter, ClaimRoutesLaterStartsOrReportsTheHandOver) {
    Recorder r;
    auto router = std::make_shared<HandoverRouter>();
    router->attach(r.host());
    platform::fake::FakeSingleInstance primary;
    EXPECT_EQ(*claim_instance(primary, {"tallyhand"}, router), LaunchRole::primary);
    EXPECT_EQ(primary.hand_over({{"tallyhand", "tallyhand://session/ABC"}, "/home"}), "");
    EXPECT_EQ(r.seen(), (Events{"jump:abc"}));
    // Once the pages are served, every later start is told where.
    router->set_address("http://127.0.0.1:4321/#" + std::string(64, 'c'));
    EXPECT_EQ(primary.hand_over({{"tallyhand"}, "/home"}), "http://127.0.0.1:4321/#" + std::string(64, 'c'));

    platform::fake::FakeSingleInstance running_elsewhere;
    running_elsewhere.role = platform::InstanceRole::handed_over;
    EXPECT_EQ(*claim_instance(running_elsewhere, {"tallyhand", "tallyhand://wake/abc"}, router),
              LaunchRole::handed_over);
    ASSERT_EQ(running_elsewhere.sent.size(), 1u);
    EXPECT_EQ(running_elsewhere.sent[0].args, (std::vector<std::string>{"tallyhand", "tallyhand://wake/abc"}));

    // A facility that cannot tell whether another copy runs ends this start
    // with its sentence: going on could make a second copy on the folder.
    platform::fake::FakeSingleInstance broken;
    broken.role =
        err("Tallyhand cannot tell whether it already runs on its data folder, because /d/running.lock is "
            "not a regular file of this user.");
    auto refused = claim_instance(broken, {"tallyhand"}, router);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), broken.role.error());
}

// A later start that could not hand over says what the person can do about
// it: a copy that did not answer may still be starting, but no waiting gets a
// hand-over past a socket another user holds.
// The person is told who is in the way, and only what a person without the
// administrator's rights can do: the folder the socket is in may not be theirs
// to change.
TEST(HandoverRouter, AStartThatCouldNotHandOverSaysWhatHelps) {
    struct Case {
        platform::Unreached why;
        std::string holder;
        std::vector<std::string> said, not_said;
    } cases[] = {
        {platform::Unreached::no_answer,
         "",
         {"Tallyhand is already running on the data folder /d but did not answer at its hand-over socket in /run/u",
          "Try again in a moment."},
         {"another user"}},
        {platform::Unreached::other_user,
         "nobody (uid 65534)",
         {"Tallyhand is already running on the data folder /d, but the user nobody (uid 65534), not you, holds the "
          "socket in /run/u where it takes later starts, so this start ends here and hands that user nothing.",
          "Quit the running Tallyhand from its tray menu and start it again.",
          "tell the administrator of this computer that nobody (uid 65534) can put files in /run/u."},
         {"moment", "make sure only you can write"}},
        {platform::Unreached::other_user,
         "",
         {"but another user of this computer holds the socket in /run/u",
          "tell the administrator of this computer that another user can put files in /run/u."},
         {"moment", "make sure only you can write"}},
    };
    for (const auto& c : cases) {
        const std::string sentence = unreachable_sentence("/d", "/run/u", c.why, c.holder);
        for (const auto& s : c.said) EXPECT_NE(sentence.find(s), std::string::npos) << sentence;
        for (const auto& s : c.not_said) EXPECT_EQ(sentence.find(s), std::string::npos) << sentence;
        EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    }
}

TEST(HandoverRouter, OnlyOurOwnPlainAddressIsPrintedOrLinked) {
    struct Case {
        std::string address;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:4321/#" + std::string(64, 'a'), true},
        {"http://127.0.0.1:4321/ask.html#ask.0f9e", true},
        {"", false},
        {"http://localhost:4321/#ab", false},
        {"https://127.0.0.1:4321/#ab", false},
        {"http://127.0.0.1.example.com/#ab", false},
        {"http://127.0.0.1:4321/#ab\x1b]0;title\x07", false},
        {"http://127.0.0.1:4321/#a b", false},
        {"http://127.0.0.1:4321/#a\"><script>", false},
        {"http://127.0.0.1:4321/#ab\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_page_address(c.address), c.own) << c.address;
}

// A later start tells the person where Tallyhand is, and, when the running
// copy could not open its window for them, why: started from a desktop menu
// or a link, nothing else would say so.
TEST(HandoverRouter, ALaterStartSaysWhyTheWindowDidNotOpen) {
    const std::string address = "http://127.0.0.1:4321/#" + std::string(64, 'c');
    auto router = std::make_shared<HandoverRouter>();
    router->set_address(address);
    std::optional<std::string> trouble;
    router->set_window_check([&] { return trouble; });
    EXPECT_EQ(router->answer(), address);
    trouble = "The page that opens Tallyhand could not be written: No space left on device.";
    EXPECT_EQ(router->answer(), address + "\n" + *trouble);

    struct Case {
        std::string answer, line;
    } cases[] = {
        {address, "Tallyhand is already running. Open " + address + " in a browser to use it.\n"},
        {"", "Tallyhand is already running.\n"},
        {address + "\n" + *trouble,
         "Tallyhand is already running, but its window could not be opened. " + *trouble + " Open " + address +
             " in a browser to use it.\n"},
        // What comes back is printed to a terminal: nothing in it may steer it.
        {"\nIt could not.\x1b]0;title\x07", "Tallyhand is already running, but its window could not be opened. It could not.]0;title\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(handed_over_line(c.answer), c.line);
}

// ---- navigation guard ------------------------------------------------------------

struct RecordingLauncher final : platform::Launcher {
    std::vector<std::string> opened;
    bool fail = false;
    Result<std::uint32_t> spawn_detached(const platform::LaunchRequest&) override { return err("not used"); }
    Result<platform::RunOutput> run(const platform::LaunchRequest&) override { return err("not used"); }
    using platform::Launcher::open_with_desktop;
    Result<void> open_with_desktop(std::string_view target, OpenerEnded) override {
        opened.emplace_back(target);
        if (fail) return err("xdg-open could not be started.");
        return {};
    }
};

// The opener starts, then finds no browser to hand the link to: said in the
// log like a start that failed.
TEST(NavigationGuard, AnOpenerThatFailsAfterItStartedIsLogged) {
    platform::fake::FakeLauncher launcher;
    launcher.end_openers_with(
        err(std::string("No program to open it with was found on this computer (xdg-open ended with code 3).")));
    LogCapture logs;
    EXPECT_FALSE(open_external_link_guard("https://example.com/docs", "http://127.0.0.1:1", launcher));
    EXPECT_TRUE(logs.contains({"WARN", "failed to open a link in the browser", "code 3"}));
}

TEST(NavigationGuard, OnlyOurOwnOriginLoadsInsideAWindow) {
    struct Case {
        std::string own;
        std::string url;
        bool navigates;
        bool opened;  // handed to the default browser
    };
    const std::string own = "http://127.0.0.1:5173";
    const Case cases[] = {
        {own, "http://127.0.0.1:5173/popup.html", true, false},
        {own, "HTTP://127.0.0.1:5173/x?y#z", true, false},
        {own, "http://127.0.0.1:5173", true, false},
        {own, "http://127.0.0.1:05173/", true, false},
        {own, " \thttp://127.0.0.1:51\n73/x\n", true, false},
        // A backslash ends the host in web URLs: this is still our page.
        {own, "http://127.0.0.1:5173\\@evil.example/", true, false},
        // Another local server, another port, another name for us: the browser.
        {own, "http://127.0.0.1:8080/", false, true},
        {own, "http://localhost:5173/", false, true},
        {own, "http://[::1]:5173/", false, true},
        {own, "https://127.0.0.1:5173/", false, true},
        {own, "https://docs.example.com/licence", false, true},
        {own, "http://127.0.0.1:5173@evil.example/", false, true},
        {own, "http://user@127.0.0.1:5173/", false, true},
        {own, "http://127.0.0.1:99999/", false, true},
        {own, "http://%31%32%37.0.0.1:5173/", false, true},
        // Nothing but web pages ever leaves for the browser.
        {own, "file:///etc/passwd", false, false},
        {own, "javascript:alert(1)", false, false},
        {own, "data:text/html,<b>hi</b>", false, false},
        {own, "tallyhand://session/abc", false, false},
        {own, "", false, false},
        {"https://tallyhand.localhost", "https://TallyHand.LocalHost:443/popup.html", true, false},
        {"https://tallyhand.localhost", "http://tallyhand.localhost/popup.html", false, true},
        {"https://tallyhand.localhost", "https://tallyhand.localhost:8443/", false, true},
    };
    for (const auto& c : cases) {
        RecordingLauncher launcher;
        EXPECT_EQ(open_external_link_guard(c.url, c.own, launcher), c.navigates) << c.url;
        EXPECT_EQ(is_external_url(c.url, c.own), c.opened) << c.url;
        EXPECT_EQ(launcher.opened.size(), c.opened ? 1u : 0u) << c.url;
    }
}

TEST(NavigationGuard, OpenerFailureIsLoggedAndTheWindowStays) {
    LogCapture logs;
    RecordingLauncher launcher;
    launcher.fail = true;
    EXPECT_FALSE(open_external_link_guard("https://example.com/a b", "http://127.0.0.1:1", launcher));
    EXPECT_EQ(launcher.opened, std::vector<std::string>{"https://example.com/a b"});
    EXPECT_TRUE(
        logs.contains({"WARN", "failed to open a link in the browser", "error=xdg-open could not be started."}));
}

TEST(NavigationGuard, OriginsReadAsAWebViewReadsThem) {
    EXPECT_EQ(url_origin("HTTPS://Example.COM/x"), (UrlOrigin{"https", "example.com", 443}));
    EXPECT_EQ(url_origin("http://example.com:80"), (UrlOrigin{"http", "example.com", 80}));
    EXPECT_EQ(url_origin("http://[::1]:8080/"), (UrlOrigin{"http", "[::1]", 8080}));
    EXPECT_EQ(url_origin("app://localhost/x"), (UrlOrigin{"app", "localhost", std::nullopt}));
    EXPECT_EQ(url_origin("http:example.com"), std::nullopt);
    EXPECT_EQ(url_origin("http://a:b:80/"), std::nullopt);
    EXPECT_EQ(url_origin("http://:80/"), std::nullopt);
    EXPECT_EQ(url_origin("http://ex\xC3\xA4mple.com/"), std::nullopt);
}

}  // namespace
