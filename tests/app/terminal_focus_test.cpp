// The focus watcher: candidates and their process chains, the matcher, the
// tab table, the marks and when they are republished, and whole passes against
// the recording terminal host.
#include <gtest/gtest.h>

#include "app/terminal/focus.hpp"
#include "tests/app/terminal_rig.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using platform::ForegroundProbe;
using platform::ForegroundTerminal;
using platform::TabRuntimeId;

namespace {

FocusCandidate cand(std::string id, std::vector<std::string> titles, std::vector<std::uint32_t> chain,
                    std::optional<TabRuntimeId> tab = std::nullopt) {
    return {std::move(id), std::move(titles), std::move(chain), std::move(tab)};
}

// The default process id 9000 belongs to no session in these tests, so a match on this probe has
// to come from the title or the tab id.
ForegroundProbe wt_probe(std::string title, TabRuntimeId id, std::uint32_t pid = 9000) {
    return {ForegroundProbe::Kind::terminal, {std::move(title), std::move(id), pid, true}};
}
// No title and a false last field make this a console: only the process id can find a session. The
// optional tab id is there to be learned once a match is made.
ForegroundProbe console_probe(std::uint32_t pid, std::optional<TabRuntimeId> id = std::nullopt) {
    return {ForegroundProbe::Kind::terminal, {std::nullopt, std::move(id), pid, false}};
}

}  // namespace

// The process id narrows the candidates first. A title then picks among those left, or among all
// of them if no process matched, and the remembered tab id is the last resort. With the last field
// false, titles and tab ids play no part in matching.
TEST(FocusMatch, ProcessesFirstThenTitlesThenRememberedTabs) {
    // Process 50 is in the chains of both a and b, so it cannot tell them apart by itself: a
    // console takes a, the first in the list, while the title "~ Beta work ~" picks b. "Gamma"
    // with process 50 finds nobody, because c was already ruled out by its chain.
    const std::vector<FocusCandidate> all{
        cand("a", {"Alpha work"}, {100, 50}),
        cand("b", {"Beta work"}, {200, 50}, TabRuntimeId{7, 1}),
        cand("c", {"Gamma"}, {300}),
    };
    struct Case {
        const char* what;
        ForegroundTerminal front;
        std::optional<std::string> want;
    } cases[] = {
        {"console: first process match", {std::nullopt, std::nullopt, 50, false}, "a"},
        {"console: no process match", {std::nullopt, std::nullopt, 999, false}, std::nullopt},
        {"console: a remembered tab does not count", {std::nullopt, TabRuntimeId{7, 1}, 999, false}, std::nullopt},
        {"tab title over all when no process matches", {"\xe2\x9c\xb3 Beta work", std::nullopt, 1, true}, "b"},
        {"tab title among the process matches only", {"Gamma", std::nullopt, 50, true}, std::nullopt},
        {"title among process matches", {"~ Beta work ~", std::nullopt, 50, true}, "b"},
        {"renamed tab found by its runtime id", {"renamed", TabRuntimeId{7, 1}, 1, true}, "b"},
        {"runtime id compared whole", {"renamed", TabRuntimeId{7}, 1, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match_focused_session(c.front, all), c.want);
    }
}

// A chain starts with the session's own process and goes up parent by parent. It ends at a process
// the listing does not hold, at one already visited, or at the length cap.
TEST(FocusCandidates, ChainsFollowParentsAndStop) {
    // Each entry is name, process id, parent id. From 10 the walk gives 10, 11, 12, 1 and leaves
    // out parent 0; from 20 it gives 20, 21, 22 and stops before 20 would come round again.
    std::vector<platform::ProcessEntry> procs{
        {"claude.exe", 10, 11},
        {"bash", 11, 12},
        {"tmux", 12, 1},
        {"init", 1, 0},
        // a parent-id cycle
        {"claude.exe", 20, 21},
        {"x", 21, 22},
        {"y", 22, 20},
    };
    // Forty processes, each the child of the next number, so that the walk from 100 is ended by
    // kMaxCandidateChain and not by running out of parents.
    for (std::uint32_t p = 100; p < 140; ++p) procs.push_back({"deep", p, p + 1});
    std::vector<core::LiveJumpTarget> targets{
        {"s1", {"one"}, 10}, {"s2", {"two"}, 20}, {"s3", {}, 100}, {"s4", {}, 77}};
    // The tab of "gone" has no live target, so it yields no candidate: the four targets alone
    // decide the count and the order.
    std::map<std::string, TabRuntimeId> tabs{{"s2", {1, 2}}, {"gone", {3}}};
    auto c = build_focus_candidates(targets, tabs, &procs);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], cand("s1", {"one"}, {10, 11, 12, 1}));
    EXPECT_EQ(c[1], cand("s2", {"two"}, {20, 21, 22}, TabRuntimeId{1, 2}));
    EXPECT_EQ(c[2].chain.size(), kMaxCandidateChain);
    EXPECT_EQ(c[3].chain, std::vector<std::uint32_t>{77});  // not in the listing
    // With no process listing at all, each candidate still keeps its own process id, so a direct
    // match stays possible.
    auto bare = build_focus_candidates(targets, tabs, nullptr);
    EXPECT_EQ(bare[0].chain, std::vector<std::uint32_t>{10});
}

// The result says whether the table changed. Giving {1, 5} to c takes it away from a, since two
// sessions sharing one tab id would make a lookup by id ambiguous; a new id for b replaces its old
// one.
TEST(TabIds, ARuntimeIdBelongsToOneSession) {
    std::map<std::string, TabRuntimeId> ids{{"a", {1, 5}}, {"b", {1, 6}}};
    EXPECT_FALSE(assign_tab_id(ids, "a", {1, 5}));
    EXPECT_TRUE(assign_tab_id(ids, "c", {1, 5}));
    EXPECT_EQ(ids, (std::map<std::string, TabRuntimeId>{{"b", {1, 6}}, {"c", {1, 5}}}));
    EXPECT_TRUE(assign_tab_id(ids, "b", {1, 7}));
    EXPECT_EQ(ids.at("b"), (TabRuntimeId{1, 7}));
}

// The returned flag means the rows must be published again. A visit time that moves on its own
// does not count, or a session left in front would cause a publish on every pass.
TEST(FocusMarks, VisitsAndTheChangesThatRepublish) {
    SessionMarks m;
    m.unseen = {"a", "b"};
    EXPECT_TRUE(update_focus_marks(m, "a", 1000));   // new focus, leaves unseen
    EXPECT_FALSE(update_focus_marks(m, "a", 2000));  // still there: only the visit moves
    EXPECT_EQ(m.visited.at("a"), 2000u);
    EXPECT_TRUE(update_focus_marks(m, "b", 3000));  // switch: a gets its last visit at the switch
    EXPECT_EQ(m.visited.at("a"), 3000u);
    EXPECT_EQ(m.visited.at("b"), 3000u);
    EXPECT_TRUE(m.unseen.empty());
    EXPECT_TRUE(update_focus_marks(m, std::nullopt, 4000));  // to a browser: published once
    EXPECT_EQ(m.visited.at("b"), 4000u);
    EXPECT_EQ(m.focused, "b");
    EXPECT_FALSE(m.here);
    // Once `here` is off, time spent elsewhere must not count as a visit, so b keeps 4000 instead
    // of moving to 5000.
    EXPECT_FALSE(update_focus_marks(m, std::nullopt, 5000));
    EXPECT_EQ(m.visited.at("b"), 4000u);
    // Back to the same session after the detour: `here` returns, and the rows
    // must be told.
    EXPECT_TRUE(update_focus_marks(m, "b", 6000));
    EXPECT_TRUE(m.here);
    // Focus and `here` stay as they are in this step; clearing b from `unseen` is enough by itself
    // to need a publish.
    m.unseen.insert("b");
    EXPECT_TRUE(update_focus_marks(m, "b", 7000));  // news seen
}

TEST(FocusWatcher, WindowsTerminalTabBecomesFocusedAndRemembered) {
    test::TerminalRig rig;
    rig.add_session("s1", 101, "Fix the parser");
    rig.add_session("s2", 102, "Write the docs");
    // Seeds a stale owner for the tab. The title names s1 while the remembered id names s2, so
    // this also checks that a title match beats the id and then moves the id over.
    rig.ctx->terminal_tables->assign_tab("s2", TabRuntimeId{42, 9});  // the tab is now s1's
    rig.ctx->marks->edit([](SessionMarks& marks) { marks.unseen = {"s1"}; });
    rig.host->probe = wt_probe("\xe2\x9c\xb3 Fix the parser", {42, 9});
    // The second argument is the process id whose window the watcher ignores as its own; 1 is
    // simply not the one in front here. With no fourth argument every pass looks at the host,
    // which is why the steady clock need not move in this test.
    FocusWatcher w(rig.ctx, 1, rig.publisher());
    w.pass();
    auto m = rig.marks();
    EXPECT_EQ(m.focused, "s1");
    EXPECT_TRUE(m.here);
    EXPECT_TRUE(m.unseen.empty());
    EXPECT_EQ(m.visited.at("s1"), rig.wall.now_ms());
    EXPECT_EQ(rig.ctx->terminal_tables->tab_ids(), (std::map<std::string, TabRuntimeId>{{"s1", {42, 9}}}));
    EXPECT_EQ(rig.published, 1);
    w.pass();
    EXPECT_EQ(rig.published, 1);

    // Renamed tab: the remembered id still names s1.
    rig.host->probe = wt_probe("my tab", {42, 9});
    rig.wall.advance(1000);
    w.pass();
    EXPECT_EQ(rig.marks().visited.at("s1"), rig.wall.now_ms());
    EXPECT_EQ(rig.published, 1);

    // The selected tab cannot be read: nothing changes, not even `here`.
    rig.host->probe = {ForegroundProbe::Kind::unchanged, {}};
    rig.wall.advance(1000);
    w.pass();
    EXPECT_TRUE(rig.marks().here);
    EXPECT_EQ(rig.marks().visited.at("s1"), rig.wall.now_ms() - 1000);

    // A browser: `here` off, published once, `focused` kept.
    rig.host->probe = {};
    w.pass();
    w.pass();
    EXPECT_FALSE(rig.marks().here);
    EXPECT_EQ(rig.marks().focused, "s1");
    EXPECT_EQ(rig.published, 2);

    // Our own window in front counts as nothing.
    rig.host->probe = console_probe(4242);
    // The probe reports process 4242, the same id this watcher is given as its own. `here` is
    // already off from the browser step, so the count stays at 2.
    FocusWatcher own(rig.ctx, 4242, rig.publisher());
    own.pass();
    EXPECT_EQ(rig.published, 2);
}

TEST(FocusWatcher, WithoutALiveSessionTheHostIsNotAsked) {
    test::TerminalRig rig;
    rig.host->probe = console_probe(500);
    // Marks left over from a session that no longer exists. The first pass must clear `here` even
    // though it skips the host, and the second finds nothing left to publish.
    rig.ctx->marks->edit([](SessionMarks& marks) {
        marks.focused = "gone";
        marks.here = true;
    });
    FocusWatcher w(rig.ctx, 1, rig.publisher());
    w.pass();
    w.pass();
    EXPECT_EQ(rig.host->probes(), 0);
    EXPECT_FALSE(rig.marks().here);  // nothing of ours can be in front
    EXPECT_EQ(rig.published, 1);

    // A session without a known process cannot be matched either.
    rig.ctx->store.with([](core::SessionStore& store) {
        core::TrackedSession row;
        row.session_id = "no-pid";
        store.sessions["no-pid"] = row;
    });
    w.pass();
    EXPECT_EQ(rig.host->probes(), 0);

    rig.add_session("s1", 101, "one");
    // Console process 500 is not the session's own process but its parent, so the match needs this
    // listing: the chain of s1 becomes 101, 500.
    rig.processes->table = {{"claude.exe", 101, 500}, {"bash", 500, 1}};
    w.pass();
    EXPECT_EQ(rig.host->probes(), 1);
    EXPECT_EQ(rig.marks().focused, "s1");
}

TEST(FocusWatcher, WhileNoPageShowsTheFocusTheHostIsAskedOnlyWhileASessionWorks) {
    test::TerminalRig rig;
    rig.add_session("s1", 4100, "alpha");
    rig.add_session("s2", 4200, "beta");
    rig.host->probe = console_probe(4100);
    // Only the status is changed, so the process ids from add_session stay and both sessions
    // remain matchable.
    auto set_status = [&](const std::string& id, core::Status status) {
        rig.ctx->store.with([&](core::SessionStore& store) { store.sessions[id].raw_status = status; });
    };
    set_status("s1", core::Status::Idle);
    set_status("s2", core::Status::Idle);
    bool shown = false;
    // `shown` is captured by reference, so the steps below can switch the page on and off for the
    // same watcher.
    FocusWatcher w(rig.ctx, 1, rig.publisher(), [&] { return shown; });
    auto seconds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            rig.steady.advance(1000);
            w.pass();
        }
    };
    // Everything idle, nothing in view: nothing is asked, nothing changes.
    seconds(10);
    EXPECT_EQ(rig.host->probes(), 0);
    EXPECT_EQ(rig.published, 0);

    // A session works: a look at once, then one every two seconds.
    set_status("s2", core::Status::Working);
    // s2 is the one working, yet s1 gets the focus: any working session allows the look, and the
    // process in front decides the result.
    seconds(1);
    EXPECT_EQ(rig.host->probes(), 1);
    EXPECT_EQ(rig.marks().focused, "s1");
    // The last look was at the first working second, so of these four passes the second and the
    // fourth look: 1 + 2 = 3.
    seconds(4);
    EXPECT_EQ(rig.host->probes(), 3);

    // A page in view that shows the focus: every pass looks, working or not.
    set_status("s2", core::Status::Idle);
    shown = true;
    seconds(3);
    EXPECT_EQ(rig.host->probes(), 6);
    EXPECT_TRUE(rig.marks().here);
    shown = false;
    seconds(5);
    EXPECT_EQ(rig.host->probes(), 6);
}

TEST(FocusWatcher, ConsoleMatchesAreReusedForNineWholeSeconds) {
    test::TerminalRig rig;
    rig.add_session("s1", 101, "one");
    rig.add_session("s2", 102, "two");
    rig.processes->table = {{"claude.exe", 101, 500}, {"bash", 500, 1}, {"claude.exe", 102, 600}, {"bash", 600, 1}};
    rig.host->probe = console_probe(500, TabRuntimeId{7, 3});  // the shell holding s1
    FocusWatcher w(rig.ctx, 1, rig.publisher());
    w.pass();
    EXPECT_EQ(rig.marks().focused, "s1");
    // A tab id is learned from a console match too, although it is not used to find a console's
    // session.
    EXPECT_EQ(rig.ctx->terminal_tables->tab_ids().at("s1"), (TabRuntimeId{7, 3}));

    // s2's shell takes over the same process id in the listing: the memory
    // holds until ten whole seconds have passed.
    rig.processes->table = {{"claude.exe", 102, 500}, {"bash", 500, 1}};
    // s1 moves to process 103, which the listing lacks, so a new lookup of 500 can only find s2.
    // Until then the remembered answer s1 is out of date on purpose, which shows that no lookup
    // was made.
    rig.ctx->store.with([](core::SessionStore& store) {
        store.sessions.at("s1").claude_pid = 103;
        store.sessions.at("s2").claude_pid = 102;
    });
    // 9,999 ms counts as nine whole seconds and still reuses the match; one more millisecond makes
    // ten and forces a new lookup.
    rig.steady.advance(9'999);
    w.pass();
    EXPECT_EQ(rig.marks().focused, "s1");
    rig.steady.advance(1);
    w.pass();
    EXPECT_EQ(rig.marks().focused, "s2");
    // The tab now belongs to s2 alone.
    EXPECT_EQ(rig.ctx->terminal_tables->tab_ids(), (std::map<std::string, TabRuntimeId>{{"s2", {7, 3}}}));

    // Another console process is a new lookup at once.
    rig.host->probe = console_probe(777);
    // The steady clock has not moved since the last lookup, so the reuse must depend on the
    // process id as well as on age.
    w.pass();
    EXPECT_FALSE(rig.marks().here);
}

TEST(FocusWatcher, TheThreadSleepsFirstAndStartsOnce) {
    test::TerminalRig rig;
    std::vector<std::string> names;
    // Records the name and drops the body, so no real thread runs and the rig is not touched from
    // outside the test.
    rig.ctx->terminal->start_thread = [&](std::string name, std::function<void()>) -> Result<void> {
        names.push_back(name);
        return {};
    };
    start_focus_watcher(rig.ctx, 1, rig.publisher());
    EXPECT_EQ(names, std::vector<std::string>{"tallyhand-focus"});

    test::LogCapture log;
    // A thread that cannot be started must not bring down the caller: the call returns normally
    // and the cause ends up in the log.
    rig.ctx->terminal->start_thread = [](std::string, std::function<void()>) -> Result<void> {
        return err(std::string("Resource temporarily unavailable (os error 11)"));
    };
    start_focus_watcher(rig.ctx, 1, rig.publisher());
    EXPECT_TRUE(log.contains({"failed to start the focus watcher", "os error 11"}));
}

namespace {
// Ends a never-returning watcher after `passes` looks.
struct StopWatching {};
// Relies on the body sleeping before each look. With passes = 2, the sleeps counted 0 and 1 return
// at once, each followed by a look, and the third throws. A body that looked first would get three
// looks and fail the probe count below.
void stop_after(test::TerminalRig& rig, int passes) {
    // The counter is shared because the stored callback outlives this function and may be copied;
    // all copies must count together.
    auto sleeps = std::make_shared<int>(0);
    rig.ctx->terminal->sleep = [sleeps, passes](std::chrono::milliseconds) {
        if ((*sleeps)++ == passes) throw StopWatching{};
    };
}
}  // namespace

TEST(FocusWatcher, TheEngineThreadBodyWatchesThroughTheContextsTerminal) {
    test::TerminalRig rig;
    rig.add_session("s1", 4100, "alpha");
    rig.host->probe = console_probe(4100);
    auto body = focus_thread_body(rig.ctx, 1, rig.publisher());
    ASSERT_TRUE(body);
    // The body was made before this replaces the sleep, so it ends only if it reads the context's
    // terminal while running, not when it is created.
    stop_after(rig, 2);
    EXPECT_THROW(body(), StopWatching);
    EXPECT_EQ(rig.host->probes(), 2);
    EXPECT_EQ(rig.marks().focused, std::optional<std::string>("s1"));
    EXPECT_TRUE(rig.marks().here);
    EXPECT_EQ(rig.published.load(), 1);

    // With no terminal services there is nothing to watch through, and an empty function is
    // returned in place of a body.
    rig.ctx->terminal.reset();
    EXPECT_FALSE(focus_thread_body(rig.ctx, 1, rig.publisher()));
}

TEST(FocusWatcher, WithoutTmuxThePassesFindNothingAndLogNothing) {
    test::TerminalRig rig;
    test::TempDir empty_path;
    // PATH names only a fresh directory, so tmux cannot be found there. Just the host is taken
    // from this terminal; the rig's own stays in place, so that stop_after can still end the loop.
    auto machine = this_machine_terminal(Environment{{"PATH", empty_path.path().string()}}, std::nullopt);
    rig.ctx->terminal->host = machine->host;
    rig.add_session("s1", 4100, "alpha");
    test::LogCapture log;
    stop_after(rig, 5);
    // Five looks run before the throw. Repeating them matters for the empty log: a message on
    // every pass would soon fill it.
    EXPECT_THROW(focus_thread_body(rig.ctx, 1, rig.publisher())(), StopWatching);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_FALSE(rig.marks().here);
    EXPECT_EQ(rig.published.load(), 0);
}
