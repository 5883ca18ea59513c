/*
 * Drives a SessionStore through hook events, registry reports, open prompts, custom names and
 * adoption, then checks the row each session ends up with. Hook events set a row's raw status, and
 * busy reports, subagents and open prompts can make the shown status differ from it. Events and
 * reports carry times of their own, while the store's manual clock stands at kStart unless a test
 * moves it, so ages and ties are exact to the millisecond. Tests that write row fields directly
 * must recompute the shown status or title themselves before relying on it.
 */
#include <gtest/gtest.h>

#include "core/engine.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

// The clock's first reading, in milliseconds. It is far above the largest age subtracted from it
// (100,000), as these unsigned times would wrap below zero.
constexpr std::uint64_t kStart = 10'000'000;

// The time is given by hand and need not match the clock, so a test can place an event before or
// after a report.
HookEvent event(HookKind kind, const std::string& id, std::uint64_t t) {
    HookEvent e;
    e.kind = std::move(kind);
    e.session_id = id;
    e.received_at = t;
    return e;
}

// Process id, start time and names stay unset; tests that need them fill them in afterwards.
RegistryEntry report(const std::string& id, std::optional<std::string> status, std::optional<std::uint64_t> updated) {
    RegistryEntry e;
    e.session_id = id;
    e.status = std::move(status);
    e.updated_at = updated;
    return e;
}

// GoogleTest builds a new fixture for each test, so rows, names and clock changes do not carry
// over. Within one test they do, which is why table cases mostly use their own name as the session
// id.
class Reports : public ::testing::Test {
protected:
    // The assignment inside the argument keeps a plain pointer to the clock while the store takes
    // ownership. `clock` has no initialiser of its own that could overwrite the pointer, and it
    // may be used only as long as the store lives.
    Reports() : store(std::unique_ptr<Clock>(clock = new ManualClock(kStart))) {}
    ManualClock* clock;  // owned by the store
    SessionStore store;

    // `at` throws for an unknown id, so a mistyped one fails the test instead of adding a row.
    // Tests hold the returned reference while other rows are added, so the container must keep it
    // valid.
    TrackedSession& row(const std::string& id) { return store.sessions.at(id); }
    void apply(HookEvent e) { apply_event(store, e); }
    // A row that a prompt at `t` set Working.
    TrackedSession& working(const std::string& id, std::uint64_t t) {
        // The prompt text also becomes the row's title when nothing ranks above it; several tests
        // expect "Fix the parser".
        apply(event({hook::UserPromptSubmit{"Fix the parser"}}, id, t));
        return row(id);
    }
    // A row that a session start at `t` made Idle, with no prompt typed yet.
    TrackedSession& idle(const std::string& id, std::uint64_t t) {
        apply(event({hook::SessionStart{std::nullopt, std::nullopt}}, id, t));
        return row(id);
    }
};

// ---------------------------------------------------------------------------
// Registry reports: freshness and busy.

TEST_F(Reports, BusyReportCountsOnlyWhileFresh) {
    // The limit is 30 seconds, itself excluded: a report aged 29,999 ms counts, one aged 30,000
    // does not.
    struct Case {
        std::uint64_t age;
        bool busy;
    } cases[] = {{0, true}, {29'999, true}, {30'000, false}, {90'000, false}};
    for (const Case& c : cases) {
        const std::string id = "s" + std::to_string(c.age);
        // The start lies 100 s back, before even the oldest report at 90 s, so that the report's
        // age alone decides.
        TrackedSession& r = idle(id, kStart - 100'000);
        const bool changed = apply_registry_entry(store, report(id, "busy", kStart - c.age));
        EXPECT_EQ(r.busy, c.busy) << c.age;
        EXPECT_EQ(changed, c.busy) << c.age;
        EXPECT_EQ(r.status, c.busy ? Status::Working : Status::Idle) << c.age;
        // Busy lifts the shown status only. The raw one stays as the hooks left it, so the row has
        // something to fall back to when the report lapses.
        EXPECT_EQ(r.raw_status, Status::Idle) << c.age;
    }
}

TEST_F(Reports, BusyLapsesAtTheFirstRefreshAfterTheReportGoesStale) {
    TrackedSession& r = idle("a", kStart - 1'000);
    ASSERT_TRUE(apply_registry_entry(store, report("a", " BUSY ", kStart)));
    EXPECT_EQ(effective_status(r), Status::Working);
    // Working time runs from the clock's reading when the report was applied, not from the session
    // start a second earlier.
    EXPECT_EQ(r.status_since_ms, kStart);

    // The time is passed in, so the clock need not move. The result tells whether the row changed:
    // not at 29,999 ms, but at 30,000, and that moment then becomes both the status time and the
    // last event time.
    EXPECT_FALSE(refresh_busy(r, kStart + 29'999));
    EXPECT_TRUE(r.busy);
    EXPECT_TRUE(refresh_busy(r, kStart + 30'000));
    EXPECT_FALSE(r.busy);
    EXPECT_EQ(r.status, Status::Idle);
    EXPECT_EQ(r.status_since_ms, kStart + 30'000);
    EXPECT_EQ(r.last_event_ms, kStart + 30'000);
}

TEST_F(Reports, FreshNotBusyReportEndsTheSubagentCount) {
    for (const char* word : {"idle", "waiting", "anything"}) {
        TrackedSession& r = idle(word, kStart - 1'000);
        // Subagents on an idle row show as Waiting. The count is set by hand, so the shown status
        // has to be worked out again on the next line.
        r.subagents = 2;
        r.status = effective_status(r);
        ASSERT_EQ(r.status, Status::Waiting);
        // The report is 4 s older than the row's session start and still ends the count: here only
        // its freshness matters. The word does not matter either, as long as it is not busy.
        EXPECT_TRUE(apply_registry_entry(store, report(word, word, kStart - 5'000))) << word;
        EXPECT_EQ(r.subagents, 0u) << word;
        EXPECT_EQ(r.status, Status::Idle) << word;
    }
    // A stale report says nothing about subagents.
    TrackedSession& r = idle("stale", kStart - 100'000);
    r.subagents = 2;
    // At exactly 30,000 ms the report is already stale, so the count of 2 stays.
    apply_registry_entry(store, report("stale", "idle", kStart - 30'000));
    EXPECT_EQ(r.subagents, 2u);
}

TEST_F(Reports, InferredBusyRowKeepsItsEarlierStatusTime) {
    adopt_session(store, "old", std::nullopt, std::nullopt, Status::Idle, "", kStart - 60'000);
    ASSERT_TRUE(apply_registry_entry(store, report("old", "busy", kStart)));
    EXPECT_EQ(row("old").status, Status::Working);
    // An adopted row was perhaps working long before it was found, so the busy report changes its
    // status but leaves the time given at adoption. Only the last event time moves to the present.
    EXPECT_EQ(row("old").status_since_ms, kStart - 60'000);
    EXPECT_EQ(row("old").last_event_ms, kStart);

    // A hook-tracked row starts its Working time now.
    idle("hooked", kStart - 60'000);
    ASSERT_TRUE(apply_registry_entry(store, report("hooked", "busy", kStart)));
    EXPECT_EQ(row("hooked").status_since_ms, kStart);
}

// A busy report that a tick read during a turn speaks of that turn: the
// turn's end, or any later word that Claude Code rests, outranks it at once,
// also when the tick reads the same report again; a busy report written after
// that word stands.
TEST_F(Reports, ABusyReportGivesWayToLaterWordOfRest) {
    // These lie 20, 16 and 5 seconds before the clock. Every report in this test is thus under 30
    // s old, and it is the order of report and event that decides, not staleness.
    const std::uint64_t prompt = kStart - 20'000, read = prompt + 4'000, rest = prompt + 15'000;
    const HookKind stop{hook::Stop{}};
    const HookKind start{hook::SessionStart{std::nullopt, std::nullopt}};
    const HookKind idle_notice{hook::Notification{std::string("waiting"), std::string("idle_prompt")}};
    // A tie goes to rest: a report written at the Stop's own millisecond loses, one written a
    // millisecond later stands.
    struct Case {
        const char* what;
        std::vector<HookKind> rest_events;  // at `rest`, after the prompt's Stop when there are two
        std::uint64_t written;              // the busy report's time
        Status shown;                       // after the events
        Status reread;                      // after the tick reads the same report again
    } cases[] = {
        {"the turn's Stop after the busy read", {stop}, read, Status::Idle, Status::Idle},
        {"a start (resume, /clear) after it", {start}, read, Status::Idle, Status::Idle},
        {"the idle notice after a Stop that came first", {stop, idle_notice}, read, Status::Idle, Status::Idle},
        {"a Stop at the report's very time", {stop}, rest, Status::Idle, Status::Idle},
        {"a busy report written after the Stop stands", {stop}, rest + 1, Status::Working, Status::Working},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = c.what;
        working(id, prompt);
        if (c.written > rest) {
            // Applied in the order the program sees them: the Stop, then the
            // tick that reads the newer report.
            for (const auto& k : c.rest_events) apply(event(k, id, rest));
            apply_registry_entry(store, report(id, "busy", c.written));
        } else {
            apply_registry_entry(store, report(id, "busy", c.written));
            // The prompt alone already shows Working, so the busy flag is checked as well; without
            // it, the Idle seen later would not prove that the report gave way.
            ASSERT_EQ(row(id).status, Status::Working);
            ASSERT_TRUE(row(id).busy);
            // Spaces the events so that the last one falls on `rest`: one event gets `rest`
            // itself, two get `rest - 1` and `rest`.
            std::uint64_t t = rest - c.rest_events.size() + 1;
            for (const auto& k : c.rest_events) apply(event(k, id, t++));
        }
        EXPECT_EQ(row(id).status, c.shown);
        if (c.shown == Status::Idle) {
            EXPECT_FALSE(row(id).busy);
        }
        // The same report again, as a later tick would read it. It must not bring back a busy
        // state that the rest event ended.
        apply_registry_entry(store, report(id, "busy", c.written));
        EXPECT_EQ(row(id).status, c.reread);
        // Nothing is left to change: a row at rest has no busy flag to drop, and the newer report
        // is only 4,999 ms old.
        EXPECT_EQ(refresh_busy(row(id), kStart), false);
    }

    // Claude Code's idle notice on a row that no hook set working (found at
    // start-up) ends a busy report older than it.
    adopt_session(store, "adopted", std::nullopt, std::nullopt, Status::Idle, "", prompt);
    apply_registry_entry(store, report("adopted", "busy", read));
    ASSERT_EQ(row("adopted").status, Status::Working);
    // No Stop came before this notice, so the notice itself has to outrank the report, which is 11
    // s older.
    apply(event(idle_notice, "adopted", rest));
    EXPECT_EQ(row("adopted").status, Status::Idle);

    // The next turn: its prompt works at once, and its own busy report counts.
    working("next", prompt);
    apply_registry_entry(store, report("next", "busy", read));
    apply(event(stop, "next", rest));
    ASSERT_EQ(row("next").status, Status::Idle);
    apply(event({hook::UserPromptSubmit{"go on"}}, "next", rest + 2'000));
    EXPECT_EQ(row("next").status, Status::Working);
    apply(event(stop, "next", rest + 3'000));
    EXPECT_EQ(row("next").status, Status::Idle);
    // The second Stop has idled the row, so Working can come only from this report, written 1,000
    // ms after that Stop.
    apply_registry_entry(store, report("next", "busy", rest + 4'000));
    EXPECT_EQ(row("next").status, Status::Working);
}

// ---------------------------------------------------------------------------
// Registry reports: a waiting report idles a stale Working row.

TEST_F(Reports, WaitingReportIdlesWorkingRowOnlyWhenNothingNewerSaysOtherwise) {
    // A row idles only if all of these hold: the word is waiting or idle, the report is under 30 s
    // old and strictly newer than the last hook event, the transcript has been quiet for at least
    // 2,000 ms, and no transcript watch is armed. Most failing cases break just one of them.
    struct Case {
        const char* name;
        const char* word;
        std::uint64_t report_age;
        std::uint64_t event_before_report;  // how long before the report the last hook event was
        std::optional<std::uint64_t> transcript_age;
        bool watch_armed;
        bool idles;
    } cases[] = {
        {"waiting, newer than the last event", "waiting", 1'000, 1, std::nullopt, false, true},
        {"idle word, any case", " Idle ", 1'000, 500, std::nullopt, false, true},
        {"report at the last event's time", "waiting", 1'000, 0, std::nullopt, false, false},
        {"transcript written 1,999 ms ago", "waiting", 1'000, 500, 1'999, false, false},
        {"transcript written 2,000 ms ago", "waiting", 1'000, 500, 2'000, false, true},
        {"transcript watch armed", "waiting", 1'000, 500, std::nullopt, true, false},
        {"report 29,999 ms old", "waiting", 29'999, 500, std::nullopt, false, true},
        {"report 30,000 ms old", "waiting", 30'000, 500, std::nullopt, false, false},
        {"busy word", "busy", 1'000, 500, std::nullopt, false, false},
        {"other word", "compacting", 1'000, 500, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        const std::uint64_t updated = kStart - c.report_age;
        // The event's age counts back from the report, not from the clock: in the first case the
        // report is at kStart - 1,000 and the prompt at kStart - 1,001.
        TrackedSession& r = working(c.name, updated - c.event_before_report);
        r.watch_armed = c.watch_armed;
        if (c.transcript_age) r.transcript_mtime_ms = kStart - *c.transcript_age;
        const bool changed = apply_registry_entry(store, report(c.name, c.word, updated));
        // Unlike a busy report, this one rewrites the raw status too, since it corrects a row
        // whose Stop never arrived.
        EXPECT_EQ(r.raw_status, c.idles ? Status::Idle : Status::Working) << c.name;
        EXPECT_EQ(r.status, c.idles ? Status::Idle : Status::Working) << c.name;
        EXPECT_EQ(changed, c.idles) << c.name;
        if (c.idles) {
            // Idle time starts when the report is applied, not at the time written in it.
            EXPECT_EQ(r.status_since_ms, kStart) << c.name;
        }
    }
}

TEST_F(Reports, InferredIdleKeepsAnOpenPromptInAttention) {
    TrackedSession& r = working("a", kStart - 5'000);
    push_human_wait(store, "a");
    const std::uint64_t since = r.status_since_ms;
    EXPECT_FALSE(infer_idle_from_registry(r, kStart));  // no report yet
    // Sets by hand what a waiting report would leave on the row, so the inference can be called on
    // its own.
    r.registry_idle = true;
    r.registry_updated_ms = kStart - 1'000;
    EXPECT_FALSE(infer_idle_from_registry(r, kStart));  // push_human_wait moved last_event_ms past the report
    r.last_event_ms = kStart - 2'000;
    EXPECT_FALSE(infer_idle_from_registry(r, kStart));  // raw status changes, shown status does not
    // The raw status was written although the call returned false. The result speaks of the shown
    // status only, so false does not mean that the row is untouched.
    EXPECT_EQ(r.raw_status, Status::Idle);
    EXPECT_EQ(r.status, Status::Attention);
    EXPECT_EQ(r.status_since_ms, since);
}

// ---------------------------------------------------------------------------
// Registry reports: process id, times and names.

TEST_F(Reports, ReportCopiesProcessIdAndTimesKeepingWhatItLacks) {
    TrackedSession& r = idle("a", kStart - 1'000);
    RegistryEntry e = report("a", "idle", kStart - 10);
    e.pid = 4242;
    e.started_at = kStart - 50'000;
    apply_registry_entry(store, e);
    EXPECT_EQ(r.claude_pid, 4242u);
    EXPECT_EQ(r.registry_started_ms, kStart - 50'000);
    EXPECT_EQ(r.registry_updated_ms, kStart - 10);
    EXPECT_TRUE(r.registry_idle);
    EXPECT_FALSE(r.registry_busy);

    RegistryEntry bare = report("a", std::nullopt, std::nullopt);
    // Zero counts as a missing id and must not replace the 4242 already known.
    bare.pid = 0;  // no process
    apply_registry_entry(store, bare);
    EXPECT_EQ(r.claude_pid, 4242u);
    EXPECT_EQ(r.registry_started_ms, kStart - 50'000);
    // The update time and the idle flag describe the latest report, so a report without them
    // clears them. Process id and start time belong to the session and stay.
    EXPECT_FALSE(r.registry_updated_ms);
    EXPECT_FALSE(r.registry_idle);

    // A report alone does not create a row; that takes a hook event or an adoption.
    EXPECT_FALSE(apply_registry_entry(store, report("nobody", "busy", kStart)));
    EXPECT_FALSE(store.sessions.contains("nobody"));
}

TEST_F(Reports, RegistryNameRanksByItsSourceAndChangesOnlyOnDifference) {
    TrackedSession& r = working("a", kStart - 1'000);
    r.ai_title = "AI summary";
    // The AI title was written straight to the field, so the title has to be recomputed here.
    refresh_title(r);
    ASSERT_EQ(r.title, "AI summary");

    RegistryEntry e = report("a", std::nullopt, std::nullopt);
    e.name = "  Claude name ";
    EXPECT_FALSE(apply_registry_entry(store, e));  // below the AI title: title unchanged
    // The name is trimmed and stored even while the AI title outranks it, ready for when the
    // ranking changes.
    EXPECT_EQ(r.registry_name, "Claude name");
    EXPECT_FALSE(r.name_user_sourced);

    // The source is trimmed and compared without case. A name the user chose ranks above the AI
    // title, so the title now changes.
    e.name_source = " User ";
    EXPECT_TRUE(apply_registry_entry(store, e));
    EXPECT_TRUE(r.name_user_sourced);
    EXPECT_EQ(r.title, "Claude name");
    EXPECT_FALSE(apply_registry_entry(store, e));  // same name, same source

    // A blank name counts as none: the stored name goes, and the title falls back to the next in
    // rank.
    e.name = "   ";
    EXPECT_TRUE(apply_registry_entry(store, e));
    EXPECT_FALSE(r.registry_name);
    EXPECT_EQ(r.title, "AI summary");
}

// Claude Code names a new session after its folder ("derived"): that name
// stands in only until the user has typed a prompt, whichever came first.
TEST_F(Reports, FolderDerivedRegistryNameGivesWayToThePrompt) {
    // Only the derived source yields to the prompt. A generated name keeps its place above it,
    // even when the prompt came first.
    struct Case {
        const char* name;
        bool prompt_first;
        const char* source;
        const char* title;
    } cases[] = {
        {"derived name, prompt later", false, "derived", "Fix the parser"},
        {"prompt, derived name later", true, " Derived ", "Fix the parser"},
        {"a name Claude gave", true, "generated", "zebra-app-41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.name;
        if (c.prompt_first)
            working(id, kStart - 1'000);
        else
            idle(id, kStart - 1'000);
        RegistryEntry e = report(id, "idle", kStart);
        e.name = "zebra-app-41";
        e.name_source = c.source;
        apply_registry_entry(store, e);
        if (!c.prompt_first) {
            EXPECT_EQ(row(id).title, "zebra-app-41");  // nothing typed yet
            working(id, kStart);
        }
        EXPECT_EQ(row(id).title, c.title);
    }
    // A session a start finds before its first prompt (in the registry, or by
    // a transcript that holds none) ranks the name as a row made by a hook.
    adopt_session(store, "adopted", std::nullopt, std::nullopt, Status::Idle, "", kStart - 1'000);
    // The row was adopted with no text, so its first prompt holds only the no-title text, which
    // must not count as something the user typed.
    RegistryEntry adopted = report("adopted", "idle", kStart);
    adopted.name = "zebra-app-41";
    adopted.name_source = "derived";
    apply_registry_entry(store, adopted);
    EXPECT_EQ(row("adopted").title, "zebra-app-41");

    // Once the source changes, the same name ranks anew.
    RegistryEntry e = report("derived name, prompt later", "idle", kStart);
    // This is the first case's row again, still titled by its prompt. The name it stores is
    // already this one, so comparing names alone would miss the change.
    e.name = "zebra-app-41";
    e.name_source = "user";
    EXPECT_TRUE(apply_registry_entry(store, e));
    EXPECT_EQ(row("derived name, prompt later").title, "zebra-app-41");
}

TEST_F(Reports, PassWithoutARowsSessionClearsItsRegistryStateButNotItsProcess) {
    TrackedSession& gone = idle("gone", kStart - 1'000);
    TrackedSession& kept = idle("kept", kStart - 1'000);
    RegistryEntry named = report("gone", "busy", kStart);
    named.name = "Named in Claude";
    named.name_source = "user";
    named.pid = 7;
    named.started_at = kStart - 9'000;
    // One call stands for one full pass over the registry: rows whose session is in the list are
    // updated, the others lose their registry state.
    apply_registry(store, {named, report("kept", "busy", kStart)});
    ASSERT_EQ(gone.title, "Named in Claude");
    ASSERT_EQ(gone.status, Status::Working);

    // The clock has not moved, so the earlier busy report would still be fresh. That "gone" turns
    // Idle is due to its absence from this pass, not to age.
    apply_registry(store, {report("kept", "busy", kStart)});
    EXPECT_FALSE(gone.registry_name);
    EXPECT_FALSE(gone.name_user_sourced);
    EXPECT_FALSE(gone.registry_busy || gone.registry_idle || gone.busy);
    EXPECT_FALSE(gone.registry_updated_ms);
    // No prompt was ever typed in this session, so without the registry name no title is left.
    EXPECT_EQ(gone.title, kNoTitle);
    EXPECT_EQ(gone.status, Status::Idle);
    EXPECT_EQ(gone.claude_pid, 7u);
    EXPECT_EQ(gone.registry_started_ms, kStart - 9'000);
    EXPECT_EQ(kept.status, Status::Working);
}

// ---------------------------------------------------------------------------
// Human waits.

TEST_F(Reports, OpenPromptsHoldAttentionUntilTheLastIsCleared) {
    TrackedSession& r = working("a", kStart - 1'000);
    // The clock moves before each step, so the times on the row tell which step set them.
    clock->set(kStart + 1);
    push_human_wait(store, "a");
    EXPECT_EQ(r.status, Status::Attention);
    EXPECT_EQ(r.status_since_ms, kStart + 1);
    EXPECT_EQ(r.last_event_ms, kStart + 1);

    clock->set(kStart + 2);
    push_human_wait(store, "a");
    // One of two prompts is closed. The row stays in Attention and keeps the time of the first
    // push, as the shown status has not changed.
    clear_human_wait(store, "a");
    EXPECT_EQ(r.pending_human, 1u);
    EXPECT_EQ(r.status, Status::Attention);
    EXPECT_EQ(r.status_since_ms, kStart + 1);

    clock->set(kStart + 3);
    clear_human_wait(store, "a");
    EXPECT_EQ(r.pending_human, 0u);
    // With the count at zero the row goes back to the raw status from its prompt, timed from this
    // last clear.
    EXPECT_EQ(r.status, Status::Working);
    EXPECT_EQ(r.status_since_ms, kStart + 3);

    clear_human_wait(store, "a");  // never below zero
    EXPECT_EQ(r.pending_human, 0u);

    // Waits for an unknown session are dropped and do not make a row.
    push_human_wait(store, "nobody");
    EXPECT_FALSE(store.sessions.contains("nobody"));
}

TEST_F(Reports, PushOnARowAlreadyInAttentionKeepsItsTime) {
    apply(event({hook::Notification{"Allow?", "permission_prompt"}}, "a", kStart - 500));
    TrackedSession& r = row("a");
    push_human_wait(store, "a");
    // The notification had already put the row in Attention, so the push adds to the count but
    // leaves both times alone.
    EXPECT_EQ(r.status_since_ms, kStart - 500);
    EXPECT_EQ(r.last_event_ms, kStart - 500);
    // The largest 32-bit count. One more push has to stop there; wrapping round to 0 would lose
    // the open prompts.
    r.pending_human = 4'294'967'295u;
    push_human_wait(store, "a");
    EXPECT_EQ(r.pending_human, 4'294'967'295u);
}

TEST_F(Reports, AnsweredQuestionSendsTheRowBackToWork) {
    // An answer takes one prompt off the count, which stops at zero, and makes the raw status
    // Working when none is left. A dead row stays dead, and a row whose notification still asks
    // stays in Attention. An answer with no prompt counted also sends an idle row to work.
    struct Case {
        const char* name;
        Status raw;
        std::uint32_t pending;
        bool notification;
        std::uint32_t pending_after;
        Status raw_after;
        Status shown_after;
    } cases[] = {
        {"idle row, last prompt", Status::Idle, 1, false, 0, Status::Working, Status::Working},
        {"no prompt counted", Status::Idle, 0, false, 0, Status::Working, Status::Working},
        {"other prompts remain", Status::Idle, 2, false, 1, Status::Idle, Status::Attention},
        {"dead row", Status::Dead, 1, false, 0, Status::Dead, Status::Dead},
        {"Claude Code still asks", Status::Attention, 1, true, 0, Status::Attention, Status::Attention},
    };
    for (const Case& c : cases) {
        TrackedSession& r = idle(c.name, kStart - 1'000);
        r.raw_status = c.raw;
        r.pending_human = c.pending;
        r.notification_attention = c.notification;
        r.dead_since_ms = c.raw == Status::Dead ? std::optional<std::uint64_t>(kStart - 900) : std::nullopt;
        // The fields above were written directly, so the shown status is derived here; the call
        // under test compares against it.
        r.status = effective_status(r);
        r.status_since_ms = kStart - 1'000;
        clear_human_wait_answered(store, c.name);
        EXPECT_EQ(r.pending_human, c.pending_after) << c.name;
        EXPECT_EQ(r.raw_status, c.raw_after) << c.name;
        EXPECT_EQ(r.status, c.shown_after) << c.name;
        EXPECT_EQ(r.notification_attention, c.notification) << c.name;
        // The time was set a second before the clock, so a value of kStart means that the call
        // restarted it.
        const bool moved = r.status_since_ms == kStart;
        // The right side works out what was shown before the call: Attention if a prompt was
        // counted, otherwise Idle. With two prompts it is Attention before and after, so the time
        // must not move.
        EXPECT_EQ(moved, c.shown_after != (c.pending ? Status::Attention : Status::Idle)) << c.name;
        if (c.raw == Status::Dead) {
            EXPECT_EQ(r.dead_since_ms, kStart - 900) << c.name;
        }
    }
}

TEST_F(Reports, AnsweredQuestionRestartsTheWorkTimeEvenWhenAlreadyWorking) {
    // The count is raised without recomputing the status, so the row shows Working both before and
    // after the answer. The time has to restart anyway, and the leftover death time has to go.
    TrackedSession& r = working("a", kStart - 1'000);
    r.pending_human = 1;  // counted, but the row never showed Attention
    r.dead_since_ms = kStart - 10;
    clear_human_wait_answered(store, "a");
    EXPECT_EQ(r.status, Status::Working);
    EXPECT_EQ(r.status_since_ms, kStart);
    EXPECT_EQ(r.last_event_ms, kStart);
    EXPECT_FALSE(r.dead_since_ms);
}

// ---------------------------------------------------------------------------
// Custom names.

TEST_F(Reports, CustomNamesAreTrimmedCleanedOrRemoved) {
    // An empty `stored` means that the name is removed. The ideographic space counts as a blank,
    // and direction controls are dropped, so a name made of either alone is no name.
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::optional<std::string> stored;
    } cases[] = {
        {"surrounding blanks", std::string("  Big   refactor \t"), std::string("Big refactor")},
        {"only blanks", std::string(" \u3000 "), std::nullopt},
        {"none", std::nullopt, std::nullopt},
        {"only direction controls", std::string("\u202E\u2066"), std::nullopt},
        {"controls around words", std::string("\u202Eevil\u202C name"), std::string("evil name")},
    };
    for (const Case& c : cases) {
        working("a", kStart - 1'000);
        // All cases share row "a", so each starts from a known name: a removal then has something
        // to remove. The flag is reset next, or this call's own change would satisfy the check.
        set_custom_name(store, "a", std::string("Before"));
        store.names_dirty = false;

        set_custom_name(store, "a", c.given);
        EXPECT_TRUE(store.names_dirty) << c.name;
        EXPECT_EQ(row("a").custom_name, c.stored) << c.name;
        if (c.stored) {
            // The name lives in two places, the row and the store's own map, and both must agree
            // after each change.
            EXPECT_EQ(store.custom_names.at("a"), *c.stored) << c.name;
            EXPECT_EQ(row("a").title, *c.stored) << c.name;
        } else {
            EXPECT_FALSE(store.custom_names.contains("a")) << c.name;
            // Without a custom name the title falls back to the prompt.
            EXPECT_EQ(row("a").title, "Fix the parser") << c.name;
        }
    }
}

TEST_F(Reports, SettingTheSameNameAgainIsNotAChange) {
    set_custom_name(store, "a", std::string("Same"));
    EXPECT_TRUE(store.names_dirty);
    store.names_dirty = false;
    // Names are compared after cleaning, so extra blanks do not mark the names as changed.
    set_custom_name(store, "a", std::string("  Same "));
    EXPECT_FALSE(store.names_dirty);
    set_custom_name(store, "b", std::nullopt);  // nothing to remove
    EXPECT_FALSE(store.names_dirty);
}

TEST_F(Reports, NameGivenBeforeTheRowExistsIsPickedUpByIt) {
    set_custom_name(store, "later", std::string("Release prep"));
    // The name is kept apart from the rows, so giving one early does not create a row. A row looks
    // it up when it is made, by a hook or by adoption, and it outranks the prompt.
    EXPECT_TRUE(store.sessions.empty());
    working("later", kStart);
    EXPECT_EQ(row("later").custom_name, "Release prep");
    EXPECT_EQ(row("later").title, "Release prep");

    set_custom_name(store, "adopted", std::string("Night job"));
    adopt_session(store, "adopted", std::nullopt, std::nullopt, Status::Idle, "", kStart);
    EXPECT_EQ(row("adopted").title, "Night job");
}

// ---------------------------------------------------------------------------
// Adoption.

TEST_F(Reports, AdoptedRowCarriesWhatTheHostFound) {
    // Moves the clock away from the time handed to adoption, so the checks can tell creation
    // (clock) from status and last event (given time).
    clock->set(kStart + 5);
    adopt_session(store, "a", std::string("/w/app"), std::string("/t/a.jsonl"), Status::Working, "  Port the build  ",
                  kStart - 7'000);
    const TrackedSession& r = row("a");
    EXPECT_TRUE(r.inferred);
    EXPECT_EQ(r.raw_status, Status::Working);
    EXPECT_EQ(r.status, Status::Working);
    EXPECT_EQ(r.status_since_ms, kStart - 7'000);
    EXPECT_EQ(r.last_event_ms, kStart - 7'000);
    EXPECT_EQ(r.created_ms, kStart + 5);
    // Adoption does not supply a session start, so this stays zero.
    EXPECT_EQ(r.started_at_ms, 0u);
    EXPECT_EQ(r.cwd, "/w/app");
    EXPECT_EQ(r.transcript_path, "/t/a.jsonl");
    // The prompt is stored as found; only the title made from it is trimmed.
    EXPECT_EQ(r.first_prompt, "  Port the build  ");
    EXPECT_EQ(r.title, "Port the build");

    // A confirming hook event makes it an ordinary row.
    apply(event({hook::Stop{}}, "a", kStart + 10));
    EXPECT_FALSE(row("a").inferred);
}

TEST_F(Reports, AdoptionWithoutTextHasNoTitle) {
    for (const char* text : {"", " \n\t"}) {
        // Adoption leaves an existing row alone, so without clearing the rows the second text
        // would never be tried.
        store.sessions.clear();
        adopt_session(store, "a", std::nullopt, std::nullopt, Status::Idle, text, kStart);
        EXPECT_EQ(row("a").first_prompt, kNoTitle);
        EXPECT_EQ(row("a").title, kNoTitle);
    }
}

TEST_F(Reports, AdoptionLeavesTrackedAndEndedSessionsAlone) {
    TrackedSession& tracked = working("tracked", kStart - 1'000);
    // Folder, status and text all differ from the tracked row, so a value that slipped through
    // would show.
    adopt_session(store, "tracked", std::string("/elsewhere"), std::nullopt, Status::Dead, "Other", kStart);
    EXPECT_FALSE(tracked.inferred);
    EXPECT_FALSE(tracked.cwd);
    EXPECT_EQ(tracked.status, Status::Working);

    // Adoption must find out that this session has ended although `sessions` holds no row for it;
    // a check for an existing row alone would let it back in.
    apply(event({hook::SessionEnd{std::nullopt}}, "ended", kStart - 500));
    adopt_session(store, "ended", std::nullopt, std::nullopt, Status::Working, "Back?", kStart);
    EXPECT_FALSE(store.sessions.contains("ended"));
}

}  // namespace
