/*
 * Checks the week's cost tally against an in-memory disk and a clock set by hand, so file times,
 * failures and the reset time are all chosen by the test. Most tests build transcripts from
 * one-line replies of known price, run a pass, change a file or the reset time and pass again,
 * because the tally carries offsets and priced messages from one pass to the next. A pass returns
 * sums when there is something to publish and nullopt otherwise. The later tests cover the step
 * that publishes the sums to the app's context, and the order in which files are listed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/history/week_cost.hpp"
#include "core/common/datetime.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::MemoryDisk;

namespace {

namespace fs = std::filesystem;

// Has to be "projects" under "/claude", the folder the publishing test hands to week_cost_pass.
const fs::path kWeekProjects = "/claude/projects";
constexpr std::uint64_t R = 1'800'000'000'000;  // the reset time of the tests
constexpr std::uint64_t W = R - kWeekMs;        // the window's start
constexpr std::uint64_t K = W - kHourMs;        // kept from here on
constexpr std::uint64_t kMin = 60'000;

// One assistant line as Claude Code writes it. `output` tokens of Opus 4.1
// cost 75 dollars per million, so 1,000 of them cost 0.075.
std::string reply(std::string_view id, std::uint64_t at_ms, std::uint64_t output = 1'000,
                  std::string_view model = "claude-opus-4-1-20250805") {
    // Input tokens are 0, so the price rests on the output alone. The uuid differs from the
    // message id, which shows which of the two a message was priced under. The line feed at the
    // end matters: a line without one is not counted.
    return R"({"type":"assistant","timestamp":")" + format_utc_millis(at_ms) + R"(","uuid":"u-)" + std::string(id) +
           R"(","message":{"id":")" + std::string(id) + R"(","model":")" + std::string(model) +
           R"(","role":"assistant","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":0,"output_tokens":)" +
           std::to_string(output) + "}}}\n";
}

// For example, 2,000 tokens give 0.15 dollars.
double opus41_output(std::uint64_t tokens) { return static_cast<double>(tokens) * 75 / 1e6; }

// The clock must stay declared before the disk, which takes its address while being built. It
// starts two days before the reset, so five days of the window have passed.
struct WeekRig {
    ManualClock clock{R - 2 * kDayMs};
    MemoryDisk disk{&clock};
    // A reply line is a little over 200 bytes, so a file of two lines already runs past a 256-byte
    // chunk, and 64 bytes per thread is little enough to bring in the second reader. Lines cut by
    // a chunk's end are thus part of nearly every test.
    WeekCostTally tally{WeekCostTally::Options{2, 256, 64}};  // small chunks, two readers

    std::optional<WeekCost> pass(std::uint64_t reset = R, bool publish_anyway = false) {
        return tally.pass(disk, kWeekProjects, reset, clock, publish_anyway);
    }
    // The default write time lies within the window, so a file is not passed over as too old
    // unless a test asks for that.
    void file(const std::string& rel, std::string body, std::uint64_t mtime = R - 3 * kDayMs) {
        disk.add_file(kWeekProjects / rel, std::move(body), mtime);
    }
    bool priced(const std::string& id) const { return tally.priced_messages().count(id) > 0; }
};

}  // namespace

TEST(WeekCostTally, WindowAndKeepLimitComeFromTheResetTime) {
    WeekRig rig;
    const std::uint64_t now = rig.clock.now_ms();
    // Now is R minus two days. The first message sits exactly on the window's start and counts;
    // the last is one millisecond more than a day old, so it counts for the week but not for the
    // 24 hours.
    rig.file("p/s.jsonl", reply("in-window", W) + reply("half-hour-early", W - 30 * kMin) +
                              reply("hour-and-minute-early", W - 61 * kMin) + reply("last-hour", now - kHourMs, 2'000) +
                              reply("day-old", now - kDayMs - 1));
    auto sums = rig.pass();
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->window_start_ms, W);
    EXPECT_EQ(rig.tally.window_start_ms(), W);
    EXPECT_TRUE(rig.priced("half-hour-early")) << "kept, though outside the window";
    EXPECT_FALSE(rig.priced("hour-and-minute-early"));
    EXPECT_DOUBLE_EQ(sums->cost_7d_usd, opus41_output(1'000 + 2'000 + 1'000));
    // Only "last-hour" with its 2,000 tokens is left, which makes 0.15 of the week's 0.30 dollars.
    EXPECT_DOUBLE_EQ(sums->cost_24h_usd, opus41_output(2'000));
    ASSERT_EQ(sums->by_model.size(), 1u);
    EXPECT_EQ(sums->by_model[0].first, "Opus 4.1");
    EXPECT_DOUBLE_EQ(sums->by_model[0].second, sums->cost_7d_usd);

    // Less than a day into the window, the 24-hour cut is the window's start.
    rig.clock.set(W + kHourMs);
    // sums() reckons again from the messages in memory, without a pass. A full day back from here
    // would reach 23 hours before the window and take in "half-hour-early"; cutting at the
    // window's start keeps it out.
    auto early = rig.tally.sums(rig.clock.now_ms());
    EXPECT_DOUBLE_EQ(early.cost_24h_usd, early.cost_7d_usd);
}

TEST(WeekCostTally, EmptyTallyPublishesZerosOnlyTheFirstTime) {
    WeekRig rig;
    rig.disk.add_dir(kWeekProjects);
    auto first = rig.pass();
    ASSERT_TRUE(first) << "a new window always publishes";
    EXPECT_EQ(*first, (WeekCost{{}, W, 0, 0}));
    EXPECT_FALSE(rig.pass()) << "nothing changed";
    // The third argument-driven case: the flag forces a result from an unchanged tally, and it
    // must equal the first one.
    EXPECT_EQ(rig.pass(R, true), first) << "published when nothing is published yet";
}

TEST(WeekCostTally, OneMessageCountsOnceAtItsHighestCost) {
    WeekRig rig;
    const std::uint64_t t1 = R - 3 * kDayMs, t2 = R - kDayMs;
    // A streamed reply: the same id in several lines, the final usage last;
    // then the same reply again in a second file (a resumed session).
    rig.file("p/a.jsonl", reply("msg_1", t1, 100) + reply("msg_1", t1 + 5, 900) + reply("msg_1", t1 + 9, 400));
    // The Sonnet line of msg_1 costs 800 * 15 / 1e6 = 0.012, less than the 0.0675 already held, so
    // it changes nothing.
    rig.file("q/b.jsonl",
             reply("msg_1", t2, 800, "claude-sonnet-4-5") + reply("msg_2", t2, 1'000, "claude-sonnet-4-5"));
    auto sums = rig.pass();
    ASSERT_TRUE(sums);
    const auto& m = rig.tally.priced_messages().at("msg_1");
    // The highest cost wins, not the last: the line with 400 tokens comes after the one with 900.
    EXPECT_DOUBLE_EQ(m.cost_usd, opus41_output(900));
    // The first line that priced the message keeps its time and label.
    EXPECT_EQ(m.timestamp_ms, t1);
    // The second file names another model and a later time for this id; neither replaces what the
    // first line gave.
    EXPECT_EQ(rig.tally.label(m.label), "Opus 4.1");
    EXPECT_DOUBLE_EQ(sums->cost_7d_usd, opus41_output(900) + 1'000 * 15 / 1e6);
}

TEST(WeekCostTally, UnfinishedLastLineIsCountedOnceComplete) {
    WeekRig rig;
    // 40 bytes end inside the timestamp, so the piece is no valid JSON by itself.
    const std::string done = reply("a", R - kDayMs), half = reply("b", R - kDayMs, 3'000);
    rig.file("p/s.jsonl", done + half.substr(0, 40));
    ASSERT_TRUE(rig.pass());
    EXPECT_TRUE(rig.priced("a"));
    EXPECT_FALSE(rig.priced("b"));
    // The offset stops behind the last line feed, not at the end of what was read. The next pass
    // then reads the 40 bytes again, together with the rest of their line.
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/s.jsonl"), done.size());

    rig.disk.append(kWeekProjects / "p/s.jsonl", half.substr(40), R - kDayMs);
    auto sums = rig.pass();
    ASSERT_TRUE(sums);
    EXPECT_DOUBLE_EQ(sums->cost_7d_usd, opus41_output(1'000 + 3'000));
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/s.jsonl"), done.size() + half.size());

    // A file without any line feed yet consumes nothing.
    rig.file("p/t.jsonl", half.substr(0, half.size() - 1));
    // The text is complete JSON here and lacks just its line feed, yet it is neither counted nor
    // reported as a change.
    EXPECT_FALSE(rig.pass());
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/t.jsonl"), 0u);
}

TEST(WeekCostTally, ShrunkFileIsReadAgainWithoutCountingTwice) {
    WeekRig rig;
    rig.file("p/s.jsonl", reply("a", R - kDayMs) + reply("b", R - kDayMs) + reply("c", R - kDayMs));
    ASSERT_TRUE(rig.pass());
    // Rewritten shorter: one old message and one new one. The two it no
    // longer holds leave the sums, as a fresh count would leave them out.
    rig.file("p/s.jsonl", reply("a", R - kDayMs) + reply("d", R - kDayMs, 2'000));
    // Taken after the rewrite and before the pass, so the difference below is the opens of this
    // pass alone. The rewrite keeps the same write time, so that time does not give the change
    // away.
    const auto opens = rig.disk.open_count();
    auto sums = rig.pass();
    ASSERT_TRUE(sums);
    EXPECT_EQ(rig.disk.open_count(), opens + 1);
    // "a" is in both versions and counts once: 1,000 + 2,000 tokens.
    EXPECT_DOUBLE_EQ(sums->cost_7d_usd, opus41_output(1'000 + 2'000));
    EXPECT_FALSE(rig.priced("b"));
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/s.jsonl"),
              (reply("a", R - kDayMs) + reply("d", R - kDayMs, 2'000)).size());
}

// Another file in a transcript's place between two passes, larger than what
// was read of it: moved over it, written over it in place, or the file
// truncated and written again past its old end. The week's cost is then what
// a fresh count of the files says (a restart's): the replies only the old
// file held are gone, one another transcript holds too stays, and what is
// appended afterwards counts once. The same lines and more moved over it go
// on from where the reading was.
TEST(WeekCostTally, AFileReplacedByALargerOneIsCountedAgain) {
    const std::uint64_t t = R - kDayMs;
    const fs::path s = kWeekProjects / "p/s.jsonl";
    const std::string before = reply("a", t) + reply("b", t, 2'000);
    // Three lines against the two of `before`, so the size alone looks like an ordinary append.
    const std::string other = reply("c", t, 3'000) + reply("d", t, 4'000) + reply("e", t, 5'000);
    using Replace = std::function<void(MemoryDisk&, const std::string&)>;
    // Written under a name that does not end in .jsonl and then renamed, so the path under test
    // gets its new content in one step.
    const Replace moved_over = [&](MemoryDisk& d, const std::string& bytes) {
        d.add_file(kWeekProjects / "p/s.jsonl.tmp", bytes, t + kMin);
        ASSERT_TRUE(d.rename(kWeekProjects / "p/s.jsonl.tmp", s));
    };
    struct Case {
        const char* what;
        Replace replace;
        std::string after;
        // Tokens, not dollars. In the first case that is 2,000 for "b", which the other transcript
        // still holds, plus 3,000 + 4,000 + 5,000 for the new replies, while the 1,000 of "a" are
        // gone.
        std::uint64_t output;  // of every reply counted afterwards
    };
    const Case cases[] = {
        {"a larger file moved over it", moved_over, other, 2'000 + 3'000 + 4'000 + 5'000},
        {"written over in place", [&](MemoryDisk& d, const std::string& bytes) { d.rewrite(s, bytes, t + kMin); },
         other, 2'000 + 3'000 + 4'000 + 5'000},
        {"truncated and written again past its end",
         [&](MemoryDisk& d, const std::string& bytes) {
             // No pass runs between the two steps, so the tally never sees the empty file, only
             // one larger than before.
             d.rewrite(s, "", t + kMin);
             d.append(s, bytes, t + 2 * kMin);
         },
         reply("a", t, 1'500) + other, 1'500 + 2'000 + 3'000 + 4'000 + 5'000},
        {"the same lines and more moved over it", moved_over, before + reply("f", t, 6'000), 1'000 + 2'000 + 6'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WeekRig rig;
        rig.file("p/s.jsonl", before, t);
        rig.file("q/other.jsonl", reply("b", t, 2'000), t);  // "b" is in another transcript too
        ASSERT_TRUE(rig.pass());
        // A smaller file would be noticed by its size and would test the shrunk case instead.
        ASSERT_GT(c.after.size(), before.size());
        c.replace(rig.disk, c.after);
        auto sums = rig.pass();
        ASSERT_TRUE(sums);
        EXPECT_DOUBLE_EQ(sums->cost_7d_usd, opus41_output(c.output));
        // A tally without any history gives the expected answer from the files themselves, beside
        // the sum worked out by hand.
        WeekCostTally fresh;
        auto counted = fresh.pass(rig.disk, kWeekProjects, R, rig.clock, true);
        ASSERT_TRUE(counted);
        EXPECT_DOUBLE_EQ(sums->cost_7d_usd, counted->cost_7d_usd) << "a fresh count of the files";
        // Also compares how many messages are held, which would show a stale one that the sum does
        // not.
        EXPECT_EQ(rig.tally.priced_messages().size(), fresh.priced_messages().size());

        // The offset must now belong to the new content: a stale one would miss this line or count
        // others again.
        rig.disk.append(s, reply("g", t, 7'000), t + 3 * kMin);
        auto later = rig.pass();
        ASSERT_TRUE(later);
        EXPECT_DOUBLE_EQ(later->cost_7d_usd, opus41_output(c.output + 7'000));
        // Shows that the replacement is settled after one pass and is not found again each time.
        EXPECT_FALSE(rig.pass()) << "nothing new";
    }
}

TEST(WeekCostTally, ResetTimeMovingBackByMoreThanAnHourStartsOver) {
    WeekRig rig;
    // "b" lies 20 minutes before the window, so at first it is kept but not summed.
    rig.file("p/s.jsonl", reply("a", R - kDayMs) + reply("b", W - 20 * kMin));
    ASSERT_TRUE(rig.pass());
    const auto opens = rig.disk.open_count();

    // Back by exactly an hour: the window moves, nothing is forgotten or read.
    auto back_an_hour = rig.pass(R - kHourMs);
    ASSERT_TRUE(back_an_hour);
    // The new window starts just where the kept hour began, so every message it needs is in memory
    // already and no file has to be opened.
    EXPECT_EQ(back_an_hour->window_start_ms, W - kHourMs);
    EXPECT_EQ(rig.disk.open_count(), opens);
    EXPECT_TRUE(rig.priced("b"));

    // From there back by more than an hour: every file is read from its start.
    auto over = rig.pass(R - 2 * kHourMs - 1);
    ASSERT_TRUE(over);
    // One millisecond more than an hour puts the window's start before the oldest time kept so
    // far. Messages from that gap were dropped when read, so only a new reading can find them.
    EXPECT_EQ(rig.disk.open_count(), opens + 1);
    // Both messages are inside the window now, and each counts once although it was read twice.
    EXPECT_DOUBLE_EQ(over->cost_7d_usd, opus41_output(2'000));

    // Forward to the next week: messages from before its kept hour are
    // dropped from memory, not only from the sums.
    rig.file("p/new.jsonl", reply("c", R + kWeekMs - kDayMs), R + kWeekMs - kDayMs);
    auto next = rig.pass(R + kWeekMs);
    ASSERT_TRUE(next);
    // The window now starts at R and the kept hour at R minus one hour. "a" and "b" are both older
    // than that, and so is the write time of their file.
    EXPECT_EQ(next->window_start_ms, R);
    EXPECT_FALSE(rig.priced("a"));
    EXPECT_FALSE(rig.priced("b"));
    EXPECT_TRUE(rig.priced("c"));
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/s.jsonl"), std::nullopt) << "last written before the kept hour";
    EXPECT_DOUBLE_EQ(next->cost_7d_usd, opus41_output(1'000));
}

TEST(WeekCostTally, LineRules) {
    const std::uint64_t t = R - kDayMs;
    const std::string ts = format_utc_millis(t);
    // One line per case, with what it should be priced as. Without an id the line must be skipped,
    // and cost and label are not looked at.
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> id;  // priced under this id, or skipped
        // For the one-hour case the 500 tokens are part of the 2,000, not added to them: 1,500 at
        // 18.75 and 500 at 30 dollars per million give 0.043125.
        double cost = 0;
        const char* label = "";
    } cases[] = {
        {"message id", reply("m", t), "m", opus41_output(1'000), "Opus 4.1"},
        {"uuid when the message has no id",
         R"({"timestamp":")" + ts +
             R"(","uuid":"u1","message":{"model":"claude-opus-4-1","usage":{"output_tokens":1000}}})",
         "u1", opus41_output(1'000), "Opus 4.1"},
        {"a numeric message id is skipped, uuid or not",
         R"({"timestamp":")" + ts + R"(","uuid":"u2","message":{"id":7,"usage":{"output_tokens":1}}})", std::nullopt},
        {"usage that is no object is free",
         R"({"timestamp":")" + ts + R"(","message":{"id":"m3","model":"claude-sonnet-4","usage":"n/a"}})", "m3", 0,
         "Sonnet 4"},
        {"no model: Other at fallback prices",
         R"({"timestamp":")" + ts + R"(","message":{"id":"m4","usage":{"input_tokens":1000}}})", "m4", 1'000 * 3 / 1e6,
         "Other"},
        {"negative, fractional and huge counts are 0",
         R"({"timestamp":")" + ts +
             R"(","message":{"id":"m5","model":"claude-opus-4-1","usage":{"input_tokens":-5,"output_tokens":1000,"cache_read_input_tokens":2.5,"cache_creation_input_tokens":99999999999999999999999}}})",
         "m5", opus41_output(1'000), "Opus 4.1"},
        {"one-hour cache writes",
         R"({"timestamp":")" + ts +
             R"(","message":{"id":"m6","model":"claude-opus-4-1","usage":{"cache_creation_input_tokens":2000,"cache_creation":{"ephemeral_1h_input_tokens":500}}}})",
         "m6", (1'500 * 18.75 + 500 * 30.0) / 1e6, "Opus 4.1"},
        {"no timestamp", R"({"message":{"id":"m7","usage":{}}})", std::nullopt},
        {"timestamp that is no time", R"({"timestamp":"yesterday","message":{"id":"m8","usage":{}}})", std::nullopt},
        {"message without usage", R"({"timestamp":")" + ts + R"(","message":{"id":"m9","note":"\"usage\""}})",
         std::nullopt},
        {"message that is no object", R"({"timestamp":")" + ts + R"(","message":"\"usage\"","uuid":"u10"})",
         std::nullopt},
        {"not JSON", R"({"timestamp":")" + ts + R"(","message":{"id":"m11","usage":{}})", std::nullopt},
        {"not an object", R"(["\"usage\""])", std::nullopt},
        {"\"usage\" only inside a text is screened then skipped",
         R"({"timestamp":")" + ts + R"(","uuid":"u12","message":{"content":"the \"usage\" key"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case, so a message from one line cannot hide that the next was skipped.
        WeekRig rig;
        // reply() already ends in a line feed, so its case also has an empty line, which must add
        // nothing.
        rig.file("p/s.jsonl", c.line + "\n");
        (void)rig.pass();
        if (!c.id) {
            EXPECT_TRUE(rig.tally.priced_messages().empty());
            continue;
        }
        // Exactly one entry, so a line is not priced under its uuid as well as its message id.
        ASSERT_EQ(rig.tally.priced_messages().size(), 1u);
        const auto& m = rig.tally.priced_messages().at(*c.id);
        EXPECT_DOUBLE_EQ(m.cost_usd, c.cost);
        EXPECT_EQ(rig.tally.label(m.label), c.label);
    }
}

TEST(WeekCostTally, ByModelLargestFirst) {
    WeekRig rig;
    const std::uint64_t t = R - kDayMs;
    // The dated and the plain Opus id must fall under one label, and the unknown model under
    // "Other".
    rig.file("p/s.jsonl", reply("a", t, 1'000, "claude-haiku-4-5") + reply("b", t, 1'000, "claude-opus-4-1") +
                              reply("c", t, 1'000, "claude-sonnet-4") +
                              reply("d", t, 1'000, "claude-opus-4-1-20250805") + reply("e", t, 1'000, "gpt"));
    auto sums = rig.pass();
    ASSERT_TRUE(sums);
    std::vector<std::pair<std::string, double>> want = {
        {"Opus 4.1", opus41_output(2'000)}, {"Sonnet 4", 0.015}, {"Other", 0.015}, {"Haiku 4.5", 0.005}};
    ASSERT_EQ(sums->by_model.size(), want.size());
    // Sonnet 4 and Other tie at 0.015, so their order is left open; only the first and last places
    // are fixed, and the amounts are looked up by label.
    EXPECT_EQ(sums->by_model[0].first, "Opus 4.1");
    EXPECT_EQ(sums->by_model[3].first, "Haiku 4.5");
    for (const auto& [label, usd] : want) {
        auto it =
            std::find_if(sums->by_model.begin(), sums->by_model.end(), [&](auto& kv) { return kv.first == label; });
        ASSERT_NE(it, sums->by_model.end()) << label;
        EXPECT_DOUBLE_EQ(it->second, usd) << label;
    }
}

TEST(WeekCostTally, WhichFilesAreRead) {
    WeekRig rig;
    const std::uint64_t t = R - kDayMs;
    rig.file("p/a.jsonl", reply("a", t));
    rig.file("p/sub/agents/b.jsonl", reply("b", t));   // subagent transcripts count
    rig.file("1/2/3/4/5/6/c.jsonl", reply("c", t));    // six levels below projects
    rig.file("1/2/3/4/5/6/7/d.jsonl", reply("d", t));  // seven: too deep
    // The ending is matched by case, so .JSONL is not read.
    rig.file("p/e.JSONL", reply("e", t));
    rig.file("p/f.jsonl.bak", reply("f", t));
    rig.file("p/old.jsonl", reply("g", t), K - 1);  // last written before the kept hour
    rig.disk.add_symlink(kWeekProjects / "p/link.jsonl");
    rig.disk.add_symlink(kWeekProjects / "linked-folder");
    // It has the right ending but is no regular file; opening a pipe can block until someone
    // writes to it.
    rig.disk.add_special(kWeekProjects / "p/fifo.jsonl");
    rig.file("locked/h.jsonl", reply("h", t));
    // A folder that cannot be listed must cost only its own files, not the whole pass.
    rig.disk.fail(MemoryDisk::Op::list, kWeekProjects / "locked", std::errc::permission_denied);
    rig.file("p/unreadable.jsonl", reply("i", t));
    rig.disk.fail(MemoryDisk::Op::open, kWeekProjects / "p/unreadable.jsonl", std::errc::io_error);

    ASSERT_TRUE(rig.pass());
    std::vector<std::string> ids;
    for (const auto& [id, m] : rig.tally.priced_messages()) ids.push_back(id);
    // Sorted so that the comparison does not depend on the container's order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/old.jsonl"), std::nullopt);
    // An offset of 0 means the file is known but nothing of it was consumed, while nullopt, as for
    // old.jsonl above, means it is not tracked.
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/unreadable.jsonl"), 0u) << "tried again next pass";

    // A pass with nothing new opens nothing; a failed file is tried again.
    const auto opens = rig.disk.open_count();
    EXPECT_FALSE(rig.pass());
    // The one open is the retry of the unreadable file; the files already read are not touched.
    EXPECT_EQ(rig.disk.open_count(), opens + 1);
    rig.disk.clear_failures();
    ASSERT_TRUE(rig.pass());
    EXPECT_TRUE(rig.priced("i"));
    EXPECT_TRUE(rig.priced("h"));

    // A file that is gone loses its offset.
    ASSERT_TRUE(rig.disk.remove(kWeekProjects / "p/a.jsonl"));
    (void)rig.pass();
    EXPECT_EQ(rig.tally.file_offset(kWeekProjects / "p/a.jsonl"), std::nullopt);
    // Unlike a file rewritten with other lines, a deleted one takes no message out of the sums.
    EXPECT_TRUE(rig.priced("a")) << "its messages stay priced";
}

// Each of the first three passes lacks exactly one condition: the sample, the folder, or the
// setting. The locals are captured by reference, so changing them changes what the next pass sees.
TEST(WeekCostThread, PassPublishesUnderTheLockAndPushes) {
    test::CtxRig rig;
    ManualClock clock{R - kDayMs};
    auto disk = std::make_shared<MemoryDisk>(&clock);
    disk->add_file(kWeekProjects / "p/s.jsonl", reply("a", R - kDayMs), R - kDayMs);
    bool show = true;
    std::optional<fs::path> claude = fs::path("/claude");
    int pushes = 0;
    WeekCostEnv env;
    env.disk = disk;
    env.clock = &clock;
    env.claude_dir = [&] { return claude; };
    env.show_token_stats = [&] { return show; };
    env.push_ui_state = [&] { ++pushes; };
    WeekCostTally tally;
    // Stays null until a pass has published something.
    auto published = [&] { return rig.ctx->week->cost(); };

    week_cost_pass(*rig.ctx, tally, env);
    EXPECT_EQ(published(), nullptr) << "no seven-day sample yet";
    // The sample brings the reset time from which the window is derived.
    rig.ctx->week->set_sample(WeekSample{40, R});
    claude.reset();
    week_cost_pass(*rig.ctx, tally, env);
    EXPECT_EQ(published(), nullptr) << "no Claude Code folder";
    claude = fs::path("/claude");
    show = false;
    week_cost_pass(*rig.ctx, tally, env);
    EXPECT_EQ(published(), nullptr) << "token stats are off";
    // Shows that the conditions are checked before any transcript is opened.
    EXPECT_EQ(disk->open_count(), 0u);

    show = true;
    week_cost_pass(*rig.ctx, tally, env);
    ASSERT_NE(published(), nullptr);
    EXPECT_DOUBLE_EQ(published()->cost_7d_usd, opus41_output(1'000));
    EXPECT_EQ(pushes, 1);
    week_cost_pass(*rig.ctx, tally, env);
    // The push belongs to a publication, not to a pass.
    EXPECT_EQ(pushes, 1) << "nothing new: nothing pushed";

    // Turning the stats off keeps the last sums as they are.
    disk->append(kWeekProjects / "p/s.jsonl", reply("b", R - kDayMs), R - kDayMs);
    show = false;
    week_cost_pass(*rig.ctx, tally, env);
    // "b" is on the disk but not read, and the earlier sums are neither cleared nor replaced.
    EXPECT_DOUBLE_EQ(published()->cost_7d_usd, opus41_output(1'000));
}

// The order of files matters because the first line met gives a message its time and label. The
// sequential listing is the measure, and the parallel one must return the same paths in the same
// places.
TEST(WeekCostTally, ParallelListingKeepsTheListingOrder) {
    MemoryDisk disk;
    // Files and folders alternate by name at several depths, so results gathered folder by folder
    // would come out in another order if merely joined as they finish.
    for (const char* f :
         {"a.jsonl", "b/x.jsonl", "b/y/z.jsonl", "c.jsonl", "d/w.jsonl", "e/f/g/h.jsonl", "e/i.jsonl"}) {
        disk.add_file(kWeekProjects / f, "");
    }
    std::vector<TranscriptFile> one, many;
    collect_jsonl_files(disk, kWeekProjects.string(), one, 0);
    collect_jsonl_files_parallel(disk, kWeekProjects.string(), many, 4);
    // Two empty lists would also be equal, so the count is fixed first.
    ASSERT_EQ(one.size(), 7u);
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(many[i].path, one[i].path);
}
