/*
 * Drives the session table with hand-made hook events and checks the rows, toasts, log lines,
 * tombstones and closed list that result. Small builders make the events, and the Table fixture
 * passes them to apply_event together with a store whose clock the test sets by hand, so times are
 * exact. One event's effects feed the next: an end files the row and leaves a tombstone, which
 * decides whether a later event may create the row again. Tests that loop over cases reuse one id,
 * so the store's state has to be cleared between cases. The title tests add a disk, since a row
 * without a prompt can take its title from its transcript, and the last section covers the
 * ordering, limits and saving of the closed list.
 */
#include <gtest/gtest.h>

#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "core/engine.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::core;
namespace fs = std::filesystem;

namespace {

// 24 * 60 * 60 * 1000 milliseconds, the unit of the times in this test. It must equal the lifetime
// of a tombstone, since the boundary cases below use exactly kDay and kDay + 1.
constexpr std::uint64_t kDay = 86'400'000;

// An empty time is passed on as empty, which makes apply_event stamp the event with the store's
// clock.
HookEvent event(HookKind kind, const std::string& id, std::optional<std::uint64_t> t) {
    HookEvent e;
    e.kind = std::move(kind);
    e.session_id = id;
    e.received_at = t;
    return e;
}
// The title is the second field of SessionStart; the first stays empty in the start events built
// here.
HookEvent start(const std::string& id, std::optional<std::uint64_t> t, std::optional<std::string> title = {}) {
    return event({hook::SessionStart{std::nullopt, std::move(title)}}, id, t);
}
HookEvent prompt(const std::string& id, std::optional<std::uint64_t> t, std::optional<std::string> text) {
    return event({hook::UserPromptSubmit{std::move(text)}}, id, t);
}
// The parameters are type then message, while the struct takes message then type. Both are
// optional strings, so a swap in either place would still compile.
HookEvent notification(const std::string& id, std::optional<std::uint64_t> t, std::optional<std::string> type,
                       std::optional<std::string> message = {}) {
    return event({hook::Notification{std::move(message), std::move(type)}}, id, t);
}
HookEvent stop(const std::string& id, std::optional<std::uint64_t> t) { return event({hook::Stop{}}, id, t); }
HookEvent sub_start(const std::string& id, std::uint64_t t) { return event({hook::SubagentStart{}}, id, t); }
HookEvent sub_stop(const std::string& id, std::uint64_t t) { return event({hook::SubagentStop{}}, id, t); }
HookEvent end(const std::string& id, std::uint64_t t, std::optional<std::string> reason = {}) {
    return event({hook::SessionEnd{std::move(reason)}}, id, t);
}

// gtest builds a new fixture for each TEST_F, so a test begins with an empty store at time
// 1,000,000. Within one test nothing is reset, which is why the loops clear the maps they depend
// on.
class Table : public ::testing::Test {
protected:
    // The clock pointer is assigned while the argument for store is being built, and the
    // unique_ptr then takes ownership. Keep clock declared before store, because its lifetime has
    // to have begun by then. Later set and advance calls reach the same object the store reads.
    Table() : store(std::unique_ptr<Clock>(clock = new ManualClock(1'000'000))) {}
    ManualClock* clock;  // owned by the store
    SessionStore store;

    // This overload gets neither a disk nor a transcript look; the transcript tests further down
    // pass one as a third argument.
    std::vector<Toast> apply(const HookEvent& e) { return apply_event(store, e); }
    // at() throws for an unknown id, so a row that was not created fails the test instead of
    // appearing as an empty one. The reference dies with the row, so fetch it again after an event
    // that may end the session.
    TrackedSession& row(const std::string& id) { return store.sessions.at(id); }
    // A row with a real title, so that it is filed when it ends.
    void titled(const std::string& id, std::uint64_t t) { apply(prompt(id, t, "Refactor " + id)); }
};

// A forgotten entry is built without a last prompt, because a forgotten entry must not hold one;
// PruneLimits checks that rule on its results.
ClosedSession closed(const std::string& id, std::uint64_t at, bool forgotten = false) {
    ClosedSession c;
    c.id = id;
    c.title = "t " + id;
    c.project = "p";
    c.closed_at_ms = at;
    if (!forgotten) c.last_prompt = "lp";
    c.forgotten = forgotten;
    return c;
}

// A trailing "-" marks a forgotten entry, so a single comparison checks membership, order and the
// forgotten flags together.
std::vector<std::string> ids_of(const std::vector<ClosedSession>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id + (c.forgotten ? "-" : ""));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows, status rule, tombstones, clock

TEST(SessionRow, NewRowDefaults) {
    TrackedSession r = new_tracked_session("abc", 42);
    EXPECT_EQ(r.session_id, "abc");
    EXPECT_EQ(r.title, "(no title)");
    EXPECT_EQ(r.raw_status, Status::Idle);
    EXPECT_EQ(r.status, Status::Idle);
    // The time given at creation fills the status, last event and created times. started_at_ms
    // stays 0 because only a SessionStart can tell when the session began.
    EXPECT_EQ(r.status_since_ms, 42u);
    EXPECT_EQ(r.last_event_ms, 42u);
    EXPECT_EQ(r.created_ms, 42u);
    EXPECT_EQ(r.started_at_ms, 0u);
    EXPECT_FALSE(r.cwd || r.custom_name || r.claude_pid || r.branch);
    EXPECT_TRUE(r.toast_times.empty());
}

TEST(SessionRow, EffectiveStatusRule) {
    struct Case {
        Status raw;
        bool busy;
        std::uint32_t subagents;
        std::uint32_t pending;
        Status shown;
    };
    // The cases fix the precedence. A pending human prompt gives Attention even on a dead row;
    // after that Dead wins over busy and subagents; an idle row with 2 subagents shows Waiting,
    // but Working if it is also busy. With neither pending, busy nor subagents set, the raw status
    // shows through.
    const Case cases[] = {
        {Status::Idle, false, 2, 0, Status::Waiting},   {Status::Idle, true, 2, 0, Status::Working},
        {Status::Idle, false, 0, 0, Status::Idle},      {Status::Working, false, 0, 1, Status::Attention},
        {Status::Dead, false, 0, 1, Status::Attention}, {Status::Dead, true, 3, 0, Status::Dead},
        {Status::Working, true, 3, 0, Status::Working}, {Status::Attention, false, 0, 0, Status::Attention},
    };
    for (const auto& c : cases) {
        TrackedSession r = new_tracked_session("s", 0);
        r.raw_status = c.raw;
        r.busy = c.busy;
        r.subagents = c.subagents;
        r.pending_human = c.pending;
        EXPECT_EQ(effective_status(r), c.shown)
            << status_word(c.raw) << " busy=" << c.busy << " sub=" << c.subagents << " pending=" << c.pending;
    }
    EXPECT_EQ(status_word(Status::Waiting), "waiting");
    // Pins the numeric value, so a status inserted before Dead is noticed here.
    EXPECT_EQ(static_cast<int>(Status::Dead), 4);
}

TEST_F(Table, TombstonesLiveExactlyOneDay) {
    struct Case {
        std::uint64_t age;
        bool kept;
    };
    // Both sides of the limit: now is 864,000,000, so a stamp of 777,600,000 is exactly one day
    // old and stays, while 777,599,999 is a millisecond past it and goes.
    for (const Case& c : {Case{kDay, true}, Case{kDay + 1, false}}) {
        store.tombstones.clear();
        clock->set(10 * kDay);
        add_tombstone(store, "old", 10 * kDay - c.age);
        // Adding a tombstone also prunes the expired ones, so by the time this call returns "old"
        // has been judged against the store's clock. No separate cleanup call is needed.
        add_tombstone(store, "new", 10 * kDay);
        EXPECT_EQ(store.tombstones.contains("old"), c.kept) << c.age;
        EXPECT_EQ(store.tombstones.at("new"), 10 * kDay);
    }
    // A clock behind a stored time reads that tombstone's age as 0.
    store.tombstones = {{"future", 50 * kDay}};
    // The clock now stands 49 days before the stored stamp. A plain unsigned subtraction would
    // wrap to a huge age and drop the entry, so the age has to be floored at 0.
    clock->set(kDay);
    add_tombstone(store, "x", kDay);
    EXPECT_TRUE(store.tombstones.contains("future"));
}

TEST(SystemTime, FileTimeConversion) {
    struct Case {
        std::uint64_t filetime;
        std::uint64_t ms;
    };
    // A FILETIME counts 100 ns ticks from 1601, and 116,444,736,000,000,000 of them lead up to
    // 1970. Earlier values give 0 instead of wrapping. In the fourth case 10,000,000 ticks are
    // 1,000 ms and 59,999 ticks are 5.9999 ms, which is cut, not rounded, to 5.
    const Case cases[] = {
        {0, 0},
        {116'444'735'999'999'999ULL, 0},  // just before 1970
        {116'444'736'000'000'000ULL, 0},
        {116'444'736'000'000'000ULL + 10'000'000ULL + 59'999ULL, 1'005},  // 5.9999 ms cut to 5
        {133'490'000'000'000'000ULL, 1'704'526'400'000ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_ms_from_filetime(c.filetime), c.ms) << c.filetime;
    // A rough check of the unit: a clock read in seconds would be about a thousand times too small
    // to pass.
    EXPECT_GT(system_now_ms(), 1'700'000'000'000u);
}

// ---------------------------------------------------------------------------
// Applying hook events

TEST_F(Table, SessionStartRecordsStartAndProcess) {
    // The spaces around the title are there to show that it is trimmed before it becomes the row's
    // title.
    HookEvent e = start("s", 5'000, " Hook title ");
    e.claude_pid = 77;
    e.cwd = "/w/proj";
    e.transcript_path = "/nowhere.jsonl";
    EXPECT_TRUE(apply(e).empty());
    const auto& r = row("s");
    EXPECT_EQ(r.started_at_ms, 5'000u);
    // The creation time comes from the event, not from the store's clock, which stands at
    // 1,000,000 here.
    EXPECT_EQ(r.created_ms, 5'000u);
    EXPECT_EQ(r.claude_pid, 77u);
    EXPECT_EQ(r.title, "Hook title");
    EXPECT_EQ(r.cwd, "/w/proj");
    EXPECT_EQ(r.status, Status::Idle);
}

TEST_F(Table, StaleSessionEndIsIgnored) {
    apply(start("s", 1'000));
    // The message expected below is logged at a low level, so the capture has to let Debug
    // through. It must exist before the event is applied.
    test::LogCapture logs(log::Filter(log::Level::Debug));
    // An end one millisecond older than the start belongs to an earlier run of the same id. Acting
    // on it would remove a live row and leave a tombstone that blocks its later events, so the
    // row, ended_ids and tombstones must all stay untouched.
    apply(end("s", 999));
    EXPECT_TRUE(store.sessions.contains("s"));
    EXPECT_TRUE(store.ended_ids.empty());
    EXPECT_TRUE(store.tombstones.empty());
    EXPECT_TRUE(
        logs.contains({"ignoring stale reordered SessionEnd (older than this row's SessionStart) session_id=s "
                       "end_ts=999 started_at_ms=1000"}));
    // Equal times count as in order, so only a strictly older end is ignored.
    apply(end("s", 1'000));
    EXPECT_FALSE(store.sessions.contains("s"));
}

TEST_F(Table, SessionEndFilesDropsNameAndTombstones) {
    struct Case {
        const char* name;
        bool has_row;
        std::optional<std::string> reason;
        bool filed;
    };
    // Filing needs a row, but the rest of the work does not: the stored name goes, the id is
    // reported as ended and the tombstone is set even when the session was never in the table.
    const Case cases[] = {
        {"ordinary end", true, "prompt_input_exit", true},
        {"a cleared conversation is closed at once", true, "clear", true},
        {"no row", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        store.sessions.clear();
        store.closed.clear();
        store.ended_ids.clear();
        // Without this the tombstone of the previous case, stamped 3,000, would block the prompt
        // at 2,000 that creates the next row.
        store.tombstones.clear();
        store.custom_names = {{"s", "Name"}};
        // Cleared after the name is put in, so that a true value later can only come from the end
        // removing it.
        store.names_dirty = false;
        if (c.has_row) titled("s", 2'000);
        apply(end("s", 3'000, c.reason));
        EXPECT_FALSE(store.sessions.contains("s")) << c.name;
        EXPECT_EQ(store.closed.size(), c.filed ? 1u : 0u) << c.name;
        EXPECT_FALSE(store.custom_names.contains("s")) << c.name;
        EXPECT_TRUE(store.names_dirty) << c.name;
        EXPECT_EQ(store.ended_ids, std::vector<std::string>{"s"}) << c.name;
        EXPECT_EQ(store.tombstones.at("s"), 3'000u) << c.name;
    }
    // The filed entry carries the row's name as user-given.
    store.closed.clear();
    // The name has to be stored before the first event, because a row picks it up when it is
    // created. The end then removes the stored name, so the filed entry must have taken it from
    // the row.
    store.custom_names = {{"n", "Mine"}};
    titled("n", 4'000);
    apply(end("n", 5'000));
    ASSERT_EQ(store.closed.size(), 1u);
    EXPECT_EQ(store.closed[0].title, "Mine");
    EXPECT_TRUE(store.closed[0].user_named);
    EXPECT_EQ(store.closed[0].last_prompt, "Refactor n");
    EXPECT_TRUE(store.closed_dirty);
}

// A /clear ends the id while its Claude Code goes on under another: the id
// is marked as such for as long as its tombstone stands, and a resume of it
// makes it a conversation of its own again.
TEST_F(Table, ClearMarksTheEndedIdUntilItIsResumed) {
    titled("a", 1'000);
    titled("b", 1'000);
    apply(end("a", 2'000, "clear"));
    apply(end("b", 2'000, "prompt_input_exit"));
    EXPECT_EQ(store.cleared, std::set<std::string>{"a"});
    // 3,000 is later than the tombstone's 2,000, so this start is accepted, and it takes away the
    // mark along with the tombstone.
    apply(start("a", 3'000));
    EXPECT_TRUE(store.cleared.empty());
    apply(end("a", 4'000, "clear"));
    apply(end("a", 4'500, "other"));  // a later ordinary end of the same id
    EXPECT_TRUE(store.cleared.empty());
    // There is no row for "c"; the mark depends on the reason of the end, not on a session being
    // known.
    apply(end("c", 5'000, "clear"));
    // The clock moves from 1,000,000 to 87,410,000, which makes the tombstones at 4,500 and 5,000
    // more than a day old. They are pruned when the next end adds its own.
    clock->advance(kDay + 10'000);
    apply(end("d", clock->now_ms(), "clear"));  // the old tombstones age out, and the marks with them
    EXPECT_EQ(store.cleared, std::set<std::string>{"d"});
}

TEST_F(Table, TombstoneBlocksUntilALaterStart) {
    titled("s", 1'000);
    apply(end("s", 2'000));
    test::LogCapture logs(log::Filter(log::Level::Debug));
    struct Case {
        HookEvent e;
        bool creates;
    };
    // A prompt or a stop never lifts a tombstone, however late it comes: the first case is far
    // past the end at 2,000. A start lifts it only when strictly later, so one at exactly 2,000 is
    // still refused.
    const Case cases[] = {
        {prompt("s", 9'000'000, "again"), false},
        {stop("s", 2'500), false},
        {start("s", 2'000), false},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(apply(c.e).empty());
        EXPECT_FALSE(store.sessions.contains("s")) << c.e.kind.name();
    }
    EXPECT_TRUE(
        logs.contains({"ignoring event for ended session (R-2.5 tombstone) session_id=s event=UserPromptSubmit"}));
    // One millisecond after the end is enough. The old row's prompt and title do not return with
    // it.
    apply(start("s", 2'001));
    ASSERT_TRUE(store.sessions.contains("s"));
    EXPECT_FALSE(store.tombstones.contains("s"));
    EXPECT_EQ(row("s").title, "(no title)");  // a fresh row
    EXPECT_EQ(row("s").created_ms, 2'001u);
}

TEST_F(Table, LastPromptSkipsTagsAndCommands) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> kept;
    };
    // Leading blanks are skipped when looking for a tag, but text that is kept is stored with its
    // blanks, as the second case shows. Blank, empty and absent text leave the field unset.
    const Case cases[] = {
        {"  <command-name>/clear</command-name>", std::nullopt},
        {"  fix the bug", "  fix the bug"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        store.sessions.clear();
        apply(prompt("s", 1'000, c.text));
        EXPECT_EQ(row("s").last_prompt, c.kept) << c.text.value_or("(none)");
        // The status does not depend on the text: a prompt that is not kept still means that work
        // has begun.
        EXPECT_EQ(row("s").status, Status::Working);
    }
}

TEST_F(Table, AttentionToastThrottle) {
    struct Case {
        std::uint64_t gap;
        std::size_t toasts;
    };
    // Two attention toasts of one session must be at least 10 seconds apart. The second notice
    // comes at 109,999 in the first case and is silent, and at 110,000 in the other, where it
    // toasts.
    for (const Case& c : {Case{9'999, 1}, Case{10'000, 2}}) {
        store.sessions.clear();
        std::size_t n = apply(notification("s", 100'000, "permission_prompt", "Allow Bash?")).size();
        // A toast is due only when the row enters Attention. Without this prompt the second notice
        // would be silent for that reason, and the throttle would not be tested.
        apply(prompt("s", 100'001, "go on"));  // leaves Attention in between
        n += apply(notification("s", 100'000 + c.gap, "elicitation_dialog")).size();
        EXPECT_EQ(n, c.toasts) << c.gap;
        // The throttle holds back the toast, not the status: the row shows Attention in both
        // cases.
        EXPECT_EQ(row("s").status, Status::Attention);
    }
    // The first toast's content.
    store.sessions.clear();
    HookEvent e = notification("t", 7'000, "permission_prompt", "Allow Bash?");
    // The project is the last component of the working directory. Backslashes and a trailing
    // separator are handled, so this path gives "shop".
    e.cwd = "C:\\code\\shop\\";
    auto toasts = apply(e);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], (Toast{"t", "shop", "Allow Bash?", 7'000, kToastAttention}));
    EXPECT_EQ(row("t").subagents, 0u);
    EXPECT_TRUE(row("t").notification_attention);
    EXPECT_EQ(row("t").attention_since_ms, 7'000u);
    // Without a message the body is the fallback sentence.
    store.sessions.clear();
    // An empty message is treated like a missing one. This event has no working directory either,
    // so the project also falls back to its placeholder.
    toasts = apply(notification("u", 8'000, "permission_prompt", ""));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].body, "Needs your attention.");
    EXPECT_EQ(toasts[0].project, "(unknown)");
}

TEST_F(Table, NoAttentionToastWhenAlreadyInAttention) {
    apply(prompt("s", 1'000, "work"));
    row("s").pending_human = 1;
    // Set by hand because changing pending_human does not recompute the stored status. The row
    // must already show Attention before the notification arrives.
    row("s").status = Status::Attention;
    row("s").status_since_ms = 1'500;
    EXPECT_TRUE(apply(notification("s", 2'000, "permission_prompt")).empty());
    // The shown status did not change, so the time since it began is kept. The raw status still
    // moves from Working to Attention, which matters once pending_human drops back to 0.
    EXPECT_EQ(row("s").status_since_ms, 1'500u);
    EXPECT_EQ(row("s").raw_status, Status::Attention);
}

TEST_F(Table, StopToasts) {
    struct Case {
        const char* name;
        std::optional<std::string> prompt_text;  // none: the row stays Idle before the Stop
        std::uint32_t pending;
        std::optional<std::string> body;  // none: no toast
        Status shown;
    };
    // A toast needs the Stop to take the row from work to Idle. A row that was already idle gives
    // none, and neither does one with a pending prompt, which shows Attention afterwards. The body
    // is the row's title, or empty when the only prompt was markup.
    const Case cases[] = {
        {"working row", "Write docs", 0, "Write docs", Status::Idle},
        {"untitled row", "<tag>only markup</tag>", 0, "", Status::Idle},
        {"already idle", std::nullopt, 0, std::nullopt, Status::Idle},
        {"prompt pending", "Write docs", 1, std::nullopt, Status::Attention},
    };
    for (const auto& c : cases) {
        store.sessions.clear();
        apply(start("s", 1'000));
        if (c.prompt_text) apply(prompt("s", 2'000, c.prompt_text));
        // Written after the prompt was applied, so the Stop is the event that first takes it into
        // account.
        row("s").pending_human = c.pending;
        auto toasts = apply(stop("s", 5'000));
        ASSERT_EQ(toasts.size(), c.body ? 1u : 0u) << c.name;
        if (c.body) {
            EXPECT_EQ(toasts[0].body, *c.body) << c.name;
            EXPECT_EQ(toasts[0].kind, kToastIdle);
        }
        EXPECT_EQ(row("s").status, c.shown) << c.name;
    }
    // The work stretch is measured from the prompt.
    EXPECT_EQ(row("s").work_started_ms, 2'000u);
    // The row is the one left by the last case: its prompt came at 2,000 and its Stop at 5,000, so
    // the stretch is 3,000 ms. It is recorded even though that Stop gave no toast.
    EXPECT_EQ(row("s").last_work_ms, 3'000u);
    // A new prompt starts a new stretch, and the length of the previous one is dropped.
    apply(prompt("s", 6'000, "more"));
    EXPECT_FALSE(row("s").last_work_ms);
}

// Hook files can come in out of order (each is renamed into the spool on
// its own): an event received before one already applied is history and
// does not move the status; what it tells of the session still counts.
TEST_F(Table, LateEventsLeaveTheStatusToTheLaterOnes) {
    struct Case {
        const char* name;
        // In the order they are delivered; the times inside the events give the order in which
        // they happened.
        std::vector<HookEvent> arrivals;
        Status shown;
        std::size_t toasts;
        const char* title;
    };
    // In the first case the Stop at 3,000 finds an idle row, so it gives no toast, and the prompt
    // of 2,000 then supplies the title without setting Working. In the second the one toast is
    // from the Stop; the permission notice of 3,000 adds none. An older prompt may fill an empty
    // title but must not replace a newer one.
    const Case cases[] = {
        {"a prompt that comes in after its Stop",
         {start("s", 1'000), stop("s", 3'000), prompt("s", 2'000, "Fix the build")},
         Status::Idle,
         0,
         "Fix the build"},
        {"a permission notice that comes in after the Stop",
         {start("s", 1'000), prompt("s", 2'000, "Deploy"), stop("s", 4'000),
          notification("s", 3'000, "permission_prompt", "Allow Bash?")},
         Status::Idle,
         1,
         "Deploy"},
        {"an older prompt after a newer one keeps the newer title",
         {start("s", 1'000), prompt("s", 3'000, "Second"), prompt("s", 2'000, "First")},
         Status::Working,
         0,
         "Second"},
        {"in order, the same events",
         {start("s", 1'000), prompt("s", 2'000, "Fix the build"), stop("s", 3'000)},
         Status::Idle,
         1,
         "Fix the build"},
        {"a late start does not end a turn",
         {prompt("s", 2'000, "Fix the build"), start("s", 1'000)},
         Status::Working,
         0,
         "Fix the build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.sessions.clear();
        std::size_t toasts = 0;
        for (const auto& e : c.arrivals) toasts += apply(e).size();
        EXPECT_EQ(row("s").status, c.shown);
        // The raw status has to be unmoved as well; otherwise a late event would surface at the
        // next recomputation.
        EXPECT_EQ(row("s").raw_status, c.shown);
        EXPECT_EQ(toasts, c.toasts);
        EXPECT_EQ(row("s").title, c.title);
    }
}

TEST_F(Table, SubagentCountsSaturate) {
    apply(start("s", 1'000));
    // A stop without a matching start leaves the count at 0. Going below would wrap the unsigned
    // counter and leave the row waiting on billions of subagents.
    apply(sub_stop("s", 1'100));
    EXPECT_EQ(row("s").subagents, 0u);
    apply(sub_start("s", 1'200));
    apply(sub_start("s", 1'300));
    EXPECT_EQ(row("s").subagents, 2u);
    EXPECT_EQ(effective_status(row("s")), Status::Waiting);
    EXPECT_EQ(row("s").status, Status::Idle);  // no recomputation for subagent events
    // The largest 32-bit value. One more start must leave it there, since wrapping to 0 would read
    // as no subagents at all.
    row("s").subagents = 4'294'967'295u;
    apply(sub_start("s", 1'400));
    EXPECT_EQ(row("s").subagents, 4'294'967'295u);
    // A Stop recomputes and shows Waiting while subagents run.
    apply(stop("s", 1'500));
    EXPECT_EQ(row("s").status, Status::Waiting);
    EXPECT_EQ(row("s").status_since_ms, 1'500u);
}

TEST_F(Table, UntimedEventUsesStoreClockAndIgnoredNotificationsStillTouch) {
    clock->set(123'456);
    // With no time of its own, the event takes 123,456 from the store's clock for both the last
    // event and the status change.
    apply(prompt("s", std::nullopt, "hello"));
    EXPECT_EQ(row("s").last_event_ms, 123'456u);
    EXPECT_EQ(row("s").status_since_ms, 123'456u);

    test::LogCapture logs(log::Filter(log::Level::Debug));
    for (const char* type : {"idle_prompt", "auth_success"}) {
        HookEvent e = notification("s", 200'000, std::string(type));
        e.cwd = "/new/cwd";
        e.transcript_path = "/new/t.jsonl";
        // The name is written straight to the row, so the title can only follow if the event
        // refreshes it. Notifications that leave the status alone still update the paths, the last
        // event time and the title.
        row("s").custom_name = std::string("Renamed ") + type;
        EXPECT_TRUE(apply(e).empty());
        EXPECT_EQ(row("s").cwd, "/new/cwd");
        EXPECT_EQ(row("s").transcript_path, "/new/t.jsonl");
        EXPECT_EQ(row("s").last_event_ms, 200'000u);
        EXPECT_EQ(row("s").title, std::string("Renamed ") + type);
        EXPECT_EQ(row("s").status, Status::Working);
    }
    EXPECT_TRUE(logs.contains({"idle_prompt: no status change, no toast (R-2.3, §47) session_id=s"}));
    EXPECT_TRUE(logs.contains({"notification ignored for status (R-2.1) session_id=s notification_type=auth_success"}));
    // An event kind the table does not know is logged and otherwise tolerated, so new hook kinds
    // do not break it.
    apply(event({hook::Other{"PreCompact"}}, "s", 300'000));
    EXPECT_TRUE(logs.contains({"unknown hook event ignored (R-4.5) session_id=s event=PreCompact"}));
}

TEST_F(Table, HookEventsConfirmAdoptedRows) {
    struct Case {
        const char* name;
        HookEvent e;
        bool confirms;
    };
    // Events that speak for the session's own state confirm an inferred row. An idle notice, a
    // subagent start and an unknown event do not, although they still move last_event_ms.
    const Case cases[] = {
        {"SessionStart", start("s", 9'000), true},
        {"UserPromptSubmit", prompt("s", 9'000, "x"), true},
        {"Stop", stop("s", 9'000), true},
        {"permission notification", notification("s", 9'000, "permission_prompt"), true},
        {"idle notification", notification("s", 9'000, "idle_prompt"), false},
        {"SubagentStart", sub_start("s", 9'000), false},
        {"other event", event({hook::Other{"PreToolUse"}}, "s", 9'000), false},
    };
    for (const auto& c : cases) {
        store.sessions.clear();
        TrackedSession r = new_tracked_session("s", 1'000);
        r.inferred = true;
        r.raw_status = r.status = Status::Working;
        r.busy = true;
        store.sessions.emplace("s", r);
        apply(c.e);
        EXPECT_EQ(row("s").inferred, !c.confirms) << c.name;
        EXPECT_EQ(row("s").last_event_ms, 9'000u) << c.name;
        // Confirming restarts the status time even when the shown status stays the same: the
        // prompt leaves the row Working, yet the time goes from 1,000 to 9,000. The time on an
        // inferred row was only a guess until then.
        EXPECT_EQ(row("s").status_since_ms, c.confirms ? 9'000u : 1'000u) << c.name;
    }
}

TEST_F(Table, DeadRowsComeBackToLife) {
    // Each of these kinds shows that the session is running after all, so any one of them has to
    // revive the row.
    for (const auto& e : {start("s", 5'000), prompt("s", 5'000, "hi"), stop("s", 5'000),
                          notification("s", 5'000, "permission_prompt")}) {
        store.sessions.clear();
        TrackedSession r = new_tracked_session("s", 1'000);
        r.raw_status = r.status = Status::Dead;
        r.dead_since_ms = 1'000;
        r.watch_armed = true;
        store.sessions.emplace("s", r);
        apply(e);
        EXPECT_NE(row("s").status, Status::Dead) << e.kind.name();
        // Both the time of death and watch_armed must be cleared along with the status, or the
        // live row would keep traces of its former process.
        EXPECT_FALSE(row("s").dead_since_ms) << e.kind.name();
        EXPECT_FALSE(row("s").watch_armed) << e.kind.name();
    }
}

TEST_F(Table, NewRowTakesStoredCustomName) {
    store.custom_names["s"] = "Billing fix";
    // The prompt would give a title too, but the name stored for the id is copied into the new row
    // and ranks higher.
    apply(prompt("s", 1'000, "something else"));
    EXPECT_EQ(row("s").custom_name, "Billing fix");
    EXPECT_EQ(row("s").title, "Billing fix");
}

TEST(TitleRefresh, CandidateOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*setup)(TrackedSession&);
        const char* title;
    };
    // Neighbouring candidates are set in pairs, so each case proves one step of the order: custom
    // name, user-sourced registry name, AI title, other registry name, hook title, last prompt,
    // first prompt. Who chose the registry name decides whether it ranks above or below the AI
    // title.
    const Case cases[] = {
        {"custom name first",
         [](TrackedSession& r) {
             r.custom_name = "Custom";
             r.ai_title = "AI";
         },
         "Custom"},
        {"user registry name over AI title",
         [](TrackedSession& r) {
             r.registry_name = "Reg";
             r.name_user_sourced = true;
             r.ai_title = "AI";
         },
         "Reg"},
        {"AI title over other registry name",
         [](TrackedSession& r) {
             r.registry_name = "Reg";
             r.ai_title = "AI";
         },
         "AI"},
        {"registry name over hook title",
         [](TrackedSession& r) {
             r.registry_name = "Reg";
             r.hook_title = "Hook";
         },
         "Reg"},
        {"hook title over last prompt",
         [](TrackedSession& r) {
             r.hook_title = "Hook";
             r.last_prompt = "Prompt";
         },
         "Hook"},
        {"markup-only candidate is skipped",
         [](TrackedSession& r) {
             // A candidate that is empty once its markup is removed does not end the search; the
             // next one is tried.
             r.custom_name = "<x>y</x>";
             r.last_prompt = "Prompt";
         },
         "Prompt"},
        {"first prompt only without hook title and last prompt",
         [](TrackedSession& r) {
             r.first_prompt = "First";
             // A blank last prompt counts as none, so the first prompt may step in.
             r.last_prompt = "  ";
         },
         "First"},
        {"first prompt ignored when a prompt exists",
         [](TrackedSession& r) {
             r.first_prompt = "First";
             // A last prompt of nothing but markup yields no title, yet it still counts as a
             // prompt and keeps the first prompt out. This differs from the blank one in the case
             // before.
             r.last_prompt = "<only-tag/>";
         },
         "(no title)"},
        {"cleaned", [](TrackedSession& r) { r.hook_title = " a\n\n b\u202E "; }, "a b"},
        {"nothing", [](TrackedSession&) {}, "(no title)"},
    };
    for (const auto& c : cases) {
        TrackedSession r = new_tracked_session("s", 0);
        // A leftover title shows that the refresh overwrites it in each case, even when no
        // candidate remains and the placeholder has to come back.
        r.title = "stale";
        c.setup(r);
        refresh_title(r);
        EXPECT_EQ(r.title, c.title) << c.name;
    }
}

// A row without a prompt of its own takes its title from its transcript's
// latest prompt once; a transcript found without one is read again only once
// it changed.
TEST(TitleRefresh, TakesTheTranscriptsPromptAndSkipsAnUnchangedPromptlessOne) {
    ManualClock clock(1'000'000);
    // The in-memory disk counts how often files are opened, which lets the test tell a skipped
    // read from a repeated one with the same result.
    test::MemoryDisk disk(&clock);
    const std::string with = "/p/with.jsonl", without = "/p/without.jsonl";
    disk.add_file(with,
                  R"({"type":"user","message":{"role":"user","content":"Plan the release"}})"
                  "\n",
                  1'000);
    disk.add_file(without,
                  R"({"type":"assistant","message":{"role":"assistant","content":"ok"}})"
                  "\n",
                  1'000);
    SessionStore store(std::make_unique<ManualClock>(1'000'000));
    // Takes the event by value and hands the copy back, so the builders can be used inline with a
    // transcript path added.
    auto at = [](HookEvent e, const std::string& path) {
        e.transcript_path = path;
        return e;
    };

    apply_event(store, at(start("a", 1'000), with), disk);
    EXPECT_EQ(store.sessions.at("a").title, "Plan the release");
    // The count is taken before the file is removed. A second look would either show up in the
    // count or lose the title.
    const auto opens = disk.open_count();
    (void)disk.remove(with);
    apply_event(store, at(stop("a", 2'000), with), disk);
    EXPECT_EQ(store.sessions.at("a").title, "Plan the release");  // kept; not looked for again
    EXPECT_EQ(disk.open_count(), opens);

    apply_event(store, at(start("b", 1'000), without), disk);
    EXPECT_EQ(store.sessions.at("b").title, "(no title)");
    const auto after_first = disk.open_count();
    // Neither a subagent start nor a stop brings a prompt, so the row still wants a title. What
    // stops the read is the remembered state of the file, which has not changed since.
    apply_event(store, at(sub_start("b", 2'000), without), disk);
    apply_event(store, at(stop("b", 3'000), without), disk);
    EXPECT_EQ(disk.open_count(), after_first) << "an unchanged transcript without a prompt was read again";

    disk.append(without,
                R"({"type":"user","message":{"role":"user","content":"Ship it"}})"
                "\n",
                4'000);
    // The append changed the transcript, so it is read again. A notification of a type that does
    // not ask for attention is enough to bring that about.
    apply_event(store, at(notification("b", 4'000, "other"), without), disk);
    EXPECT_EQ(store.sessions.at("b").title, "Ship it");
}

// What was read outside the table's lock is dropped when the row moved on
// meanwhile: a prompt came from the hook, or the row names another transcript.
TEST(TitleRefresh, AReadTheRowNoLongerWantsIsDropped) {
    ManualClock clock(1'000'000);
    test::MemoryDisk disk(&clock);
    disk.add_file("/p/old.jsonl", R"({"type":"user","message":{"role":"user","content":"Old prompt"}})"
                                  "\n");
    SessionStore store(std::make_unique<ManualClock>(1'000'000));
    HookEvent first = start("a", 1'000);
    first.transcript_path = "/p/old.jsonl";
    // The work is split so that the slow part needs no lock: ask the store what it wants, read the
    // file without the store, then hand the result to apply_event. The first question works before
    // the session has a row.
    auto want = transcript_wanted(store, first);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->path, "/p/old.jsonl");
    auto look = look_for_latest_prompt(disk, want->path, want->promptless);
    ASSERT_TRUE(look);
    HookEvent moved = first;
    moved.transcript_path = "/p/new.jsonl";
    // The look was made on old.jsonl while the event names new.jsonl, so its prompt belongs to
    // another transcript and is not used.
    apply_event(store, moved, look);
    EXPECT_EQ(store.sessions.at("a").title, "(no title)");
    EXPECT_FALSE(store.sessions.at("a").first_prompt);

    // The same look is offered again with an event that brings a prompt. The typed text wins, and
    // first_prompt stays empty so that no older text is left behind as a candidate.
    apply_event(store, prompt("a", 2'000, "Typed now"), look);
    EXPECT_FALSE(store.sessions.at("a").first_prompt);
    EXPECT_EQ(store.sessions.at("a").title, "Typed now");
    EXPECT_FALSE(transcript_wanted(store, stop("a", 3'000))) << "a row with a prompt reads no transcript";
}

// A row's title follows the latest prompt while the hook reports them; after
// a restart, a session found in its transcript (or reported again without a
// prompt, as a resume is) takes the same title, not its first prompt.
TEST(TitleRefresh, TheLatestPromptTitlesARowBeforeAndAfterARestart) {
    test::TempDir t;
    const fs::path transcript = t / "0a1b.jsonl";
    // The last entry has the user type but holds a tool result, not typed text. The search for the
    // latest prompt has to pass over it and settle on "Ship it".
    test::write_file(transcript, R"({"type":"user","message":{"role":"user","content":"Plan the release"}})"
                                 "\n"
                                 R"({"type":"assistant","message":{"role":"assistant","content":"ok"}})"
                                 "\n"
                                 R"({"type":"user","message":{"role":"user","content":"Ship it"}})"
                                 "\n"
                                 R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
                                 "\n");
    auto with_path = [&](HookEvent e) {
        e.transcript_path = transcript.string();
        return e;
    };

    SessionStore before(std::make_unique<ManualClock>(1'000'000));
    const disk::RealDisk disk;
    apply_event(before, with_path(start("0a1b", 1'000)), disk);
    apply_event(before, with_path(prompt("0a1b", 2'000, "Plan the release")), disk);
    apply_event(before, with_path(prompt("0a1b", 3'000, "Ship it")), disk);
    ASSERT_EQ(before.sessions.at("0a1b").title, "Ship it");

    // A new store stands for the restarted program: it knows nothing of the earlier events, so the
    // title can only come from the file.
    SessionStore found(std::make_unique<ManualClock>(2'000'000));
    adopt_session(found, "0a1b", std::nullopt, transcript.string(), Status::Idle,
                  pick_title(latest_prompt_from_transcript(disk, transcript)), 1'500'000);
    EXPECT_EQ(found.sessions.at("0a1b").title, "Ship it");

    SessionStore resumed(std::make_unique<ManualClock>(2'000'000));
    // The start and the stop carry no prompt. The title is found through the transcript path they
    // bring.
    apply_event(resumed, with_path(start("0a1b", 1'999'000)), disk);
    apply_event(resumed, with_path(stop("0a1b", 1'999'500)), disk);
    EXPECT_EQ(resumed.sessions.at("0a1b").title, "Ship it");
}

// ---------------------------------------------------------------------------
// Recently closed list

TEST_F(Table, ClosedEntriesFromEndingSessions) {
    titled("s", 1'000);
    apply(end("s", 2'000));
    titled("u", 2'500);
    // Puts the placeholder back by hand after the prompt gave the row a title. A row without a
    // title is not filed, as its entry would tell the user nothing.
    store.sessions.at("u").title = "(no title)";
    apply(end("u", 2'600));  // never filed
    EXPECT_EQ(ids_of(store.closed), std::vector<std::string>{"s"});

    // Same id and time again: filed once. Forgotten, then a later end: replaced and visible.
    store.tombstones.clear();
    // Clearing the tombstones first lets a prompt recreate the row without a start. The end below
    // then has the same id and time as the entry already filed.
    titled("s", 1'500);
    apply(end("s", 2'000));
    EXPECT_EQ(store.closed.size(), 1u);
    // The argument is optional: an id forgets that one entry, and an empty value, used in a later
    // test, forgets the whole list.
    forget_closed_session(store, std::string("s"));
    EXPECT_TRUE(store.closed[0].forgotten);
    // Forgetting keeps the entry but drops what the user typed.
    EXPECT_FALSE(store.closed[0].last_prompt);
    store.tombstones.clear();
    titled("s", 2'500);
    apply(end("s", 3'000));
    // The later end replaces the forgotten entry instead of adding a second one, so an id appears
    // once in the list.
    ASSERT_EQ(store.closed.size(), 1u);
    EXPECT_FALSE(store.closed[0].forgotten);
    EXPECT_EQ(store.closed[0].closed_at_ms, 3'000u);
}

TEST(ClosedList, PruneLimits) {
    struct Case {
        const char* name;
        std::vector<ClosedSession> list;
        std::uint64_t max_count, max_age, now;
        std::vector<std::string> after;  // "-" marks forgotten
        bool changed;
    };
    const std::uint64_t week = 604'800'000;
    // Exceeding a limit marks an entry as forgotten and leaves it in place. With a limit of 3,
    // "a", "b" and "c" use it up, "x" does not count because it was forgotten already, and "d" and
    // "e" are marked. For age, "a" is exactly one week old and stays, while "b" is one millisecond
    // older. A limit of 0 means no limit.
    const Case cases[] = {
        {"count limit",
         {closed("a", 50), closed("x", 45, true), closed("b", 40), closed("c", 30), closed("d", 20), closed("e", 10)},
         3,
         0,
         60,
         {"a", "x-", "b", "c", "d-", "e-"},
         true},
        {"age exactly at the limit stays",
         {closed("a", 1'000 + 1), closed("b", 1'000)},
         0,
         week,
         1'000 + week + 1,
         {"a", "b-"},
         true},
        {"future entry has age 0", {closed("a", 5'000)}, 0, 1, 1'000, {"a"}, false},
        {"no limits", {closed("a", 0)}, 0, 0, 10 * week, {"a"}, false},
    };
    // Copied on purpose, since pruning edits the list in place and the cases are const.
    for (auto c : cases) {
        EXPECT_EQ(prune_closed_sessions(c.list, c.max_count, c.max_age, c.now), c.changed) << c.name;
        EXPECT_EQ(ids_of(c.list), c.after) << c.name;
        for (const auto& e : c.list) EXPECT_TRUE(!e.forgotten || !e.last_prompt) << c.name;
    }
}

TEST(ClosedList, KeepsTwoHundredForgotten) {
    std::vector<ClosedSession> list;
    list.push_back(closed("visible-new", 10'000));
    // 201 forgotten entries run from "f0" at 5,000 down to "f200" at 4,800, newest first, one more
    // than may be kept.
    for (int i = 0; i < 201; ++i) list.push_back(closed("f" + std::to_string(i), 5'000 - i, true));
    list.push_back(closed("visible-old", 1));
    EXPECT_TRUE(prune_closed_sessions(list, 0, 0, 20'000));
    // 203 entries went in and only "f200", the oldest forgotten one, is removed. "visible-old" is
    // older still but stays, because this cap counts forgotten entries alone.
    ASSERT_EQ(list.size(), 202u);
    EXPECT_EQ(list.front().id, "visible-new");
    EXPECT_EQ(list[200].id, "f199");
    EXPECT_EQ(list.back().id, "visible-old");
    // A second pass finds nothing to do and says so; a false report of change would cause a
    // needless save.
    EXPECT_FALSE(prune_closed_sessions(list, 0, 0, 20'000));
}

TEST_F(Table, InsertOrderForgetAndVisibility) {
    clock->set(10'000);
    insert_closed_session(store, closed("a", 100));
    insert_closed_session(store, closed("b", 300));
    insert_closed_session(store, closed("c", 200));
    insert_closed_session(store, closed("d", 200));  // equal time: the later insertion first
    insert_closed_session(store, closed("a", 400));  // replaces the old "a"
    // The times are 400, 300, 200 and 200. The entry for "a" at 100 is gone, so replacing works by
    // id and the new entry is placed by its own time.
    EXPECT_EQ(ids_of(store.closed), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_TRUE(store.closed_dirty);

    store.closed_dirty = false;
    // An unknown id changes nothing, so it must not mark the list for saving.
    forget_closed_session(store, std::string("nobody"));
    EXPECT_FALSE(store.closed_dirty);

    // A live row hides the closed entry with its id but does not remove it; the entry is still
    // counted further down.
    store.sessions.emplace("b", new_tracked_session("b", 0));  // resumed
    EXPECT_EQ(ids_of(visible_closed_sessions(store)), (std::vector<std::string>{"a", "d", "c"}));

    forget_closed_session(store, std::nullopt);
    EXPECT_TRUE(store.closed_dirty);
    EXPECT_TRUE(visible_closed_sessions(store).empty());
    // Forgetting everything hides the four entries without deleting them.
    EXPECT_EQ(store.closed.size(), 4u);

    // Inserting honours the store's limits at once.
    store.closed.clear();
    store.closed_max_count = 1;
    // With room for one visible entry, "x" stays visible only until the newer "y" arrives and is
    // then marked as forgotten.
    insert_closed_session(store, closed("x", 1));
    insert_closed_session(store, closed("y", 2));
    EXPECT_EQ(ids_of(store.closed), (std::vector<std::string>{"y", "x-"}));
}

// An entry rebuilt from Claude Code's files after a restart knows no program;
// the one it replaces may, and a resume needs it when no claude is on the
// search path.
TEST_F(Table, AnEntryThatKnowsNoProgramKeepsTheOneItReplacesKnew) {
    struct Case {
        const char* what;
        std::optional<std::string> before, after, kept;
        bool before_forgotten;
    };
    // The new entry's own program wins if it has one; otherwise the old one is carried over.
    // Having been forgotten does not matter, because forgetting hides an entry without making its
    // program wrong.
    const Case cases[] = {
        {"the new entry knows none", "/opt/claude/2.1.346", std::nullopt, "/opt/claude/2.1.346", false},
        {"the new entry knows its own", "/opt/claude/2.1.346", "/usr/bin/claude", "/usr/bin/claude", false},
        {"the old entry was forgotten", "/opt/claude/2.1.346", std::nullopt, "/opt/claude/2.1.346", true},
        {"neither knows one", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.closed.clear();
        ClosedSession before = closed("s", 100, c.before_forgotten);
        before.program = c.before;
        insert_closed_session(store, before);
        // A neighbour without a program, placed in time between the two entries for "s". It shows
        // that the program is carried over by id and does not spill into other entries.
        insert_closed_session(store, closed("other", 150));
        ClosedSession after = closed("s", 200);
        after.program = c.after;
        insert_closed_session(store, after);
        ASSERT_EQ(ids_of(store.closed), (std::vector<std::string>{"s", "other"}));
        EXPECT_EQ(store.closed[0].closed_at_ms, 200u);
        EXPECT_EQ(store.closed[0].program, c.kept);
        EXPECT_FALSE(store.closed[1].program);
    }
}

// What the closed list's file keeps: the list, and each dead row that waits
// out its delay filed as its retirement will file it, with its program.
TEST_F(Table, TheSavedListFilesTheDeadRowsAwaitingRetirement) {
    clock->set(10'000);
    auto add = [&](const std::string& id, const std::string& title, Status raw, std::optional<std::uint64_t> dead_since,
                   std::uint32_t pending = 0) {
        TrackedSession r = new_tracked_session(id, 0);
        r.title = title;
        r.raw_status = r.status = raw;
        r.dead_since_ms = dead_since;
        r.pending_human = pending;
        // A program that differs by id lets the checks below tell which row an entry was built
        // from.
        r.program = "/opt/claude/" + id;
        store.sessions.emplace(id, r);
    };
    // Of these rows only a dead one with a title and no pending prompt is filed. "asking" still
    // shows Attention because of its pending prompt, and "idle" is alive. The last two have closed
    // entries already, one newer than the death and one older.
    add("dead", "Died", Status::Dead, 5'000);
    add("untitled", std::string(kNoTitle), Status::Dead, 5'000);
    add("asking", "Still asks", Status::Dead, 5'000, 1);
    add("idle", "Alive", Status::Idle, std::nullopt);
    add("closed-later", "Died", Status::Dead, 2'000);
    add("closed-earlier", "Died again", Status::Dead, 7'000);
    store.closed = {closed("closed-later", 3'000), closed("closed-earlier", 1'000)};
    store.closed[1].program = "/opt/claude/before";
    // A full copy, so that the comparison at the end can show that building the list to save left
    // the store's own list alone.
    const auto in_store = store.closed;

    const auto saved = closed_list_to_save(store);
    // Newest first by time of death or closing: 7,000, 5,000, 3,000. For "closed-later" the
    // existing entry at 3,000 beats the death at 2,000, while for "closed-earlier" the death at
    // 7,000 replaces the entry at 1,000.
    ASSERT_EQ(ids_of(saved), (std::vector<std::string>{"closed-earlier", "dead", "closed-later"}));
    EXPECT_EQ(saved[0].closed_at_ms, 7'000u);
    EXPECT_EQ(saved[0].title, "Died again");
    // The row knows its own program, so the one in the replaced entry is not carried over.
    EXPECT_EQ(saved[0].program, "/opt/claude/closed-earlier");
    // The closing time is the moment the row died, not the clock's 10,000 at the time of saving.
    EXPECT_EQ(saved[1].closed_at_ms, 5'000u);
    EXPECT_EQ(saved[1].program, "/opt/claude/dead");
    EXPECT_EQ(saved[2], in_store[0]);
    // The run's own list and rows are as they were: the dead still show as dead.
    EXPECT_EQ(store.closed, in_store);
    EXPECT_EQ(store.sessions.size(), 6u);
}

TEST(ClosedList, FromRowAndSorting) {
    struct Case {
        std::optional<std::string> custom;
        std::optional<std::string> registry;
        bool user_sourced;
        bool user_named;
    };
    // A custom name counts as user-given, and so does a registry name that came from the user. The
    // last case shows that the user-sourced flag means nothing without a registry name.
    const Case cases[] = {{"Mine", std::nullopt, false, true},
                          {std::nullopt, "Reg", true, true},
                          {std::nullopt, "Reg", false, false},
                          {std::nullopt, std::nullopt, true, false}};
    for (const auto& c : cases) {
        TrackedSession r = new_tracked_session("s", 0);
        r.custom_name = c.custom;
        r.registry_name = c.registry;
        r.name_user_sourced = c.user_sourced;
        r.cwd = "/home/dev/api/";
        r.title = "T";
        r.last_prompt = "lp";
        ClosedSession e = closed_session_from_row(r, 99);
        EXPECT_EQ(e.user_named, c.user_named);
        EXPECT_EQ(e.project, "api");
        EXPECT_EQ(e.closed_at_ms, 99u);
        EXPECT_EQ(e.last_prompt, "lp");
        // These fields are not derived from the row as set up here, so they have to start out
        // unset.
        EXPECT_FALSE(e.forgotten || e.restart || e.window_closed || e.desktop || e.group || e.cache_expires_ms);
    }
    std::vector<ClosedSession> list = {closed("a", 1), closed("b", 3), closed("c", 1), closed("d", 2)};
    sort_closed_newest_first(list);
    // "a" and "c" share the time 1 and keep the order they had, so the sort has to be stable.
    // Inserting one entry at a time differs: there, the later of two equal times goes first.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"b", "d", "a", "c"}));
}
