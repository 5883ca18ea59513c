/*
 * Checks the read side of the session table: the ordered summaries, the targets for jumping to a
 * session, and small lookups by id. The fixture gives each test a new store on a manual clock
 * standing at kListingNow, so expected ages are exact differences. Rows mostly go straight into
 * store.sessions through put() and are then edited through the reference it returns; the query
 * comes after the edits and has to take them into account. Two tests use adopt_session and
 * apply_event instead, because they check how a row comes by its times or its process id.
 */
#include <gtest/gtest.h>

#include "core/engine.hpp"
#include "core/listing.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

// Large enough that the biggest step back used below, 600'000 ms, cannot wrap the unsigned value.
constexpr std::uint64_t kListingNow = 50'000'000;

// Keeps the order of the list, so a single comparison catches a wrong order as well as a missing
// or extra row.
std::vector<std::string> ids_of(const std::vector<SessionSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.session_id);
    return out;
}

class Listing : public ::testing::Test {
protected:
    // The pointer is saved inside store's initializer, as it is handed over. The member clock has
    // no initializer of its own, and since the store owns the object, the fixture must not delete
    // it.
    Listing() : store(std::unique_ptr<Clock>(clock = new ManualClock(kListingNow))) {}
    ManualClock* clock;  // owned by the store
    SessionStore store;

    // A row put straight into the table, its shown status settled by the rule.
    TrackedSession& put(const std::string& id, Status raw, std::uint64_t last_event = kListingNow - 1'000) {
        // Created 10'000 ms before the clock's time, which is the age a summary shows when no
        // better start is known.
        TrackedSession row = new_tracked_session(id, kListingNow - 10'000);
        row.raw_status = raw;
        row.last_event_ms = last_event;
        // Worked out once, after raw_status is set. A field changed later through the returned
        // reference leaves row.status stale, and several tests depend on that to show that queries
        // settle the status afresh.
        row.status = effective_status(row);
        // An id that is already present has its whole row replaced, so the table-driven tests can
        // put "a" again for each case with nothing left over from the one before.
        return store.sessions.insert_or_assign(id, std::move(row)).first->second;
    }
};

// ---------------------------------------------------------------------------
// Order.

TEST_F(Listing, SummariesComeInRankThenRecencyThenIdOrder) {
    // The newest event of all, yet the row is expected last: rank is compared before recency.
    put("dead", Status::Dead, kListingNow);
    put("idle-late", Status::Idle, 500);
    // The subagent is added after put() settled the status, so the stored status does not know of
    // it. Waiting shares Idle's rank, which places this row among the idle ones.
    put("waiting", Status::Idle, 300).subagents = 1;
    put("idle", Status::Idle, 300);
    put("id", Status::Idle, 300);  // a proper prefix sorts first
    put("working-old", Status::Working, 1);
    put("attention-older", Status::Attention, 0);
    put("working-new", Status::Working, 900);
    TrackedSession& busy = put("busy", Status::Idle, 100);
    busy.busy = true;  // shows Working without a recomputation

    // Attention leads even with time 0. The Working rows follow by time, 900, 100 and 1. In the
    // rank shared by Idle and Waiting, 500 comes first, and the three rows at 300 fall back to
    // their ids: id, idle, waiting.
    const auto list = session_summaries(store);
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"attention-older", "working-new", "busy", "working-old",
                                                      "idle-late", "id", "idle", "waiting", "dead"}));
    // Positions 2 and 7 are "busy" and "waiting", the two rows edited after put(); their summaries
    // must carry the recomputed status, not the stored one.
    EXPECT_EQ(list[2].status, Status::Working);
    EXPECT_EQ(list[7].status, Status::Waiting);
}

TEST_F(Listing, OrderIsTheSameWhateverTheInsertionOrder) {
    // Ids compare by bytes: "A" (0x41) precedes "a" (0x61), and the two-byte letter starting with
    // 0xC3 follows the ASCII ones.
    const std::vector<std::string> ids = {"b", "a", "ab", "A", "\xC3\xA9", "aa"};
    // Equal status and equal time leave the id as the sole tie-breaker.
    for (const auto& id : ids) put(id, Status::Idle, 7);
    const auto first = ids_of(session_summaries(store));
    EXPECT_EQ(first, (std::vector<std::string>{"A", "a", "aa", "ab", "b", "\xC3\xA9"}));
    // Emptied first, so that the second round really inserts in reverse instead of overwriting
    // rows already in place.
    store.sessions.clear();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) put(*it, Status::Idle, 7);
    EXPECT_EQ(ids_of(session_summaries(store)), first);
}

// Fixes the relations and not the numbers behind them. Waiting and Idle have to tie, or recency
// would no longer order their rows as one group.
TEST_F(Listing, StatusRanks) {
    EXPECT_GT(status_rank(Status::Attention), status_rank(Status::Working));
    EXPECT_GT(status_rank(Status::Working), status_rank(Status::Waiting));
    EXPECT_EQ(status_rank(Status::Waiting), status_rank(Status::Idle));
    EXPECT_GT(status_rank(Status::Idle), status_rank(Status::Dead));
}

// ---------------------------------------------------------------------------
// Summary fields.

TEST_F(Listing, SummaryCopiesTheRowAndComputesItsAges) {
    // Working outranks Idle, so this row is list[0] and "b" is list[1] below.
    TrackedSession& r = put("a", Status::Working);
    r.cwd = "/home/dev/tallyhand";
    r.title = "Ship it";
    r.branch = "main";
    r.last_prompt = "ship it";
    r.claude_pid = 99;
    r.status_since_ms = kListingNow - 4'000;
    r.work_started_ms = kListingNow - 4'000;
    r.last_work_ms = 1'234;
    r.subagents = 3;
    put("b", Status::Idle).claude_pid = 0;

    const auto list = session_summaries(store);
    const SessionSummary& s = list[0];
    EXPECT_EQ(s.session_id, "a");
    EXPECT_EQ(s.project, "tallyhand");
    EXPECT_EQ(s.title, "Ship it");
    EXPECT_EQ(s.cwd, "/home/dev/tallyhand");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.last_prompt, "ship it");
    EXPECT_EQ(s.claude_pid, 99u);
    EXPECT_EQ(s.status, Status::Working);
    EXPECT_EQ(s.status_age_ms, 4'000u);
    EXPECT_EQ(s.age_ms, 10'000u);  // from creation
    EXPECT_EQ(s.work_started_ms, kListingNow - 4'000);
    EXPECT_EQ(s.last_work_ms, 1'234u);
    EXPECT_EQ(s.subagents, 3u);
    EXPECT_FALSE(s.inferred);

    // With no folder the cwd is an empty string, while the project becomes a placeholder.
    EXPECT_EQ(list[1].cwd, "");
    EXPECT_EQ(list[1].project, kUnknownProject);
    // A stored process id of zero is reported as no process, not as process 0.
    EXPECT_FALSE(list[1].claude_pid);
}

// The start is the registry's time if there is one, else started_at_ms if it is not zero, else the
// creation time. It replaces the creation time even when later: a start 3'000 ms ago gives age
// 3'000, not 10'000. A status time before that start moves it back, as 30'000 does over 3'000.
// Times ahead of the clock give 0 instead of wrapping.
TEST_F(Listing, AgeStartsAtTheBestKnownStartOrAnEarlierStatusTime) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> registry_started;
        std::uint64_t started_at;
        std::uint64_t status_since;
        std::uint64_t age;
        std::uint64_t status_age;
    } cases[] = {
        {"created only", std::nullopt, 0, kListingNow - 1'000, 10'000, 1'000},
        {"session start", std::nullopt, kListingNow - 3'000, kListingNow - 1'000, 3'000, 1'000},
        {"registry start wins", kListingNow - 20'000, kListingNow - 3'000, kListingNow - 1'000, 20'000, 1'000},
        {"status time earlier than any start", std::nullopt, kListingNow - 3'000, kListingNow - 30'000, 30'000, 30'000},
        {"times in the future", kListingNow + 5'000, 0, kListingNow + 5'000, 0, 0},
    };
    for (const Case& c : cases) {
        TrackedSession& r = put("a", Status::Idle);
        r.registry_started_ms = c.registry_started;
        r.started_at_ms = c.started_at;
        r.status_since_ms = c.status_since;
        const SessionSummary s = session_summaries(store).at(0);
        EXPECT_EQ(s.age_ms, c.age) << c.name;
        EXPECT_EQ(s.status_age_ms, c.status_age) << c.name;
    }
}

TEST_F(Listing, AdoptedRowIsAgedFromItsEarlierActivity) {
    // The call happens at kListingNow, but both ages count from the activity time passed last,
    // 600'000 ms earlier.
    adopt_session(store, "a", std::nullopt, std::nullopt, Status::Idle, "Old work", kListingNow - 600'000);
    const SessionSummary s = session_summaries(store).at(0);
    EXPECT_TRUE(s.inferred);
    EXPECT_EQ(s.age_ms, 600'000u);
    EXPECT_EQ(s.status_age_ms, 600'000u);
    EXPECT_EQ(s.title, "Old work");
}

// ---------------------------------------------------------------------------
// Jump targets.

TEST_F(Listing, JumpTargetOffersDistinctTrimmedTitlesBestFirst) {
    // Candidates are taken in the order registry name, AI title, title. Each is trimmed before
    // blanks and repeats are dropped, so " Same\t" and "Same" give one entry.
    struct Case {
        const char* name;
        std::optional<std::string> registry_name;
        // When false, the registry name is left out altogether, even if nothing else equals it.
        bool user;
        std::optional<std::string> ai_title;
        std::string title;
        std::vector<std::string> titles;
    } cases[] = {
        {"all three", "Mine", true, "AI", "Prompt", {"Mine", "AI", "Prompt"}},
        {"user name equals title", " Same\t", true, std::nullopt, "Same", {"Same"}},
        {"blank AI title", std::nullopt, false, "  ", "Prompt", {"Prompt"}},
        {"name not from the user", "Claude's", false, "AI", "Prompt", {"AI", "Prompt"}},
        {"AI title equals title", std::nullopt, false, "Prompt ", "Prompt", {"Prompt"}},
    };
    for (const Case& c : cases) {
        TrackedSession& r = put("a", Status::Idle);
        r.registry_name = c.registry_name;
        r.name_user_sourced = c.user;
        r.ai_title = c.ai_title;
        r.title = c.title;
        const auto t = jump_target(store, "a");
        // Has to be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->titles, c.titles) << c.name;
    }
    EXPECT_FALSE(jump_target(store, "nobody"));
}

TEST_F(Listing, JumpTargetCarriesFolderProcessAndDeadness) {
    TrackedSession& dead = put("dead", Status::Dead);
    dead.cwd = "/w/x";
    dead.claude_pid = 12;
    auto t = jump_target(store, "dead");
    // "(no title)" is what a new row holds as its title, and it is still offered as a target's
    // title.
    EXPECT_EQ(*t, (JumpTarget{{"(no title)"}, std::string("/w/x"), 12u, true}));

    dead.pending_human = 1;  // a pending prompt shows Attention over Dead
    EXPECT_FALSE(jump_target(store, "dead")->dead);
}

TEST_F(Listing, ClosedJumpTargetUsesTheFirstVisibleEntry) {
    auto entry = [](std::string id, std::string title, bool forgotten) {
        ClosedSession e;
        e.id = std::move(id);
        e.title = std::move(title);
        // Reads e.title because the parameter has been moved from by now. A folder built from the
        // title shows which entry was picked.
        e.cwd = "/w/" + e.title;
        e.forgotten = forgotten;
        return e;
    };
    const std::vector<ClosedSession> closed = {entry("a", "hidden", true), entry("b", "other", false),
                                               entry("a", " first ", false), entry("a", "second", false)};
    // The forgotten entry is skipped and the next one with the same id wins over "second". Unlike
    // in jump_target, the title keeps its outer blanks.
    EXPECT_EQ(closed_jump_target(closed, "a"),
              (JumpTarget{{" first "}, std::string("/w/ first "), std::nullopt, true}));
    EXPECT_FALSE(closed_jump_target({entry("c", "gone", true)}, "c"));
    EXPECT_FALSE(closed_jump_target(closed, "z"));
}

TEST_F(Listing, LiveJumpTargetsSkipDeadRowsAndRowsWithoutAProcess) {
    put("live", Status::Working).claude_pid = 1;
    put("dead", Status::Dead).claude_pid = 2;
    // Dead by its raw status, but the pending prompt set below makes it show Attention, so it
    // stays among the targets.
    TrackedSession& asking = put("dead-but-asking", Status::Dead);
    asking.claude_pid = 3;
    asking.pending_human = 1;
    put("no-pid", Status::Idle);
    put("pid-zero", Status::Idle).claude_pid = 0;

    auto targets = live_jump_targets(store);
    // Sorted here so that the test does not depend on the order in which the targets are returned.
    std::sort(targets.begin(), targets.end(),
              [](const LiveJumpTarget& a, const LiveJumpTarget& b) { return a.session_id < b.session_id; });
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], (LiveJumpTarget{"dead-but-asking", {"(no title)"}, 3}));
    EXPECT_EQ(targets[1], (LiveJumpTarget{"live", {"(no title)"}, 1}));
}

TEST_F(Listing, SessionStartWithProcessIdZeroKnowsNoProcess) {
    HookEvent e;
    e.kind = HookKind{hook::SessionStart{std::nullopt, std::nullopt}};
    e.session_id = "a";
    e.received_at = kListingNow;
    // Zero means that the process is unknown. The first event makes a row without an id, 31 then
    // fills it in, and the last zero must not erase it.
    e.claude_pid = 0;
    apply_event(store, e);
    EXPECT_FALSE(store.sessions.at("a").claude_pid);

    e.claude_pid = 31;
    apply_event(store, e);
    e.claude_pid = 0;  // a later start without a usable id keeps the known one
    apply_event(store, e);
    EXPECT_EQ(store.sessions.at("a").claude_pid, 31u);
}

// ---------------------------------------------------------------------------
// Queries.

TEST_F(Listing, SmallQueriesReturnCopiesOfTheTable) {
    put("a", Status::Idle).transcript_path = "/t/a.jsonl";
    put("b", Status::Idle).claude_pid = 8;
    put("c", Status::Dead).claude_pid = 0;

    EXPECT_TRUE(contains_session(store, "a"));
    EXPECT_FALSE(contains_session(store, "z"));
    EXPECT_EQ(session_ids(store), (std::set<std::string>{"a", "b", "c"}));
    // Only "b" is listed: "a" has no process id and the zero of "c" counts as none.
    EXPECT_EQ(session_pids(store), (std::vector<std::pair<std::string, std::vector<std::uint32_t>>>{{"b", {8}}}));
    EXPECT_EQ(transcript_path_of(store, "a"), "/t/a.jsonl");
    // A row without a path and an unknown id both answer with nothing; transcript_paths, by
    // contrast, keeps rows without a path.
    EXPECT_FALSE(transcript_path_of(store, "b"));
    EXPECT_FALSE(transcript_path_of(store, "z"));
    EXPECT_EQ(transcript_paths(store), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                           {"a", "/t/a.jsonl"}, {"b", std::nullopt}, {"c", std::nullopt}}));
}

// The placeholder text itself counts as untitled. The pending prompt is set after put(), so the
// row's stored status is still Dead when a titled row has to pass.
TEST_F(Listing, RealTitleNeedsATitleAndALiveOrAskingSession) {
    struct Case {
        const char* name;
        Status raw;
        std::uint32_t pending;
        const char* title;
        bool real;
    } cases[] = {
        {"live titled", Status::Idle, 0, "Refactor", true},
        {"live untitled", Status::Working, 0, "(no title)", false},
        {"dead titled", Status::Dead, 0, "Refactor", false},
        {"dead titled with a pending prompt", Status::Dead, 1, "Refactor", true},
        {"dead untitled with a pending prompt", Status::Dead, 1, "(no title)", false},
    };
    for (const Case& c : cases) {
        TrackedSession& r = put("a", c.raw);
        r.pending_human = c.pending;
        r.title = c.title;
        EXPECT_EQ(has_real_title(r), c.real) << c.name;
    }
}

}  // namespace
