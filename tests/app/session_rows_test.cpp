/*
 * Exercises the functions that turn tracked sessions into display rows and keep pins and counts in
 * step with them. Rows are made by hand, passed to one function and changed in place, then
 * compared field by field or by the order of their ids. Several functions also read tables the
 * caller owns, and some write back to them: the last status per session, the visit marks and the
 * process ids live in maps that a test passes again on its next call. Steps inside such a test
 * therefore depend on their order, since each call builds on what the previous one left. Time is
 * passed in as plain milliseconds, so exact limits can be tested without waiting.
 */
#include <gtest/gtest.h>

#include "app/state/session_rows.hpp"
#include "core/usage.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using core::Status;

namespace {

// Fields not set here keep their defaults, so a test sets only the extra values its case depends
// on.
SessionRow row(std::string id, Status status, bool unseen = false) {
    SessionRow r;
    r.id = std::move(id);
    r.status = status;
    r.unseen = unseen;
    return r;
}

std::vector<std::string> ids(const std::vector<SessionRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

}  // namespace

TEST(SessionRows, ThreeOrders) {
    // "status": every status gathers at its first row; unseen idle rows first.
    std::vector<SessionRow> rows{row("A", Status::Idle), row("B", Status::Waiting), row("C", Status::Idle, true)};
    // The idle group is anchored at A, so C moves ahead of B to join it, then passes A because it
    // is unseen: A, B, C becomes C, A, B.
    order_rows(rows, RowSort::Status);
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"C", "A", "B"}));

    // "done": attention, running, idle by finish (latest first), dead last.
    std::vector<SessionRow> done{row("work", Status::Working), row("att", Status::Attention),
                                 row("i1000", Status::Idle), row("i1005", Status::Idle), row("dead", Status::Dead)};
    // Indexes refer to the input order, so the times must be set before sorting moves the rows.
    // The finishes are 300,000 ms apart, and the later one, i1005, must come first although it was
    // listed second.
    done[2].finished_at_ms = 36'000'000;
    done[3].finished_at_ms = 36'300'000;
    order_rows(done, RowSort::Done);
    EXPECT_EQ(ids(done), (std::vector<std::string>{"att", "work", "i1005", "i1000", "dead"}));

    // "seen": the row in front first, then latest visit; unvisited keep their order.
    std::vector<SessionRow> seen{row("n1", Status::Idle), row("v5", Status::Idle), row("here", Status::Idle),
                                 row("n2", Status::Idle), row("v9", Status::Idle)};
    // The row in front gets the oldest visit, 1, so its first place can only come from the `here`
    // flag. Behind it 9 precedes 5, and the two rows without a visit go last.
    seen[1].visited_at_ms = 5;
    seen[2].here = true;
    seen[2].visited_at_ms = 1;
    seen[4].visited_at_ms = 9;
    order_rows(seen, RowSort::Seen);
    EXPECT_EQ(ids(seen), (std::vector<std::string>{"here", "v9", "v5", "n1", "n2"}));
}

TEST(SessionRows, ContextPercentFromUsageAndStatusLine) {
    core::SessionUsage usage;
    usage.main.has_usage = true;
    // The three `last_` figures add up to the context: 150,000 + 20,000 + 30,000 = 200,000, shown
    // as 20 percent, which corresponds to a window of 1,000,000. The totals feed only the spend
    // texts, with sidechains kept apart from the main figure.
    usage.main.last_input_tokens = 150'000;
    usage.main.last_cache_read_tokens = 20'000;
    usage.main.last_cache_creation_tokens = 30'000;
    usage.main.total_tokens = 1'500;
    usage.main.approximate = true;
    usage.sidechains["/s"].total_tokens = 2'000;
    SessionRow base = row("s", Status::Working);
    fill_usage(base, usage);
    EXPECT_EQ(base.ctx_tokens, 200'000u);
    EXPECT_EQ(base.ctx_percent, 20u);
    EXPECT_EQ(base.spend, "1.5k");
    EXPECT_TRUE(base.spend_approx);
    EXPECT_EQ(base.subagent_spend, "2k");

    struct Case {
        std::optional<double> used;
        std::optional<std::uint64_t> tokens, size;
        std::optional<std::uint32_t> percent;
    };
    // A reported percentage is rounded and held within 0 to 100. One computed from tokens and size
    // is cut down instead, so 1,000 of 200,000 (0.5 percent) gives 0, and it may pass 100: 1,000
    // of 800 gives 125. 100,000,000 tokens over a size of 1 would be 10,000,000,000 percent, more
    // than 32 bits hold.
    const Case cases[] = {
        {37.5, std::nullopt, std::nullopt, 38u},  // rounds half away from zero
        {250.0, std::nullopt, std::nullopt, 100u},
        {-3.0, std::nullopt, std::nullopt, 0u},
        {std::nullopt, 1'000, 200'000, 0u},
        {std::nullopt, 1'000, 800, 125u},
        {std::nullopt, 5, 0, 500u},                    // a size of 0 counts as 1
        {std::nullopt, 100'000'000, 1, std::nullopt},  // does not fit: absent
        {std::nullopt, 1'000, std::nullopt, 20u},      // usage value kept
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy holding 200,000 tokens and 20 percent; the last case
        // relies on that 20 still being there.
        std::vector<SessionRow> rows{base};
        std::vector<std::pair<std::string, RowStatusLine>> lines{
            {"s", RowStatusLine{.context_window_size = c.size, .context_tokens = c.tokens, .used_percentage = c.used}}};
        fill_status_lines(rows, CacheTables{&lines, nullptr, nullptr});
        EXPECT_EQ(rows[0].ctx_percent, c.percent) << c.used.value_or(-1) << " " << c.tokens.value_or(0);
        if (c.tokens) {
            EXPECT_EQ(rows[0].ctx_tokens, c.tokens);
        }
    }
}

TEST(SessionRows, CacheExpiryEstimate) {
    const std::uint64_t t = 1'000'000;
    // The maps and the row are reused through the whole test. Every fill works the expiry out
    // anew, so it can fall from one hour after the call to five minutes after it, or vanish.
    std::map<std::string, std::uint64_t> calls{{"s", t}}, memory;
    std::vector<std::pair<std::string, RowStatusLine>> none;
    std::vector<SessionRow> rows{row("s", Status::Idle)};
    fill_status_lines(rows, CacheTables{&none, &memory, &calls});
    EXPECT_EQ(rows[0].cache_expires_ms, t + 3'600'000);

    // Another session's capture names a TTL: it becomes everyone's default.
    std::vector<std::pair<std::string, RowStatusLine>> other{
        {"o", RowStatusLine{.cache_ttl = "5m", .cache_ttl_ms = 300'000}}};
    fill_status_lines(rows, CacheTables{&other, &memory, &calls});
    EXPECT_EQ(rows[0].cache_expires_ms, t + 300'000);

    // A remembered expiry later than the estimate wins; without a call it stands alone.
    memory["s"] = t + 400'000;
    fill_status_lines(rows, CacheTables{&other, &memory, &calls});
    EXPECT_EQ(rows[0].cache_expires_ms, t + 400'000);
    calls.clear();
    fill_status_lines(rows, CacheTables{&other, &memory, &calls});
    EXPECT_EQ(rows[0].cache_expires_ms, t + 400'000);

    // A warm capture without expiry shows none, even with a remembered one.
    std::vector<std::pair<std::string, RowStatusLine>> warm{{"s", RowStatusLine{.cache_warm = true}}};
    fill_status_lines(rows, CacheTables{&warm, &memory, &calls});
    EXPECT_FALSE(rows[0].cache_expires_ms);
}

// With the status line off, how long the cache lives is what the
// transcript's last cache write says; a capture's own TTL still comes first.
TEST(SessionRows, TheTranscriptsCacheLifetimeWithoutACapture) {
    const std::uint64_t t = 1'000'000;
    struct Case {
        const char* what;
        std::optional<std::uint64_t> written;  // the transcript's lifetime
        std::optional<RowStatusLine> capture;  // of this session
        std::uint64_t expires;
        std::optional<std::string> ttl;
    };
    // Without a capture, the label is derived from the transcript's lifetime, 300,000 becoming
    // "5m". A capture that names no TTL still lets that lifetime set the expiry, but the row then
    // has no label.
    const Case cases[] = {
        {"5-minute writes", 300'000, std::nullopt, t + 300'000, "5m"},
        {"1-hour writes", 3'600'000, std::nullopt, t + 3'600'000, "1h"},
        {"the transcript does not say", std::nullopt, std::nullopt, t + 3'600'000, std::nullopt},
        {"a capture without a TTL", 300'000, RowStatusLine{.cost_usd = 1.0}, t + 300'000, std::nullopt},
        {"a capture's TTL first", 300'000, RowStatusLine{.cache_ttl = "1h", .cache_ttl_ms = 3'600'000}, t + 3'600'000,
         "1h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::uint64_t> calls{{"s", t}}, memory, ttls;
        // A lifetime that is not known is a missing entry, not a zero; the expiry then falls back
        // to one hour.
        if (c.written) ttls["s"] = *c.written;
        std::vector<std::pair<std::string, RowStatusLine>> lines;
        if (c.capture) lines.emplace_back("s", *c.capture);
        std::vector<SessionRow> rows{row("s", Status::Idle)};
        fill_status_lines(rows, CacheTables{&lines, &memory, &calls, &ttls});
        EXPECT_EQ(rows[0].cache_expires_ms, c.expires);
        EXPECT_EQ(rows[0].cache_ttl, c.ttl);
    }
}

TEST(SessionRows, UnseenTransitions) {
    struct Case {
        const char* name;
        Status before, after;
        bool here_on_it;
        std::optional<std::uint64_t> mark_age;
        bool unseen;
    };
    // The limit for typing is exclusive: a mark 299,999 ms old still counts as having seen the
    // finish, one of exactly 300,000 ms no longer does.
    const Case cases[] = {
        {"finish while elsewhere", Status::Working, Status::Idle, false, std::nullopt, true},
        {"finish while in front", Status::Working, Status::Idle, true, std::nullopt, false},
        {"waiting to idle", Status::Waiting, Status::Idle, false, std::nullopt, true},
        {"typed into 299,999 ms ago", Status::Working, Status::Idle, false, 299'999, false},
        {"typed into 300,000 ms ago", Status::Working, Status::Idle, false, 300'000, true},
        {"first seen idle", Status::Idle, Status::Idle, false, std::nullopt, false},
    };
    const std::uint64_t now = 10'000'000;
    for (const auto& c : cases) {
        RowMarks marks;
        marks.focused = c.here_on_it ? "s" : "other";
        marks.here = true;
        std::map<std::string, Status> last;
        std::vector<SessionRow> rows{row("s", c.before)};
        // This earlier pass records the old status in `last`, which is what makes the next pass a
        // transition. When both statuses are equal it is skipped, so the row is idle at first
        // sight and does not become unseen.
        if (c.before != c.after) apply_marks(marks, last, rows, now - 1);
        if (c.mark_age) marks.marks["s"] = now - *c.mark_age;
        rows[0].status = c.after;
        // `since_ms` is an age, not a point in time: the finish is expected at 10,000,000 - 1,000
        // = 9,999,000.
        rows[0].since_ms = 1'000;
        apply_marks(marks, last, rows, now);
        EXPECT_EQ(rows[0].unseen, c.unseen) << c.name;
        EXPECT_EQ(rows[0].finished_at_ms, now - 1'000) << c.name;
    }

    // Unseen survives attention, ends when work starts again, and leaves with the row.
    RowMarks marks;
    std::map<std::string, Status> last;
    std::vector<SessionRow> rows{row("s", Status::Working)};
    apply_marks(marks, last, rows, 1);
    rows[0].status = Status::Idle;
    apply_marks(marks, last, rows, 2);
    rows[0].status = Status::Attention;
    // Attention clears the finish time but not the unseen flag, so the two must not be tied
    // together.
    apply_marks(marks, last, rows, 3);
    EXPECT_TRUE(rows[0].unseen);
    EXPECT_FALSE(rows[0].finished_at_ms);
    rows[0].status = Status::Working;
    apply_marks(marks, last, rows, 4);
    EXPECT_FALSE(rows[0].unseen);
    rows.clear();
    // A pass without rows empties `last`, so ended sessions do not pile up there.
    apply_marks(marks, last, rows, 5);
    EXPECT_TRUE(last.empty());
}

TEST(SessionRows, FocusedRowAndVisits) {
    RowMarks marks;
    marks.focused = "a";
    marks.here = true;
    marks.visited = {{"a", 3}, {"b", 7}, {"gone", 1}};
    std::map<std::string, Status> last;
    std::vector<SessionRow> rows{row("a", Status::Working), row("b", Status::Working)};
    // The row in front has its visit moved from 3 to the time of this call, while b keeps 7. The
    // entry without a row is erased from the caller's own marks.
    apply_marks(marks, last, rows, 100);
    EXPECT_TRUE(rows[0].focused && rows[0].here);
    EXPECT_EQ(rows[0].visited_at_ms, 100u);
    EXPECT_FALSE(rows[1].focused || rows[1].here);
    EXPECT_EQ(rows[1].visited_at_ms, 7u);
    EXPECT_FALSE(marks.visited.count("gone"));
}

TEST(SessionRows, PinFollowsTheSameProcessForSixtySeconds) {
    // Both sides of the limit: a gap of exactly 60,000 ms still moves the pin, one more does not.
    for (std::uint64_t later : {60'000u, 60'001u}) {
        const std::uint64_t n0 = 5'000'000;
        std::vector<Pinned> list{Pinned{"A", "api", "Old", "/a", 9, true}};
        std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> pids;
        SessionRow a = row("A", Status::Working);
        a.pid = 4'242;
        a.title = "A title";
        // Returns true because the stored title changed. It also remembers the process id with the
        // time n0, which the second call needs to recognise the process.
        EXPECT_TRUE(sync_pinned_with_rows(list, pids, {a}, n0));
        EXPECT_EQ(list[0].title, "A title");

        SessionRow b = row("B", Status::Working);
        b.pid = 4'242;
        b.title = "B title";
        b.cwd = "/b";
        b.project = "web";
        // Only B is in the rows now, and the shared process id is its one link to the pin. A move
        // takes over id, title and folder, but "api" stays although the row's project is "web".
        const bool changed = sync_pinned_with_rows(list, pids, {b}, n0 + later);
        if (later == 60'000) {
            EXPECT_TRUE(changed);
            EXPECT_EQ(list[0], (Pinned{"B", "api", "B title", "/b", 9, true}));
            EXPECT_EQ(pids.at("B"), (std::pair<std::uint32_t, std::uint64_t>{4'242, n0 + later}));
        } else {
            EXPECT_FALSE(changed);
            EXPECT_EQ(list[0].id, "A");
            // Past the limit the remembered process is dropped as well, and B gets no entry
            // because it is not pinned.
            EXPECT_TRUE(pids.empty());
        }
    }
}

TEST(SessionRows, PinDoesNotMoveOntoAPinnedSessionAndEmptyValuesKeepStoredOnes) {
    std::vector<Pinned> list{Pinned{"A", "api", "A", "/a", 1, false}, Pinned{"B", "api", "B", "/b", 2, false}};
    // Process 7 was last seen 100 ms before the call, well within the limit, so only B's existing
    // pin keeps A's pin from moving.
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> pids{{"A", {7, 100}}};
    SessionRow b = row("B", Status::Idle);
    b.pid = 7;
    EXPECT_FALSE(sync_pinned_with_rows(list, pids, {b}, 200));
    EXPECT_EQ(list[0].id, "A");
    EXPECT_EQ(list[1], (Pinned{"B", "api", "B", "/b", 2, false}));
}

TEST(SessionRows, CountsFollowTheShownStatus) {
    core::TrackedSession idle_sub;
    idle_sub.raw_status = Status::Idle;
    idle_sub.subagents = 1;
    EXPECT_EQ(counted_status(idle_sub), Status::Waiting);
    idle_sub.pending_human = 1;
    EXPECT_EQ(counted_status(idle_sub), Status::Attention);
    // The pending question has to be cleared first, because the test gives no ranking between it
    // and a busy registry. The subagent is still counted, so busy is shown to outrank it.
    idle_sub.pending_human = 0;
    idle_sub.registry_busy = true;
    EXPECT_EQ(counted_status(idle_sub), Status::Working);
    core::TrackedSession dead;
    dead.raw_status = Status::Dead;
    StateCounts c;
    count_status(c, counted_status(dead));
    EXPECT_EQ(c, (StateCounts{0, 0, 0, 0, 1}));
}
