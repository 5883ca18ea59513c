/*
 * Follows agents' questions and notices from the call on AppAskHost to what the person sees and
 * what the agent gets back. A question becomes a pending ask, a file and a toast; its answer is
 * written as another file, and ingesting that file ends the ask and fills the waiting call's
 * one-shot. The tests also cover recovery of ask files after a restart. Each builds its own
 * PromptRig, whose disk, clock, popup and front window it can steer, and reads the results from
 * the rig. Where the timing of background work matters, a test replaces spawn_blocking and runs
 * the collected jobs by hand.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "core/common/text.hpp"
#include "tests/app/prompt_rig.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::PromptRig;
namespace fs = std::filesystem;

namespace {

// Without a context the ask belongs to no session; without a timeout it is persistent and its
// deadline is 0.
AskRequest question(std::string q, std::optional<std::string> context = std::nullopt,
                    std::optional<std::uint64_t> timeout = std::nullopt) {
    AskRequest r;
    r.question = std::move(q);
    r.context = std::move(context);
    r.timeout_seconds = timeout;
    return r;
}

// An answer file as `answer_ask` leaves it, then its ingestion.
void answer(PromptRig& rig, const std::string& id, const std::string& text, AnswerKind kind) {
    // A failed ASSERT leaves only this helper, not the test that called it, and needs the function
    // to return void. The null argument is the callback that would publish the changed state.
    ASSERT_TRUE(write_ask_answer(rig.app_state, nullptr, *rig.disk, rig.data, id, text, kind, rig.clock.now_ms()));
    ingest_answer_file(*rig.ctx, rig.s, rig.data / "answers" / (id + ".json"));
}

}  // namespace

TEST(Asks, SubmitPersistsListsAndToasts) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    test::LogCapture logs;
    AppAskHost host(rig.ctx, rig.s);
    auto a = host.ask(question("Ship it?", "/work/api", 60));
    auto b = host.ask(question("And this?"));

    const std::string ms = std::to_string(rig.clock.now_ms());
    std::smatch m;
    // The counter's starting value is not assumed, only that the second id is one higher. Both ids
    // can share the same milliseconds because the test never moves the rig's clock.
    ASSERT_TRUE(std::regex_match(a.id, m, std::regex("ask-" + ms + "-(\\d+)"))) << a.id;
    EXPECT_EQ(b.id, "ask-" + ms + "-" + std::to_string(std::stoull(m[1]) + 1));
    EXPECT_EQ(a.deadline_ms, rig.clock.now_ms() + 60'000);
    EXPECT_EQ(b.deadline_ms, 0u);

    auto asks = rig.asks();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0]->session_id, "s-1");
    EXPECT_EQ(asks[0]->project, "api");
    EXPECT_FALSE(asks[0]->persistent);
    EXPECT_TRUE(asks[1]->persistent);
    EXPECT_EQ(asks[1]->session_id, std::nullopt);
    // Only the ask whose folder matched the session counts here; the one without a context adds
    // nothing.
    EXPECT_EQ(rig.row("s-1").pending_human, 1u);

    auto file = rig.disk->contents(ask_file_path(rig.data, a.id));
    ASSERT_TRUE(file);
    // The file holds the absolute deadline in milliseconds, the clock plus 60,000, not the 60
    // seconds that were asked for. An ask without a timeout is written with 0.
    EXPECT_NE(file->find("\"timeoutAtMs\": " + std::to_string(rig.clock.now_ms() + 60'000)), std::string::npos);
    EXPECT_NE(rig.disk->contents(ask_file_path(rig.data, b.id))->find("\"timeoutAtMs\": 0"), std::string::npos);

    EXPECT_EQ(rig.pushes, 2);
    EXPECT_EQ(rig.surfaces(), (std::vector<SurfaceTask>{SurfaceTask::NewAsk, SurfaceTask::NewAsk}));
    auto shown = rig.shown();
    ASSERT_EQ(shown.size(), 2u);  // question toasts are never throttled
    EXPECT_EQ(shown[0].builder.title, "api asks: Ship it?");
    EXPECT_EQ(shown[1].builder.title, "Agent asks: And this?");
    EXPECT_TRUE(logs.contains({"ask submitted", "ask_id=" + a.id, "matched=true"}));
    // Asking only registers the question: nothing is in the one-shot until an answer or a cancel
    // arrives.
    EXPECT_EQ(a.answer.try_take().state, OneshotState::pending);
}

// An asker of no session is named by its folder's last part on its toast, as
// on the ask window and the popup's card; with no name to give, "Agent", never
// a title that begins with a blank.
TEST(Asks, AToastNamesTheAskerAsEverySurfaceDoes) {
    // A separator at the end must not hide the name, so "/home/me/reg/" still gives "reg", and
    // backslashes separate as slashes do. "/" has no last part and falls back to "Agent", like an
    // empty or absent context.
    struct Case {
        std::optional<std::string> context;
        std::string title;
    } cases[] = {
        {"/home/me/reg/", "reg asks: Drop it?"},
        {"C:\\work\\reg", "reg asks: Drop it?"},
        {"", "Agent asks: Drop it?"},
        {"/", "Agent asks: Drop it?"},
        {std::nullopt, "Agent asks: Drop it?"},
    };
    for (const auto& c : cases) {
        PromptRig rig;
        AppAskHost host(rig.ctx, rig.s);
        (void)host.ask(question("Drop it?", c.context));
        ASSERT_EQ(rig.shown().size(), 1u);
        EXPECT_EQ(rig.shown()[0].builder.title, c.title) << c.context.value_or("(none)");
    }
    // An empty session name counts as no name, so the folder is used instead of giving a blank
    // title.
    EXPECT_EQ(asker_name(std::string(""), std::string("/home/me/reg")), "reg");
}

TEST(Asks, AttributedByTheFolderNameWhenThePathDiffers) {
    PromptRig rig;
    rig.add_session("s-a", "/elsewhere/API", std::nullopt, 200);
    rig.add_session("s-b", "/third/api", std::nullopt, 100);
    // Neither folder equals this path, but both end in "api" once case is ignored. The session
    // added with 200 is expected over the one added with 100.
    EXPECT_EQ(resolve_ask_session(*rig.ctx, std::string("C:\\work\\Api\\")).session_id, "s-a");
    EXPECT_EQ(resolve_ask_session(*rig.ctx, std::string("/third/api")).session_id, "s-b");  // exact folder first
    // A folder name that no session has gives no match, and neither does an empty path; the ask
    // then simply has no session.
    EXPECT_EQ(resolve_ask_session(*rig.ctx, std::string("/x/web")).session_id, std::nullopt);
    EXPECT_EQ(resolve_ask_session(*rig.ctx, std::string("")).session_id, std::nullopt);
}

// The session's terminal in front stands in for the question's toast only
// while a page of the ask window is in view: a terminal shows that the agent
// waits, not what it asks, and a page in a background tab shows nobody.
TEST(Asks, NoToastWhileTheSessionsTerminalAndTheAskPageAreInFront) {
    // The rows differ from the first in one condition each, which shows that both are needed to
    // hold the toast back. 4242 is the terminal given to the session below, so a chain of 7 stands
    // for some other window in front.
    struct Case {
        const char* what;
        bool ask_page_in_view;
        std::vector<std::uint32_t> chain;
        bool toast;
    } cases[] = {
        {"terminal and ask page in front", true, {4242}, false},
        {"terminal in front, ask page hidden", false, {4242}, true},
        {"ask page in front, another terminal", true, {7}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PromptRig rig;
        rig.add_session("s-1", "/work/api", 4242);
        rig.front->chain = c.chain;
        rig.ask_in_view = c.ask_page_in_view;
        test::LogCapture logs;
        AppAskHost host(rig.ctx, rig.s);
        auto a = host.ask(question("Ship it?", "/work/api"));
        // The ask is stored and brought up in every row; only the toast depends on what is in
        // front.
        EXPECT_EQ(rig.asks().size(), 1u);
        EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NewAsk});
        EXPECT_EQ(rig.shown().size(), c.toast ? 1u : 0u);
        // The log line must appear exactly when the toast is held back, so a missing toast can be
        // explained from the log.
        EXPECT_EQ(logs.contains({"ask toast suppressed: session terminal is foreground (R-17.2)", a.id}), !c.toast);
    }
}

TEST(Asks, SamplingRunsOnTheBlockingPoolNotTheCaller) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    std::vector<std::function<void()>> jobs;
    // Jobs are kept instead of run, so whatever has happened before jobs[0] is called was done on
    // the caller's own thread.
    rig.s.spawn_blocking = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
    AppAskHost host(rig.ctx, rig.s);
    auto a = host.ask(question("Ship it?", "/work/api"));
    // The front window has not been looked at yet, and without that look no toast can be decided
    // on. Both follow once the job runs.
    EXPECT_EQ(rig.front->samples, 0);
    EXPECT_TRUE(rig.shown().empty());
    ASSERT_EQ(jobs.size(), 1u);
    jobs[0]();
    EXPECT_EQ(rig.front->samples, 1);
    EXPECT_EQ(rig.shown().size(), 1u);
}

TEST(Asks, UpdateRevisesOnlyWhatIsGiven) {
    PromptRig rig;
    AppAskHost host(rig.ctx, rig.s);
    AskRequest r = question("Q1");
    r.options = std::vector<std::string>{"a", "b"};
    r.detail = "d";
    auto a = host.ask(r);
    // Looks the ask up afresh after each update and copies the pointer out, so it outlives the
    // temporary list. If the ask were gone, at(0) would throw instead of reading past the end.
    const auto find = [&] { return rig.asks().at(0); };

    // An absent value leaves its field alone. An empty question does too, since an ask can't go
    // without one, yet the call still counts as a success.
    EXPECT_TRUE(host.update(a.id, std::string(""), std::nullopt, std::nullopt));
    EXPECT_EQ(find()->question, "Q1");
    EXPECT_EQ(find()->options, (std::vector<std::string>{"a", "b"}));
    // For options and detail, empty differs from absent: an empty list or text clears the field,
    // and it then reads as nullopt, not as an empty value.
    EXPECT_TRUE(host.update(a.id, std::string("Q2"), std::vector<std::string>{}, std::string("")));
    EXPECT_EQ(find()->question, "Q2");
    EXPECT_EQ(find()->options, std::nullopt);
    EXPECT_EQ(find()->detail, std::nullopt);
    EXPECT_NE(rig.disk->contents(ask_file_path(rig.data, a.id))->find("\"question\": \"Q2\""), std::string::npos);
    EXPECT_FALSE(host.update("ask-0-999", std::string("x"), std::nullopt, std::nullopt));
    EXPECT_EQ(rig.shown().size(), 1u);  // revising raises no toast
}

TEST(Asks, CancelAnswersTheWaitingCallOnce) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api");
    AppAskHost host(rig.ctx, rig.s);
    auto a = host.ask(question("Q", "/work/api"));
    // Drops the NewAsk left by the asking, so the check further down sees only what the cancel
    // caused.
    rig.surfaced.clear();
    EXPECT_TRUE(host.cancel(a.id));
    auto got = a.answer.try_take();
    ASSERT_EQ(got.state, OneshotState::ready);
    // The waiting call is not left hanging: it receives an empty text with the kind `cancelled`,
    // through the same one-shot that a real answer would use.
    EXPECT_EQ(got.value, (AskAnswer{"", AnswerKind::cancelled}));
    EXPECT_FALSE(rig.disk->exists(ask_file_path(rig.data, a.id)));
    EXPECT_EQ(rig.row("s-1").pending_human, 0u);
    EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NothingPending});
    // The first cancel removed the ask, so its id is now unknown to a second cancel and to an
    // update alike.
    EXPECT_FALSE(host.cancel(a.id));
    EXPECT_FALSE(host.update(a.id, std::string("x"), std::nullopt, std::nullopt));
}

TEST(Asks, NotificationsFollowTheAttentionSetting) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api");
    AppAskHost host(rig.ctx, rig.s);
    rig.settings.notify_attention = false;
    const Notice off = host.notify("Build done", std::string("/work/api"));
    // A notice gets its id even when the setting keeps it from being shown, so the caller always
    // has something to refer to.
    EXPECT_TRUE(std::regex_match(off.id, std::regex("ntf-\\d+-\\d+"))) << off.id;
    EXPECT_EQ(off.fate, NoticeFate::Off);
    EXPECT_TRUE(rig.shown().empty());

    rig.settings.notify_attention = true;
    // The clock stands still between the two calls, so the second falls within the 10 seconds of
    // the first. It still gets an id of its own but raises no toast.
    const Notice one = host.notify("Build done", std::string("/work/api"));
    const Notice two = host.notify("Tests done", std::string("/work/api"));
    EXPECT_NE(one.id, two.id);
    auto shown = rig.shown();
    ASSERT_EQ(shown.size(), 1u);  // one per session every 10 s
    EXPECT_EQ(shown[0].builder.title, "api needs you");
    EXPECT_EQ(shown[0].builder.body, "Build done");
    (void)host.notify("From nowhere", std::nullopt);
    // A notice without a session is not held back by the one just shown for "api".
    EXPECT_EQ(rig.shown().back().builder.title, "Agent needs you");
    // Notices expect no reply, so none of them may turn up among the pending asks.
    EXPECT_TRUE(rig.asks().empty());
}

TEST(Asks, ANotificationSaysWhatThePersonSaw) {
    // Each case is a fresh host: the popup's state, and whether the delivery
    // job ran before the answer was due.
    struct Case {
        const char* what;
        bool in_view;
        bool popup_takes;  // the popup's pages can be given the message
        bool job_runs;
        int repeats;  // notifications for the same session in a row; the last is judged
        NoticeFate fate;
        std::size_t toasts;
        std::size_t in_popup;  // messages the popup was given to show
    };
    // With the popup in front, the message goes there in place of a toast. If the popup can't take
    // it, the fate is Failed and no toast makes up for it. In the repeat row the one toast belongs
    // to the first notice, while the fate judged is that of the second.
    const Case cases[] = {
        {"a toast is raised", false, true, true, 1, NoticeFate::Shown, 1, 0},
        {"the popup is in front and says it", true, true, true, 1, NoticeFate::InView, 0, 1},
        {"the popup is in front but cannot be reached", true, false, true, 1, NoticeFate::Failed, 0, 0},
        {"a repeat within 10 s", false, true, true, 2, NoticeFate::Throttled, 1, 0},
        {"the desktop is slow to take it", false, true, false, 1, NoticeFate::Unconfirmed, 0, 0},
    };
    for (const Case& c : cases) {
        PromptRig rig;
        rig.add_session("s-1", "/work/api");
        rig.popup_in_view = c.in_view;
        rig.popup_takes_notices = c.popup_takes;
        std::vector<std::function<void()>> held;
        // The job is held back and the limit is zero, so notify gives up at once and reports
        // Unconfirmed; the test need not wait in real time.
        if (!c.job_runs) {
            rig.s.spawn_blocking = [&](std::function<void()> job) { held.push_back(std::move(job)); };
            rig.s.notice_answer_limit = std::chrono::milliseconds(0);
        }
        AppAskHost host(rig.ctx, rig.s);
        Notice last;
        for (int i = 0; i < c.repeats; ++i) last = host.notify("Build done", std::string("/work/api"));
        EXPECT_EQ(last.fate, c.fate) << c.what;
        EXPECT_EQ(rig.shown().size(), c.toasts) << c.what;
        EXPECT_EQ(rig.popup_notices.size(), c.in_popup) << c.what;
        for (const auto& [name, message] : rig.popup_notices) {
            EXPECT_EQ(name, "api") << c.what;
            EXPECT_EQ(message, "Build done") << c.what;
        }
        // The held jobs run while the rig and the host still exist, since they may refer to both.
        for (auto& job : held) job();  // a late delivery writes into an answer nobody waits for
    }
}

TEST(Asks, ANotificationIsJudgedByThePopupAsItWasWhenTheAgentSpoke) {
    // Delivery runs on the blocking pool; the popup may close (or open)
    // before it gets there.
    for (const bool in_view_at_call : {true, false}) {
        PromptRig rig;
        std::vector<std::function<void()>> jobs;
        rig.s.spawn_blocking = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
        // The job is not run until later, so a longer limit would only make notify wait for an
        // answer that can't come yet.
        rig.s.notice_answer_limit = std::chrono::milliseconds(0);
        AppAskHost host(rig.ctx, rig.s);
        rig.popup_in_view = in_view_at_call;
        (void)host.notify("Build done", std::string("/work/api"));
        // The popup's state is turned round between the call and the delivery. If delivery read it
        // at its own time, both toast counts below would come out reversed.
        rig.popup_in_view = !in_view_at_call;
        ASSERT_EQ(jobs.size(), 1u);
        jobs[0]();
        EXPECT_EQ(rig.shown().size(), in_view_at_call ? 0u : 1u) << in_view_at_call;
    }
}

TEST(Asks, RecoveryBringsBackGoodFilesAsOrphaned) {
    PromptRig rig;
    PendingAsk old;
    old.id = "ask-1-0";
    old.question = "Still there?";
    old.session_id = "s-9";
    rig.disk->add_file(ask_file_path(rig.data, old.id), ask_file_text(old, 5));
    // Two files that can't be used for different reasons, one empty and one with an empty id, and
    // then one that is not JSON by its name and must be left where it is.
    rig.disk->add_file("/data/asks/empty.json", "");
    rig.disk->add_file("/data/asks/noid.json", R"({"id":"","question":"x"})");
    rig.disk->add_file("/data/asks/notes.txt", "keep");
    test::LogCapture logs;

    EXPECT_EQ(recover_orphaned_asks(*rig.ctx, rig.s), 1u);
    auto asks = rig.asks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_TRUE(asks[0]->orphaned);
    // The call that asked belonged to the earlier run, so there is no one-shot to fill: the ask
    // can be shown but no longer answered to anyone.
    EXPECT_FALSE(asks[0]->answer.has_value());
    EXPECT_EQ(asks[0]->created_at_ms, 0u);
    EXPECT_EQ(asks[0]->session_id, "s-9");
    // The good file is taken away as well once its ask is in memory, so another recovery would not
    // bring the same ask back.
    EXPECT_EQ(rig.disk->names("/data/asks"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(rig.disk->names("/data/spool-quarantine"), (std::vector<std::string>{"empty.json", "noid.json"}));
    EXPECT_TRUE(
        logs.contains({"recovered orphaned asks from a previous run, shown as expired (R-8.7)", "recovered=1"}));
    EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::OrphanedAsks});

    AppAskHost host(rig.ctx, rig.s);
    // An orphaned ask can no longer be revised, but it can still be cancelled, which is how it
    // leaves the list.
    EXPECT_FALSE(host.update("ask-1-0", std::string("x"), std::nullopt, std::nullopt));
    EXPECT_TRUE(host.cancel("ask-1-0"));
}

// An ask file listed and then taken (by an answer ending its ask, or by a
// second start) is no fault of the file: nothing is quarantined or logged.
TEST(Asks, RecoveryLeavesAFileAlreadyGoneAlone) {
    PromptRig rig;
    PendingAsk old;
    old.id = "ask-1-0";
    old.question = "Still there?";
    rig.disk->add_file(ask_file_path(rig.data, old.id), ask_file_text(old, 5));
    // The file stays in the folder's listing while opening it reports that it is missing, which
    // imitates a file taken between the two steps.
    rig.disk->fail(test::MemoryDisk::Op::open, ask_file_path(rig.data, old.id), std::errc::no_such_file_or_directory);
    test::LogCapture logs;

    EXPECT_EQ(recover_orphaned_asks(*rig.ctx, rig.s), 0u);
    EXPECT_TRUE(rig.asks().empty());
    // Not even the folder may exist, which shows that no move into quarantine was tried.
    EXPECT_FALSE(rig.disk->exists("/data/spool-quarantine"));
    EXPECT_FALSE(logs.contains({"quarantining"}));
}

TEST(Answers, WriteCutsTheAnswerAndDropsTheAskFromTheCachedState) {
    PromptRig rig;
    auto& state = rig.app_state;
    // Puts two asks into the cached state, so the test can tell dropping the answered one from
    // clearing the whole list.
    ASSERT_TRUE(edit_cached_ui_state(state, [](UiState& s) {
        s.asks = {AskView{.id = "ask-1-0"}, AskView{.id = "ask-2-1"}};
    }));
    std::vector<PublishedState> emitted;
    auto emit = [&](const PublishedState& s) { emitted.push_back(s); };

    ASSERT_TRUE(
        write_ask_answer(state, emit, *rig.disk, rig.data, "ask-1-0", std::string(10'000, 'y'), AnswerKind::text, 42));
    auto file = parse_answer_file(*rig.disk->contents("/data/answers/ask-1-0.json"));
    ASSERT_TRUE(file);
    // The limit is 8,192 characters with the ellipsis counted as one of them: 10,000 letters are
    // cut to 8,191 and the mark is added. Counted in bytes the result is longer, as the mark takes
    // three in UTF-8.
    EXPECT_EQ(file->answer, std::string(8'191, 'y') + "…");
    ASSERT_EQ(emitted.size(), 1u);
    ASSERT_EQ(emitted[0].state->asks.size(), 1u);
    EXPECT_EQ(emitted[0].state->asks[0].id, "ask-2-1");
    // The published state carries both a structure and its JSON text, and the two must agree that
    // the answered ask is gone.
    EXPECT_NE(emitted[0].text->find("\"asks\":[{\"id\":\"ask-2-1\""), std::string::npos);
    EXPECT_EQ(get_ui_state(state).state->asks.size(), 1u);

    // Exactly 8,192 characters are kept whole, which pins the limit from the other side. This id
    // is not in the cached state, and the write succeeds all the same.
    ASSERT_TRUE(
        write_ask_answer(state, emit, *rig.disk, rig.data, "ask-3-2", std::string(8'192, 'z'), AnswerKind::option, 42));
    EXPECT_EQ(parse_answer_file(*rig.disk->contents("/data/answers/ask-3-2.json"))->answer, std::string(8'192, 'z'));

    // The id becomes a file name, so one with a path separator is refused before anything is
    // written; the listing below still has just the two earlier files.
    auto bad = write_ask_answer(state, emit, *rig.disk, rig.data, "a\\b", "x", AnswerKind::text, 42);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid id: a\\b");
    EXPECT_EQ(rig.disk->names("/data/answers"), (std::vector<std::string>{"ask-1-0.json", "ask-3-2.json"}));
}

TEST(Answers, WrittenFileCountsAsSuccessEvenWhenTheStateCacheIsBroken) {
    PromptRig rig;
    AppState state;
    // Throwing while the guard is held poisons the lock as the stack unwinds. The exception is
    // caught right away, because only the poisoned state is wanted.
    try {
        auto s = state.state.lock();
        throw std::runtime_error("a push failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state.state.poisoned());
    bool emitted = false;
    test::LogCapture logs;
    auto r = write_ask_answer(
        state, [&](const PublishedState&) { emitted = true; }, *rig.disk, rig.data, "ask-1-0", "yes",
        AnswerKind::option, 1);
    EXPECT_TRUE(r);  // the page must not send the answer a second time
    EXPECT_TRUE(rig.disk->exists("/data/answers/ask-1-0.json"));
    // The cached state could not be changed, so there is nothing new to publish.
    EXPECT_FALSE(emitted);
    EXPECT_TRUE(logs.contains({"answer written; the cached UI state could not drop the ask", "ask-1-0"}));

    // From here the rig's own healthy state is used, so the disk is the only cause of failure. The
    // fault hits the replace step, which would put the answer file in place.
    rig.disk->fail(test::MemoryDisk::Op::replace, "/data/answers/ask-2-0.json", std::errc::no_space_on_device);
    auto failed = write_ask_answer(rig.app_state, nullptr, *rig.disk, rig.data, "ask-2-0", "x", AnswerKind::text, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Your answer was not saved because the disk that holds Tallyhand's data folder is full, so the agent "
              "is still waiting for it. Free some space and answer again.");
    // A full disk has its own advice above; other errors are quoted with their system text and
    // number, and the person is told to try again.
    rig.disk->fail(test::MemoryDisk::Op::replace, "/data/answers/ask-3-0.json", std::errc::io_error);
    failed = write_ask_answer(rig.app_state, nullptr, *rig.disk, rig.data, "ask-3-0", "x", AnswerKind::text, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Your answer was not saved (Input/output error (os error 5)), so the agent is still waiting for it. "
              "Try again.");
}

TEST(Answers, DeliveryEndsTheWaitByKind) {
    struct Case {
        AnswerKind kind;
        bool working_again;
    };
    // The first three kinds give the agent something to go on with, so its session returns to
    // Working. With `terminal` and `dismissed` the status is not set to Working, though the wait
    // itself ends in the same way.
    for (const Case c : {Case{AnswerKind::option, true}, Case{AnswerKind::text, true}, Case{AnswerKind::form, true},
                         Case{AnswerKind::terminal, false}, Case{AnswerKind::dismissed, false}}) {
        PromptRig rig;
        rig.add_session("s-1", "/work/api");
        AppAskHost host(rig.ctx, rig.s);
        auto a = host.ask(question("Q", "/work/api"));
        rig.surfaced.clear();
        answer(rig, a.id, "the answer", c.kind);
        auto got = a.answer.try_take();
        ASSERT_EQ(got.state, OneshotState::ready);
        EXPECT_EQ(got.value, (AskAnswer{"the answer", c.kind}));
        EXPECT_EQ(rig.row("s-1").pending_human, 0u);
        EXPECT_EQ(rig.row("s-1").status == core::Status::Working, c.working_again) << to_text(c.kind);
        EXPECT_TRUE(rig.asks().empty());
        EXPECT_FALSE(rig.disk->exists(ask_file_path(rig.data, a.id)));
        // Both the ask's file and the answer's file must go: a leftover ask would come back as
        // orphaned at the next start.
        EXPECT_FALSE(rig.disk->exists("/data/answers/" + a.id + ".json"));
        EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NothingPending});
    }
}

TEST(Answers, LateSecondAndOrphanedAnswers) {
    PromptRig rig;
    AppAskHost host(rig.ctx, rig.s);
    auto a = host.ask(question("Q"));
    test::LogCapture logs;

    // Two answer files in quick succession: the first counts.
    answer(rig, a.id, "first", AnswerKind::option);
    // Taken after the first answer, so the comparison below counts only what the second one
    // causes.
    const int pushes = rig.pushes;
    answer(rig, a.id, "second", AnswerKind::option);
    // The one-shot still holds the first text, so the second file did not replace it.
    EXPECT_EQ(a.answer.try_take().value, (AskAnswer{"first", AnswerKind::option}));
    EXPECT_EQ(rig.pushes, pushes);  // nothing pending: deleted without a word
    EXPECT_FALSE(rig.disk->exists("/data/answers/" + a.id + ".json"));

    // The waiting call left already.
    auto b = host.ask(question("Q2"));
    { auto gone = std::move(b.answer); }
    // The block above moved the receiving end out and destroyed it. The ask is still closed as
    // answered, which is why both log lines are expected: one for the missing receiver, one for
    // the answer.
    answer(rig, b.id, "late", AnswerKind::text);
    EXPECT_TRUE(logs.contains({"answer arrived after the ask was no longer awaiting", b.id}));
    EXPECT_TRUE(logs.contains({"ask answered", "ask_id=" + b.id}));

    // An orphaned ask dismissed from the window.
    auto orphan = std::make_shared<PendingAsk>();
    orphan->id = "ask-7-7";
    orphan->orphaned = true;
    // Added straight to the prompts with no one-shot set, as recovery leaves such an ask.
    // Ingesting the dismissal must remove it without having anyone to deliver to.
    rig.ctx->prompts->add_ask(orphan);
    rig.surfaced.clear();
    answer(rig, "ask-7-7", "", AnswerKind::dismissed);
    EXPECT_TRUE(rig.asks().empty());
    EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NothingPending});

    // A bad answer file goes to quarantine.
    rig.disk->add_file("/data/answers/ask-8-8.json", R"({"answer":"x","kind":"Option"})");
    // Kinds are matched exactly, so "Option" with a capital is malformed although "option" is
    // valid. The scan itself still returns true: one bad file does not make it fail.
    EXPECT_TRUE(scan_answers_dir(*rig.ctx, rig.s, "/data/answers"));
    EXPECT_EQ(rig.disk->names("/data/spool-quarantine"), std::vector<std::string>{"ask-8-8.json"});
    EXPECT_TRUE(logs.contains({"quarantining malformed answer file (R-3.5)"}));

    // A path reported again after its file was taken is not an unreadable file;
    // one that cannot be read is.
    ingest_answer_file(*rig.ctx, rig.s, "/data/answers/" + a.id + ".json");
    // This has to be checked before the next case, because the capture keeps every line since it
    // began and that case logs this very text.
    EXPECT_FALSE(logs.contains({"quarantining unreadable answer file"}));
    rig.disk->add_file("/data/answers/ask-9-9.json", R"({"answer":"x","kind":"option"})");
    rig.disk->fail(test::MemoryDisk::Op::open, "/data/answers/ask-9-9.json", std::errc::permission_denied);
    ingest_answer_file(*rig.ctx, rig.s, "/data/answers/ask-9-9.json");
    EXPECT_TRUE(logs.contains({"quarantining unreadable answer file (R-3.5)", "ask-9-9.json"}));
}

// Answers and asks left from an earlier run reach the user's agent: only the
// user's own regular files count. Another user's file or a link is moved
// aside and logged, and the ask keeps waiting.
TEST(Asks, AnswersAndAskFilesOfAnotherOwnerOrALinkAreRefused) {
    const passwd* nobody = ::getpwnam("nobody");
    // Giving a file to another user takes root and an account to give it to; without either, only
    // the link row can run.
    const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
    struct Case {
        const char* what;
        std::function<void(const fs::path&, const std::string&)> plant;
        const char* error;
    } cases[] = {
        {"another user's file",
         [&](const fs::path& p, const std::string& bytes) {
             // The file is written first and then given away, so its content is good and its owner
             // is the only reason to refuse it.
             test::write_file(p, bytes);
             ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "error=another user owns the file"},
        {"a link",
         [](const fs::path& p, const std::string& bytes) {
             // The link points to a good regular file, so an answer read through it would be
             // accepted; only being a link makes it fail.
             test::write_file(p.string() + ".real", bytes);
             fs::create_symlink(p.string() + ".real", p);
         },
         "error=the file is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Skips this row alone, so the link row is tested for ordinary users too.
        if (!can_chown && std::string(c.what).find("another user") != std::string::npos) continue;
        test::TempDir tmp;
        PromptRig rig(tmp.path() / "data");
        // Owners and links are checked on real files, so the in-memory disk is replaced here.
        // Later checks therefore look at the file system and not at rig.disk.
        rig.s.disk = std::make_shared<disk::RealDisk>();
        test::LogCapture logs;
        AppAskHost host(rig.ctx, rig.s);
        auto a = host.ask(question("Delete the branch?"));
        const fs::path answers = rig.data / "answers";
        fs::create_directories(answers);
        c.plant(answers / (a.id + ".json"), R"({"answer":"yes","kind":"text"})");
        EXPECT_TRUE(scan_answers_dir(*rig.ctx, rig.s, answers));
        ASSERT_EQ(rig.asks().size(), 1u) << "the ask was answered";
        // symlink_status looks at the link and not at its target, so the two checks show that the
        // link itself was moved, even though the file it points to is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(answers / (a.id + ".json"))));
        EXPECT_TRUE(fs::exists(fs::symlink_status(rig.data / "spool-quarantine" / (a.id + ".json"))));
        EXPECT_TRUE(logs.contains({"quarantining unreadable answer file (R-3.5)", c.error}));

        // The same kind of file among the asks of an earlier run is not shown.
        PromptRig next(tmp.path() / "next");
        // A second rig with its own data folder plays the later start, so the ask still waiting in
        // the first cannot be mistaken for a recovered one.
        next.s.disk = rig.s.disk;
        fs::create_directories(next.data / "asks");
        c.plant(ask_file_path(next.data, "ask-1-1"), R"({"id":"ask-1-1","question":"Push to main?"})");
        EXPECT_EQ(recover_orphaned_asks(*next.ctx, next.s), 0u);
        EXPECT_TRUE(next.asks().empty());
        EXPECT_TRUE(logs.contains({"quarantining unreadable ask file (R-3.5)", c.error}));
    }
    // Placed after the loop so that the link row has already run; the test is then reported as
    // skipped instead of passing as if both rows had been tried.
    if (!can_chown) GTEST_SKIP() << "a file of another user can be made only as root";
}
