// The token tally over transcripts on the in-memory disk: what a usage line
// adds, repeated message ids, sidechain lines, incomplete last lines, files
// that shrink, the setting that stops it, and when it publishes.
#include <gtest/gtest.h>

#include "app/history/token_tally.hpp"
#include "app/history/transcript_reader.hpp"
#include "tests/app/tick_rig.hpp"

namespace tallyhand::app {
namespace {

using test::TickRig;

std::string usage_line(const std::string& id, long long in, long long cc, long long cr, long long out,
                       const std::string& ts = "2027-01-15T08:00:00.000Z", bool sidechain = false) {
    return std::string(R"({"type":"assistant","isSidechain":)") + (sidechain ? "true" : "false") + R"(,"timestamp":")" +
           ts + R"(","message":{"id":")" + id + R"(","usage":{"input_tokens":)" + std::to_string(in) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(cc) + R"(,"cache_read_input_tokens":)" +
           std::to_string(cr) + R"(,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

TEST(TallyLine, CountsAndRepeats) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"context and output", {usage_line("m1", 100, 20, 300, 50)}, 470},
        {"one message logged three times",
         {usage_line("m1", 100, 0, 0, 10), usage_line("m1", 100, 0, 0, 40), usage_line("m1", 100, 0, 0, 30)},
         140},
        {"negative and fractional counts are 0",
         {R"({"message":{"usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":7}}})"},
         7},
        {"usage that is not an object", {R"({"message":{"id":"x","usage":3}})"}, 0},
        {"no usage member", {R"({"message":{"id":"x"},"usage":{"input_tokens":9}})"}, 0},
        {"not JSON", {R"({"usage" broken)"}, 0},
        {"without an id every line counts",
         {R"({"message":{"usage":{"output_tokens":4}}})", R"({"message":{"usage":{"output_tokens":4}}})"},
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TranscriptTally t;
        for (auto line : c.lines) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            tally_line(t, line);
        }
        EXPECT_EQ(t.total, c.total);
    }
}

TEST(TallyLine, CallTimesIgnoreSidechainsAndOlderStamps) {
    TranscriptTally t;
    auto feed = [&](std::string l) {
        l.pop_back();
        tally_line(t, l);
    };
    feed(usage_line("a", 1, 0, 0, 1, "2027-01-15T08:00:00.000Z"));
    const auto first = t.last_call_ms;
    ASSERT_TRUE(first);
    feed(usage_line("b", 1, 0, 0, 1, "2027-01-15T09:00:00.000Z", true));
    EXPECT_EQ(t.last_call_ms, first);
    EXPECT_EQ(t.total, 4u);  // the sidechain still counts
    feed(usage_line("c", 1, 0, 0, 1, "2027-01-15T07:00:00.000Z"));
    EXPECT_EQ(t.last_call_ms, first);
    feed(usage_line("d", 1, 0, 0, 1, "2027-01-15T08:00:01.000Z"));
    EXPECT_EQ(*t.last_call_ms, *first + 1'000);
}

// The cache lives as long as its last main-conversation write was for.
TEST(TallyLine, TheCacheLifetimeOfTheLastWrite) {
    auto line = [](const char* id, std::uint64_t five, std::uint64_t hour, bool side = false) {
        return std::string(R"({"type":"assistant",)") + (side ? R"("isSidechain":true,)" : "") +
               R"("timestamp":"2027-01-15T08:00:00.000Z","message":{"id":")" + id +
               R"(","usage":{"input_tokens":1,"output_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":)" +
               std::to_string(five) + R"(,"ephemeral_1h_input_tokens":)" + std::to_string(hour) + "}}}}";
    };
    TranscriptTally t;
    tally_line(t, line("a", 0, 0));
    EXPECT_FALSE(t.cache_ttl_ms);
    tally_line(t, line("b", 120, 0));
    EXPECT_EQ(t.cache_ttl_ms, std::optional<std::uint64_t>(300'000));
    tally_line(t, line("c", 0, 0));  // only read: the lifetime stays
    EXPECT_EQ(t.cache_ttl_ms, std::optional<std::uint64_t>(300'000));
    tally_line(t, line("d", 0, 90, true));  // a subagent's own cache
    EXPECT_EQ(t.cache_ttl_ms, std::optional<std::uint64_t>(300'000));
    tally_line(t, line("e", 0, 90));
    EXPECT_EQ(t.cache_ttl_ms, std::optional<std::uint64_t>(3'600'000));
}

TEST(TokenTallyPass, AppendedLinesOnlyAndPushesOnChange) {
    TickRig rig;
    const std::string path = "/claude/projects/p/a.jsonl";
    rig.add_row("a", 1);
    rig.add_row("b", 2);  // no transcript: no entry
    rig.edit("a", [&](auto& r) { r.transcript_path = path; });
    std::string partial = usage_line("m2", 5, 0, 0, 5);
    partial.pop_back();
    rig.disk->add_file(path, usage_line("m1", 100, 20, 300, 50) + partial.substr(0, 20));
    TokenTally tally(rig.ctx, TokenTallyServices{[&] { return rig.settings; }, [&] { ++rig.pushes; }, {}});
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 470u);
    EXPECT_FALSE(rig.ctx->tallies->token_totals().count("b"));
    EXPECT_TRUE(rig.ctx->tallies->last_calls().count("a"));
    EXPECT_EQ(rig.pushes.load(), 1);

    tally.pass();  // nothing grew
    EXPECT_EQ(rig.pushes.load(), 1);

    rig.disk->append(path, partial.substr(20) + "\n", 0);  // the last line is complete now
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 480u);
    EXPECT_EQ(rig.pushes.load(), 2);

    // Replaced by a shorter file: counted again from the start.
    rig.disk->add_file(path, usage_line("m9", 1, 0, 0, 1));
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 2u);

    // Off: nothing read, the tables keep their values.
    rig.settings.show_token_stats = false;
    rig.disk->append(path, usage_line("m10", 1000, 0, 0, 0), 0);
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 2u);

    // A session that leaves the table leaves the tally.
    rig.settings.show_token_stats = true;
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("a"); });
    tally.pass();
    EXPECT_TRUE(rig.ctx->tallies->token_totals().empty());
    EXPECT_TRUE(rig.ctx->tallies->last_calls().empty());
}

// A pass opens a transcript only when its size or time moved, and looks for a
// missing one only when its folder changed.
TEST(TokenTallyPass, AsksTheDiskOnlyWhenSomethingCanHaveChanged) {
    TickRig rig;
    const std::string a = "/claude/projects/p/a.jsonl";
    const std::string b = "/claude/projects/q/b.jsonl";
    rig.add_row("a", 1);
    rig.add_row("b", 2);
    rig.edit("a", [&](auto& r) { r.transcript_path = a; });
    rig.edit("b", [&](auto& r) { r.transcript_path = b; });
    rig.disk->add_file(a, usage_line("m1", 100, 0, 0, 10), 5);
    rig.disk->add_dir("/claude/projects/q");
    rig.disk->set_mtime_ms("/claude/projects/q", 5);
    TokenTally tally(rig.ctx, TokenTallyServices{[&] { return rig.settings; }, [&] { ++rig.pushes; }, {}});
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 110u);

    const std::uint64_t opens = rig.disk->open_count();
    const std::uint64_t looks_at_b = rig.disk->asks_of(b);
    for (int i = 0; i < 3; ++i) tally.pass();
    EXPECT_EQ(rig.disk->open_count(), opens) << "an unchanged transcript is not opened";
    EXPECT_EQ(rig.disk->asks_of(b), looks_at_b) << "a missing transcript waits for its folder";

    // The missing one appears (its folder's time moves with it) and the other grows.
    rig.disk->add_file(b, usage_line("m2", 7, 0, 0, 1), 6);
    rig.disk->set_mtime_ms("/claude/projects/q", 6);
    rig.disk->append(a, usage_line("m3", 1, 0, 0, 1), 7);
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 112u);
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("b"), 8u);
}

// The in-memory disk, counting the bytes its files hand out.
class CountingDisk final : public test::MemoryDisk {
public:
    mutable std::uint64_t bytes_read = 0;
    Result<std::unique_ptr<disk::ReadableFile>, std::error_code> open_read(
        const std::filesystem::path& path) const override {
        auto f = MemoryDisk::open_read(path);
        if (!f) return f;
        return std::unique_ptr<disk::ReadableFile>(std::make_unique<Counting>(std::move(*f), bytes_read));
    }

private:
    class Counting final : public disk::ReadableFile {
    public:
        Counting(std::unique_ptr<disk::ReadableFile> f, std::uint64_t& n) : f_(std::move(f)), n_(n) {}
        std::uint64_t size() const override { return f_->size(); }
        std::int64_t mtime_ns() const override { return f_->mtime_ns(); }
        Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) override {
            auto r = f_->read_at(offset, buf);
            if (r) n_ += *r;
            return r;
        }

    private:
        std::unique_ptr<disk::ReadableFile> f_;
        std::uint64_t& n_;
    };
};

// A last line that never ends is read once, not again from its start at
// every pass; once longer than the reader keeps, it is passed over when its
// line feed comes, and the lines after it count.
TEST(TallyAppended, AnUnfinishedLineIsReadOnceAndAnOverlongOneSkipped) {
    CountingDisk disk;
    const std::string path = "/t.jsonl";
    const std::string first = usage_line("m1", 100, 20, 300, 50);
    const std::string chunk(std::size_t{4} << 20, 'x');
    disk.add_file(path, first + "{\"usage\":\"" + chunk, 0);
    TranscriptTally t;
    t.path = path;
    ASSERT_TRUE(tally_appended(disk, t));
    EXPECT_EQ(t.total, 470u);
    EXPECT_EQ(t.offset, first.size());

    std::uint64_t appended = 0;
    for (int pass = 0; pass < 6; ++pass) {  // grows past the line limit
        disk.append(path, chunk, 0);
        appended += chunk.size();
        const std::uint64_t before = disk.bytes_read;
        ASSERT_TRUE(tally_appended(disk, t));
        // What came, and the few bytes before the offset that show the file is
        // still the one read.
        EXPECT_LE(disk.bytes_read - before, chunk.size() + core::kReadMarkBytes)
            << "pass " << pass << " read more than what came";
        // Nothing came: only the bytes that show it is still the same file
        // (the pass asks only once the file's size or time moved).
        const std::uint64_t same = disk.bytes_read;
        ASSERT_TRUE(tally_appended(disk, t));
        EXPECT_LE(disk.bytes_read - same, core::kReadMarkBytes);
    }
    EXPECT_EQ(t.offset, first.size());
    EXPECT_GT(appended + chunk.size(), kMaxLineBytes);

    // Its line feed comes with a complete usage line after it.
    disk.append(path, "\"}\n" + usage_line("m2", 1, 0, 0, 2), 0);
    ASSERT_TRUE(tally_appended(disk, t));
    EXPECT_EQ(t.total, 473u);
    EXPECT_EQ(t.offset, disk.read(path, UINT64_MAX)->size());
    EXPECT_EQ(t.scanned, 0u);

    // Read from the start, the over-long line stops the first pass past the
    // limit; the next pass goes on from there, not from the line's start.
    TranscriptTally fresh;
    fresh.path = path;
    ASSERT_TRUE(tally_appended(disk, fresh));
    EXPECT_EQ(fresh.total, 470u);
    EXPECT_GE(fresh.scanned, kMaxLineBytes);
    const std::uint64_t left = disk.read(path, UINT64_MAX)->size() - (fresh.offset + fresh.scanned);
    const std::uint64_t before = disk.bytes_read;
    ASSERT_TRUE(tally_appended(disk, fresh));
    EXPECT_EQ(fresh.total, 473u);
    EXPECT_LE(disk.bytes_read - before, left + core::kReadMarkBytes);
}

// An unfinished line within the limit still counts once, when it ends.
TEST(TallyAppended, AnUnfinishedShortLineCountsOnceWhenItEnds) {
    CountingDisk disk;
    const std::string path = "/t.jsonl";
    const std::string line = usage_line("m1", 100, 20, 300, 50);
    disk.add_file(path, line.substr(0, 30), 0);
    TranscriptTally t;
    t.path = path;
    for (std::size_t at = 30; at < line.size(); at += 30) {
        ASSERT_TRUE(tally_appended(disk, t));
        EXPECT_EQ(t.total, 0u);
        disk.append(path, line.substr(at, 30), 0);
    }
    ASSERT_TRUE(tally_appended(disk, t));
    EXPECT_EQ(t.total, 470u);
    ASSERT_TRUE(tally_appended(disk, t));
    EXPECT_EQ(t.total, 470u);
}

TEST(TokenTallyPass, ANewSessionWithAnEmptyTranscriptPublishesOnce) {
    TickRig rig;
    rig.add_row("a", 1);
    rig.edit("a", [](auto& r) { r.transcript_path = "/t/a.jsonl"; });
    rig.disk->add_file("/t/a.jsonl", "{\"type\":\"user\"}\n");
    TokenTally tally(rig.ctx, TokenTallyServices{[&] { return rig.settings; }, [&] { ++rig.pushes; }, {}});
    tally.pass();
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals().at("a"), 0u);
    EXPECT_EQ(rig.pushes.load(), 1);
}

// The tally keeps what it copied out of the session table between passes:
// every change to the table must still reach the next pass.
TEST(TokenTallyPass, TheTablesChangesReachTheNextPass) {
    TickRig rig;
    rig.disk->add_file("/t/a.jsonl", usage_line("m1", 10, 0, 0, 5));
    rig.disk->add_file("/t/b.jsonl", usage_line("m2", 100, 0, 0, 1));
    rig.disk->add_file("/t/c.jsonl", "{\"type\":\"user\"}\n");
    TokenTally tally(rig.ctx, TokenTallyServices{[&] { return rig.settings; }, [&] { ++rig.pushes; }, {}});
    tally.pass();
    EXPECT_TRUE(rig.ctx->tallies->token_totals().empty());

    rig.add_row("a", 1);
    rig.edit("a", [](auto& r) { r.transcript_path = "/t/a.jsonl"; });
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals(), (SessionFigures{{"a", 15}}));

    // Its transcript moves to another file.
    rig.edit("a", [](auto& r) { r.transcript_path = "/t/b.jsonl"; });
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals(), (SessionFigures{{"a", 101}}));

    // One session leaves as another with nothing counted yet comes: the
    // tables name the one that is there.
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("a"); });
    rig.add_row("c", 3);
    rig.edit("c", [](auto& r) { r.transcript_path = "/t/c.jsonl"; });
    tally.pass();
    EXPECT_EQ(rig.ctx->tallies->token_totals(), (SessionFigures{{"c", 0}}));
    EXPECT_TRUE(rig.ctx->tallies->last_calls().empty());
}

}  // namespace
}  // namespace tallyhand::app
