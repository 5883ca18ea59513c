// The jump with the recording terminal host and process table: Windows
// Terminal tab choice by title and by remembered tab, plain console windows,
// resuming when the process is gone, the error sentences, and the caller's 3 s
// limit on the worker's answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/terminal/jump.hpp"
#include "app/terminal/services.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_terminal.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using platform::fake::FakeProcessControl;
using platform::fake::FakeTerminalHost;

namespace {

// Each test sets up a recording host and a process table, runs one or more jumps against them, and
// checks both the answer and what the host recorded. JumpRig calls jump_worker directly on the
// test's own thread, so its tests involve no time limit; the last test goes through
// jump_with_deadline with its own thread starter. kPid ties the pieces together: it is the process
// id in the request, in the process table and in the host's console list. The records of one host
// add up over a test, so later checks count the earlier jumps too.
constexpr std::uint32_t kPid = 5150;
constexpr platform::WindowHandle kWt = 0x2a0c4;
constexpr platform::WindowHandle kConsole = 0x1b00;
const std::string kJumpId = "0b5f2c8e-1d2a-4c3b-9e8f-123456789abc";

// Starts with the session's process alive and no console known for it. Tests pick the path of a
// jump by adding a console, clearing the table or editing the request.
struct JumpRig {
    FakeTerminalHost host;
    FakeProcessControl processes;
    test::TempDir dir;

    // This row is what makes the process count as alive. With it and no console the jump ends in
    // an error; with the table cleared the same request resumes the session.
    JumpRig() { processes.table.push_back({"claude.exe", kPid, 100}); }
    // May be called again in a test to change the tabs: the window entry is assigned anew, while
    // emplace leaves the console entry already there for kPid.
    void in_windows_terminal(std::vector<platform::TerminalTab> tabs) {
        // The program path sets this window apart from the conhost.exe one below, whose tabs the
        // jump leaves alone even when a title matches.
        host.windows[kWt] = {"C:\\Program Files\\WindowsApps\\Microsoft.WindowsTerminal\\WindowsTerminal.exe", tabs};
        host.consoles.emplace(kPid, platform::ConsoleWindow{kWt, ""});
    }
    // Filled by position: session id, titles, folder, remembered tab, process id, dead flag. The
    // folder is the rig's own directory, which exists, so a resume gets past the folder check
    // unless a test changes it.
    JumpRequest request(std::vector<std::string> titles = {"Fix the parser"}) const {
        return JumpRequest{kJumpId, std::move(titles), dir.path().string(), std::nullopt, kPid, false};
    }
    JumpResult jump(const JumpRequest& r) {
        std::promise<JumpResult> reply;
        // Taken before the promise is moved into the worker, since a moved-from promise has no
        // shared state left to get a future from.
        auto answer = reply.get_future();
        jump_worker(r, host, processes, std::move(reply));
        return answer.get();
    }
};

// The first part of the runtime id is the same for all tabs here, so the id argument alone tells
// one remembered tab from another.
platform::TerminalTab tab(std::string name, std::int32_t id) {
    return {std::move(name), platform::TabRuntimeId{42, id}};
}

}  // namespace

// Everything before the first letter or digit goes, and so do blanks at the end: "  * 123 go  "
// becomes "123 go". Letters and digits count in any script, so U+00AA and an Arabic digit stop the
// stripping, while a name of dots alone ends up empty.
TEST(TabNames, NormalizedBeforeComparing) {
    // Some literals are split right after a hex escape, because the escape takes in every hex
    // digit that follows: "\xaa" and "bc" written as one would be a single escape.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"\xe2\x9c\xb3 Fix the parser", "Fix the parser"},  // a symbol and a blank
        {"  * 123 go  ", "123 go"},
        {"\xc2\xaa"
         "bc",
         "\xc2\xaa"
         "bc"},                                               // U+00AA is a letter
        {"\xc2\xa9 \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // U+00A9 is not
        {"\xd9\xa3 arabic digit", "\xd9\xa3 arabic digit"},
        {"...", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_tab_name(c.in), c.want) << c.in;
}

// All titles are tried for equality before any is tried for containment. In the first case "parser
// fix" is contained in tab 1, yet the answer is 2, because the later title "parser" equals tab 2.
// A title that normalizes to nothing has to be skipped, as an empty string is contained in every
// tab name.
TEST(TabNames, ExactMatchesBeforeContainment) {
    struct Case {
        const char* what;
        std::vector<std::string> tabs, titles;
        // A zero-based index into tabs. The order of the titles decides before that of the tabs:
        // with tabs b, a and titles a, b the answer is 1, although b stands at 0.
        std::optional<std::size_t> want;
    } cases[] = {
        {"the exact pass wins over an earlier containment",
         {"Windows PowerShell", "\xe2\x9c\xb3 parser fix notes", "parser"},
         {"parser fix", "parser"},
         2},
        {"containment when nothing is equal", {"cmd", "~ claude: Fix the parser (x)"}, {"Fix the parser"}, 1},
        {"titles in order, then tabs", {"b", "a"}, {"a", "b"}, 1},
        {"case matters", {"fix the parser"}, {"Fix the parser"}, std::nullopt},
        {"empty titles never match", {"anything"}, {"", "  \xe2\x9c\xb3 "}, std::nullopt},
        {"no tabs", {}, {"x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tab_title_matches(c.tabs, c.titles), c.want);
    }
}

TEST(Jump, WindowsTerminalTabFoundByTitleThenByRememberedTab) {
    JumpRig rig;
    rig.in_windows_terminal({tab("PowerShell", 1), tab("\xe2\x9c\xb3 Fix the parser", 2), tab("cmd", 3)});
    auto r = rig.jump(rig.request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, JumpOutcome::focused);
    // The host is given the tab's position, 1, and not its runtime id, 2.
    EXPECT_EQ(rig.host.selected(), (std::vector<std::pair<platform::WindowHandle, std::size_t>>{{kWt, 1}}));
    ASSERT_EQ(rig.host.raised().size(), 1u);
    EXPECT_EQ(rig.host.raised()[0].handle, kWt);

    // The user renamed the tab: only the tab remembered from a visit finds it.
    rig.in_windows_terminal({tab("PowerShell", 1), tab("my renamed tab", 2), tab("cmd", 3)});
    auto req = rig.request();
    // Equals the runtime id of "my renamed tab". No title matches any more, so this id alone leads
    // to the tab.
    req.stored_tab = platform::TabRuntimeId{42, 2};
    r = rig.jump(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, JumpOutcome::focused);
    EXPECT_EQ(rig.host.selected().back(), (std::pair<platform::WindowHandle, std::size_t>{kWt, 1}));

    // Nothing remembered: the window still comes up, without a tab.
    r = rig.jump(rig.request());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, JumpOutcome::window_only);
    // Still two selections but three raises: the last jump brought the window up and touched no
    // tab.
    EXPECT_EQ(rig.host.selected().size(), 2u);
    EXPECT_EQ(rig.host.raised().size(), 3u);
}

TEST(Jump, TabSelectionFailureDegradesToWindowOnly) {
    test::LogCapture log;
    JumpRig rig;
    rig.in_windows_terminal({tab("Fix the parser", 1)});
    // The title matches, so the jump gets as far as selecting the tab and fails only there. The
    // failure is logged and the window is raised all the same.
    rig.host.windows[kWt].select_error = "Element not enabled (0x80040201)";
    auto r = rig.jump(rig.request());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, JumpOutcome::window_only);
    EXPECT_TRUE(log.contains({"WARN", "jump: tab selection failed", "0x80040201"}));
    // select_error is still set, so the new code in the log shows that this error was met instead.
    rig.host.windows[kWt].tabs_error = "Catastrophic failure (0x8000FFFF)";
    EXPECT_EQ(*rig.jump(rig.request()), JumpOutcome::window_only);
    EXPECT_TRUE(log.contains({"jump: tab selection failed", "0x8000FFFF"}));
    EXPECT_EQ(rig.host.raised().size(), 2u);
}

TEST(Jump, PlainConsoleWindowIsFocusedWithoutTabs) {
    JumpRig rig;
    // The tab carries exactly the requested title, so an empty selection list proves that tabs are
    // not used for this kind of window, rather than that none matched.
    rig.host.windows[kConsole] = {"C:\\Windows\\System32\\conhost.exe", {tab("Fix the parser", 1)}};
    rig.host.consoles.emplace(kPid, platform::ConsoleWindow{kConsole, ""});
    auto r = rig.jump(rig.request());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, JumpOutcome::focused);
    EXPECT_TRUE(rig.host.selected().empty());
    EXPECT_EQ(rig.host.raised(), (std::vector<platform::ConsoleWindow>{{kConsole, ""}}));
}

// A window the host cannot bring to the front is no "focused" jump: the
// session's terminal cannot be reached, and nothing is raised.
TEST(Jump, AWindowThatCannotBeRaisedIsNoFocus) {
    JumpRig rig;
    // The third field is the reason the window cannot be raised, and it ends up in the error after
    // the fixed prefix. The process is still in the table, so the jump does not resume the session
    // in a second terminal either.
    rig.host.consoles.emplace(kPid, platform::ConsoleWindow{kConsole, "", "the process does not run in a tmux pane"});
    auto r = rig.jump(rig.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not reach the session's console: the process does not run in a tmux pane");
    EXPECT_TRUE(rig.host.raised().empty());
    EXPECT_TRUE(rig.host.launches().empty());
}

TEST(Jump, ResumesWhenTheProcessIsGoneOrTheSessionDead) {
    test::LogCapture log;
    JumpRig rig;
    rig.processes.table.clear();  // the process has exited; no console to find
    // The first title names the resumed tab, without the quotes and the semicolon; the second goes
    // unused.
    auto req = rig.request({"Fix \"the\"; parser", "other"});
    auto r = rig.jump(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, JumpOutcome::resumed);
    auto launches = rig.host.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].sessions[0], (platform::SessionTab{rig.dir.path(), "Fix the parser", {"--resume", kJumpId}}));
    EXPECT_TRUE(log.contains({"INFO", "jump: process gone, resuming", kJumpId, "The parameter is incorrect."}));

    // Dead: no lookup at all; no process id: the same.
    req.dead = true;
    req.titles.clear();
    ASSERT_TRUE(rig.jump(req));
    // Without titles the session is still resumed, under an empty tab title.
    EXPECT_EQ(rig.host.launches().back().sessions[0].title, "");
    req.dead = false;
    req.pid.reset();
    EXPECT_EQ(*rig.jump(req), JumpOutcome::resumed);
    EXPECT_EQ(rig.host.launches().size(), 3u);
}

TEST(Jump, ErrorSentences) {
    JumpRig rig;
    struct Case {
        const char* what;
        // Edits a fresh request for each case, so no change carries over to the next.
        std::function<void(JumpRequest&)> change;
        std::string want;
    } cases[] = {
        {"alive without a console", [](JumpRequest&) {},
         "could not reach the session's console: The parameter is incorrect."},
        {"no folder",
         [](JumpRequest& r) {
             // A dead session skips the console lookup and goes to the checks made before a
             // resume, which is where this and the following cases fail.
             r.dead = true;
             r.folder.reset();
         },
         "no working directory known for this session"},
        {"blank folder",
         [](JumpRequest& r) {
             r.dead = true;
             r.folder = "  ";
         },
         "no working directory known for this session"},
        {"folder deleted",
         [](JumpRequest& r) {
             r.dead = true;
             r.folder = "/nonexistent/tallyhand/proj";
         },
         "the session's folder no longer exists: /nonexistent/tallyhand/proj"},
        {"odd session id",
         [](JumpRequest& r) {
             r.dead = true;
             r.session_id = "abc/../x";
         },
         "unexpected session id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto req = rig.request();
        c.change(req);
        auto r = rig.jump(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_TRUE(rig.host.launches().empty());
    // The process is alive and the lookup now fails with no_window, which has a sentence of its
    // own instead of the "could not reach" prefix.
    rig.host.consoles.emplace(kPid, err(platform::ConsoleError{platform::ConsoleError::Kind::no_window, ""}));
    EXPECT_EQ(rig.jump(rig.request()).error(), "the session has no console window");
}

TEST(Jump, TheCallerWaitsThreeSecondsAtMost) {
    // Shared ownership, because the worker may still be using the host and the table after the
    // caller has given up.
    auto host = std::make_shared<FakeTerminalHost>();
    auto processes = std::make_shared<FakeProcessControl>();
    processes->table.push_back({"claude.exe", kPid, 1});
    host->windows[kConsole] = {"C:\\Windows\\System32\\conhost.exe", {}};
    host->consoles.emplace(kPid, platform::ConsoleWindow{kConsole, ""});
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Holds the worker inside the console lookup until release is set. The hook refers to locals
    // of this test, so the thread has to be joined before they go.
    host->on_find = [&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    };
    TerminalServices t;
    t.host = host;
    t.processes = processes;
    std::vector<std::thread> workers;
    std::vector<std::string> names;
    // Keeps the threads instead of detaching them, so that the test can join each one before it
    // reads what the host recorded.
    t.start_thread = [&](std::string name, std::function<void()> body) -> Result<void> {
        names.push_back(name);
        workers.emplace_back(std::move(body));
        return {};
    };
    JumpRequest req{kJumpId, {"t"}, std::nullopt, std::nullopt, kPid, false};
    auto r = jump_with_deadline(t, req);  // the default limit, 3 s
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the terminal did not answer in time");
    EXPECT_EQ(names, std::vector<std::string>{"zk-jump"});
    {
        // Set under the mutex: otherwise the change could fall between the worker's check of
        // release and its wait, and the wake-up would be lost.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& w : workers) w.join();  // the late answer goes nowhere
    // The late worker ran its jump to the end and raised the window, though its caller already had
    // the timeout error.
    EXPECT_EQ(host->raised().size(), 1u);

    // Cleared only after the join, while no worker can be running the hook.
    host->on_find = nullptr;
    auto quick = jump_with_deadline(t, req);
    for (auto& w : workers) {
        // The first thread was joined above, and joining it again would throw.
        if (w.joinable()) w.join();
    }
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, JumpOutcome::focused);
    EXPECT_EQ(jump_outcome_text(*quick), "focused");

    // A thread that cannot be started gives its own error, with the system's text after the
    // prefix.
    t.start_thread = [](std::string, std::function<void()>) -> Result<void> {
        return err(std::string("Resource temporarily unavailable (os error 11)"));
    };
    EXPECT_EQ(jump_with_deadline(t, req).error(),
              "could not start the jump worker: Resource temporarily unavailable (os error 11)");
}
