#include "core/usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "tests/support/test_support.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

using test::TempDir;

std::string assistant(std::uint64_t in, std::uint64_t creation, std::uint64_t read, std::uint64_t out,
                      std::string_view content = R"([{"type":"text","text":"ok"}])") {
    return R"({"type":"assistant","message":{"role":"assistant","model":"claude-x","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"cache_creation_input_tokens":)" + std::to_string(creation) +
           R"(,"cache_read_input_tokens":)" + std::to_string(read) + R"(,"output_tokens":)" + std::to_string(out) +
           R"(},"content":)" + std::string(content) + "}}\n";
}

// A user line of exactly `size` bytes (newline included), for padding.
std::string filler(std::size_t size) {
    std::string head = R"({"type":"user","message":{"role":"user","content":")";
    std::string tail = "\"}}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void append(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary | std::ios::app) << bytes; }

// Lines captured so far that contain `needle`, for warnings written once.
std::size_t count_lines(test::LogCapture& logs, std::string_view needle) {
    auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

constexpr std::size_t MiB = 1024 * 1024;

}  // namespace

TEST(TranscriptUsage, AppendedLinesAndPartialLine) {
    TempDir t;
    fs::path p = t.path() / "s.jsonl";
    test::write_file(p, filler(200));
    TranscriptUsage u;
    update_transcript_usage(real_disk, u, p);
    EXPECT_FALSE(u.has_usage);
    EXPECT_EQ(u.offset, 200u);

    append(p, assistant(100, 20, 1000, 5) + assistant(100, 20, 1000, 5));
    update_transcript_usage(real_disk, u, p);
    EXPECT_EQ(u.total_tokens, 250u);
    EXPECT_EQ(u.last_input_tokens, 100u);
    EXPECT_EQ(u.last_cache_read_tokens, 1000u);
    EXPECT_EQ(u.last_cache_creation_tokens, 20u);
    EXPECT_EQ(u.context_tokens(), 1120u);
    EXPECT_EQ(u.model, "claude-x");
    EXPECT_FALSE(u.approximate);

    std::string line = assistant(1, 0, 0, 1);
    append(p, line.substr(0, line.size() - 1));  // no newline yet
    update_transcript_usage(real_disk, u, p);
    EXPECT_EQ(u.total_tokens, 250u);
    append(p, "\n");
    update_transcript_usage(real_disk, u, p);
    update_transcript_usage(real_disk, u, p);
    EXPECT_EQ(u.total_tokens, 252u);
    EXPECT_EQ(u.offset, fs::file_size(p));

    TranscriptUsage missing;
    update_transcript_usage(real_disk, missing, t.path() / "nope.jsonl");
    EXPECT_EQ(missing.offset, 0u);
}

TEST(TranscriptUsage, LineShapes) {
    struct Case {
        const char* name;
        std::string lines;
        std::uint64_t total;
        std::optional<std::string> last_text;
    } cases[] = {
        {"string and negative tokens count 0",
         R"({"type":"assistant","message":{"usage":{"input_tokens":"9","output_tokens":-3,"cache_creation_input_tokens":4}}})"
         "\n",
         4, std::nullopt},
        {"role alone marks an assistant line",
         R"({"message":{"role":"assistant","usage":{"output_tokens":7}}})"
         "\n",
         7, std::nullopt},
        {"user lines and junk pass",
         "not json\n[1]\n"
         R"({"type":"user","message":{"usage":{"output_tokens":7}}})"
         "\n",
         0, std::nullopt},
        {"blank string content keeps text", assistant(0, 0, 0, 1, R"("hi")") + assistant(0, 0, 0, 1, R"("   ")"), 2,
         "hi"},
        {"two text parts joined",
         assistant(0, 0, 0, 1, R"([{"type":"text","text":" a "},{"type":"tool_use"},{"type":"text","text":"b"}])"), 1,
         "a b"},
        {"tool use only keeps text",
         assistant(0, 0, 0, 1, R"("first")") + assistant(0, 0, 0, 1, R"([{"type":"tool_use","text":"x"}])"), 2,
         "first"},
        {"CRLF lines", "{\"type\":\"assistant\",\"message\":{\"usage\":{\"output_tokens\":3}}}\r\n", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir t;
        test::write_file(t.path() / "t.jsonl", c.lines);
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, t.path() / "t.jsonl");
        EXPECT_EQ(u.total_tokens, c.total) << c.name;
        EXPECT_EQ(u.last_text, c.last_text) << c.name;
    }
}

TEST(TranscriptUsage, UsageNotObjectWarnsOncePerFile) {
    test::LogCapture logs(log::Filter(log::Level::Debug));
    TempDir t;
    fs::path p = t.path() / "t.jsonl";
    std::string bad = R"({"type":"assistant","message":{"usage":"lots"}})"
                      "\n";
    test::write_file(p, bad + bad);
    TranscriptUsage u;
    update_transcript_usage(real_disk, u, p);
    append(p, bad);
    update_transcript_usage(real_disk, u, p);
    EXPECT_TRUE(u.usage_warned);
    EXPECT_FALSE(u.has_usage);
    EXPECT_EQ(count_lines(logs, "token stats degraded for this file (R-23.1)"), 1u);
}

TEST(TranscriptUsage, ShrinkAndJumpReadOnlyTheTail) {
    // Shrink from 2 MiB to 1 MiB: the last 512 KiB are re-read after their first
    // line start; the counts before that are gone.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        std::string body;
        while (body.size() < 2 * MiB) body += assistant(1, 0, 0, 0) + filler(1000);
        test::write_file(p, body);
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        EXPECT_FALSE(u.approximate);

        // 300 KiB whose usage must not count, then a line whose second half,
        // starting exactly where the 512 KiB tail begins, is itself a valid
        // assistant line: it must be skipped as the partial first line.
        std::string shrunk;
        while (shrunk.size() < 300 * 1024) shrunk += assistant(1, 0, 0, 0) + filler(1000);
        shrunk += std::string(MiB - 512 * 1024 - shrunk.size(), 'x') + assistant(0, 0, 0, 500);
        shrunk += assistant(0, 0, 0, 7);
        shrunk += filler(MiB - shrunk.size());
        ASSERT_EQ(shrunk.size(), MiB);
        test::write_file(p, shrunk);
        // Exactly one assistant line (7 tokens) lies inside the last 512 KiB.
        update_transcript_usage(real_disk, u, p);
        EXPECT_TRUE(u.approximate);
        EXPECT_EQ(u.total_tokens, 7u);
        EXPECT_EQ(u.offset, fs::file_size(p));
    }
    // Shrink to 100 KiB: read whole, nothing skipped.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        std::string big;
        while (big.size() < 300 * 1024) big += assistant(1, 0, 0, 0);
        test::write_file(p, big);
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        test::write_file(p, assistant(0, 0, 0, 3) + filler(100 * 1024));
        update_transcript_usage(real_disk, u, p);
        EXPECT_TRUE(u.approximate);
        EXPECT_EQ(u.total_tokens, 3u);
    }
    // Growth by 5 MiB: earlier total kept, only the tail's usage added.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        test::write_file(p, assistant(0, 0, 0, 100));
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        std::string grow = assistant(0, 0, 0, 1000);  // lands outside the tail
        while (grow.size() < 5 * MiB) grow += filler(4096);
        grow += assistant(0, 0, 0, 11);
        append(p, grow);
        update_transcript_usage(real_disk, u, p);
        EXPECT_TRUE(u.approximate);
        EXPECT_EQ(u.total_tokens, 111u);
    }
}

// A jump (more than 4 MiB appended since the last read) reads only the last
// 512 KiB, and the line that the tail starts inside is skipped even when its
// second half reads as a line of its own.
TEST(TranscriptUsage, JumpSkipsThePartialLineAtTheTailsStart) {
    struct Case {
        const char* name;
        bool tail_has_line_feed;
    } cases[] = {{"a line cut by the tail's start", true}, {"a tail inside one line", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        test::write_file(p, assistant(0, 0, 0, 100));
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        ASSERT_EQ(u.total_tokens, 100u);
        const std::uint64_t before = fs::file_size(p);

        std::string grow;
        while (grow.size() < 5 * MiB) grow += assistant(0, 0, 0, 1000);  // all before the tail
        // A line starts 100 bytes before the tail's start...
        grow += std::string(100, 'x');
        const std::uint64_t tail_start = before + grow.size();
        if (c.tail_has_line_feed) {
            // ...and its part inside the tail is a valid assistant line (5000
            // tokens); one whole line (7 tokens) and padding follow.
            grow += assistant(0, 0, 0, 5000) + assistant(0, 0, 0, 7);
            grow += filler(tail_start + 512 * 1024 - before - grow.size());
        } else {
            // ...and is still being written when the file is read.
            grow += std::string(512 * 1024, 'y');
        }
        append(p, grow);
        const std::uint64_t size = fs::file_size(p);
        ASSERT_EQ(size - tail_start, 512u * 1024);
        update_transcript_usage(real_disk, u, p);
        EXPECT_TRUE(u.approximate);
        EXPECT_EQ(u.total_tokens, c.tail_has_line_feed ? 107u : 100u);
        EXPECT_EQ(u.offset, size);
    }
}

// A transcript replaced by a larger file (a sync client, a restore, a repair
// tool) is read again, as one that shrank, whether the new file took its name
// or the old one was written over in place, and its later appends count once.
// One written whole again with the same lines and more goes on from where it
// was: nothing counts twice and the figures stay exact.
TEST(TranscriptUsage, AFileReplacedByALargerOneIsReadAgain) {
    const std::string before = assistant(100, 0, 0, 5) + assistant(200, 0, 0, 5);
    const std::string other = assistant(1000, 0, 0, 1) + assistant(2000, 0, 0, 1) + assistant(3000, 0, 0, 1);
    struct Case {
        const char* what;
        std::string after;
        bool renamed_over;
        std::uint64_t total;
        bool approximate;
    };
    const Case cases[] = {
        {"another conversation renamed over it", other, true, 6003, true},
        {"another conversation written over it in place", other, false, 6003, true},
        {"the same lines and one more, renamed over it", before + assistant(7, 0, 0, 0), true, 317, false},
        {"the same lines and one more, written over it in place", before + assistant(7, 0, 0, 0), false, 317, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        test::write_file(p, before);
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        ASSERT_EQ(u.total_tokens, 310u);
        ASSERT_GT(c.after.size(), before.size());
        if (c.renamed_over) {
            test::write_file(t.path() / "t.jsonl.tmp", c.after);
            fs::rename(t.path() / "t.jsonl.tmp", p);
        } else {
            test::write_file(p, c.after);
        }
        update_transcript_usage(real_disk, u, p);
        EXPECT_EQ(u.total_tokens, c.total);
        EXPECT_EQ(u.approximate, c.approximate);
        EXPECT_EQ(u.last_input_tokens, c.approximate ? 3000u : 7u);
        EXPECT_EQ(u.offset, c.after.size());
        append(p, assistant(0, 0, 0, 9));
        update_transcript_usage(real_disk, u, p);
        EXPECT_EQ(u.total_tokens, c.total + 9);
    }
}

TEST(TranscriptUsage, FirstLookAtLargeFiles) {
    // 100 MiB (sparse in front): only the tail counts, and the result is approximate.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        test::write_file(p, "");
        fs::resize_file(p, 100 * MiB);
        append(p, "\n" + assistant(0, 0, 0, 5) + assistant(0, 0, 0, 6));
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        EXPECT_TRUE(u.approximate);
        EXPECT_EQ(u.total_tokens, 11u);
    }
    // 3 MiB is read whole and exact.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        std::string body = assistant(0, 0, 0, 1);
        while (body.size() < 3 * MiB) body += filler(4096);
        body += assistant(0, 0, 0, 2);
        test::write_file(p, body);
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        EXPECT_FALSE(u.approximate);
        EXPECT_EQ(u.total_tokens, 3u);
    }
    // A line longer than 4 MiB is never counted, complete or not.
    {
        TempDir t;
        fs::path p = t.path() / "t.jsonl";
        std::string huge = assistant(0, 0, 0, 999, "\"" + std::string(5 * MiB, 'y') + "\"");
        test::write_file(p, huge.substr(0, huge.size() - 1));
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        EXPECT_EQ(u.total_tokens, 0u);
        append(p, "\n" + assistant(0, 0, 0, 4));
        update_transcript_usage(real_disk, u, p);
        EXPECT_EQ(u.total_tokens, 4u);
    }
}

TEST(SessionUsage, SidechainsCapDepthAndRemoval) {
    test::LogCapture logs(log::Filter(log::Level::Debug));
    TempDir t;
    fs::path main = t.path() / "abc.jsonl";
    test::write_file(main, assistant(0, 0, 0, 1));
    fs::path side = t.path() / "abc";
    fs::create_directories(side / "subagents");
    auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 70; ++i) {
        fs::path f = side / "subagents" / ("agent-" + std::to_string(100 + i) + ".jsonl");
        test::write_file(f, assistant(0, 0, 0, 1));
        fs::last_write_time(f, base + std::chrono::seconds(i));  // agent-169 newest
    }
    test::write_file(side / "notes.txt", assistant(0, 0, 0, 1));
    SessionUsage s;
    session_usage(real_disk, s, main);
    EXPECT_EQ(s.main.total_tokens, 1u);
    EXPECT_EQ(s.sidechains.size(), 64u);
    EXPECT_FALSE(s.sidechains.count(side / "subagents" / "agent-105.jsonl"));
    EXPECT_TRUE(s.sidechains.count(side / "subagents" / "agent-106.jsonl"));
    EXPECT_TRUE(s.sidechain_cap_warned);
    session_usage(real_disk, s, main);
    EXPECT_EQ(count_lines(logs, "exceeds cap; tracking the newest only (R-23.3) found=70 cap=64"), 1u);

    fs::remove(side / "subagents" / "agent-169.jsonl");
    session_usage(real_disk, s, main);
    EXPECT_FALSE(s.sidechains.count(side / "subagents" / "agent-169.jsonl"));
    EXPECT_TRUE(s.sidechains.count(side / "subagents" / "agent-105.jsonl"));
}

TEST(SessionUsage, SidechainDepthLimit) {
    TempDir t;
    fs::path main = t.path() / "s.jsonl";
    test::write_file(main, "");
    fs::path eight = t.path() / "s", nine;
    for (int i = 0; i < 8; ++i) eight /= "d" + std::to_string(i);
    nine = eight / "d8";
    fs::create_directories(nine);
    test::write_file(eight / "found.jsonl", assistant(0, 0, 0, 1));
    test::write_file(nine / "lost.jsonl", assistant(0, 0, 0, 1));
    SessionUsage s;
    session_usage(real_disk, s, main);
    ASSERT_EQ(s.sidechains.size(), 1u);
    EXPECT_EQ(s.sidechains.begin()->first, eight / "found.jsonl");
}

TEST(FormatTokens, Table) {
    struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0"},          {999, "999"},    {1000, "1k"},        {1500, "1.5k"},
        {999999, "1000k"}, {1000000, "1M"}, {12345678, "12.3M"}, {18446744073709551615ull, "18446744073709.6M"}};
    for (const auto& c : cases) EXPECT_EQ(format_tokens(c.n), c.text) << c.n;
}
