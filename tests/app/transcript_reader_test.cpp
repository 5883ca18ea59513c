/*
 * Checks the byte search, the chunked line reader and the ordered worker loop used for reading
 * transcripts. The search is compared with the standard library's own, the reader runs over
 * in-memory files with chunks smaller and larger than the data, and the worker loop is watched
 * through atomic counters that show how far the workers run ahead. The cases share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "app/history/transcript_reader.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

// The fixed seed brings back the same texts on each run, so a failure printed with its hay, needle
// and start can be repeated.
TEST(FindBytes, AgreesWithPlainSearch) {
    // Texts and needles from a small alphabet, so that near misses abound,
    // at every length around the sixteen-byte steps.
    std::mt19937 rng(7);
    const std::string alphabet = "ab\"u";
    auto random_text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 4'000; ++round) {
        const std::string hay = random_text(rng() % 70);
        const std::string needle = random_text(1 + rng() % 6);
        // Goes from 0 to one past the end: for 10 bytes of text the start is 0 to 11, so a start
        // with nothing left to search is tried as well.
        const std::size_t from = rng() % (hay.size() + 2);
        ASSERT_EQ(find_bytes(hay, needle, from), std::string_view(hay).find(needle, from))
            << "hay=" << hay << " needle=" << needle << " from=" << from;
    }
    EXPECT_EQ(find_bytes("abc", ""), 0u);
    EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
    EXPECT_EQ(find_bytes(std::string(40, 'x') + "\"usage\"", "\"usage\""), 40u);
    // The needle matches at 0 and, overlapping, at 1; the lower position must win.
    EXPECT_EQ(find_bytes("\"\"\"\"", "\"\"\""), 0u);
}

TEST(LineChunkReader, HandsOutCompleteLinesAcrossChunks) {
    test::MemoryDisk disk;
    const std::string body = "one\n" + std::string(50, 'L') + "\ntwo\n\nthree-unfinished";
    disk.add_file("/f", body);
    for (std::size_t chunk : {64u, 100u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        auto file = disk.open_read("/f");
        ASSERT_TRUE(file);
        LineChunkReader reader(chunk);
        std::vector<std::string> lines;
        auto consumed = reader.read(**file, 0, body.size(), [&](std::string_view block) {
            // back() needs a non-empty view, so this also relies on the reader handing out no
            // empty block.
            EXPECT_EQ(block.back(), '\n');
            for_each_line(block, [&](std::string_view l) { lines.emplace_back(l); });
        });
        ASSERT_TRUE(consumed);
        // The complete lines take 4 + 51 + 4 + 1 = 60 bytes. The unfinished tail is not counted,
        // so a later read can start there and get the whole line.
        EXPECT_EQ(*consumed, body.find("three"));
        EXPECT_EQ(lines, (std::vector<std::string>{"one", std::string(50, 'L'), "two", ""}));
    }

    // From an offset, with a limit that ends inside a line.
    auto file = disk.open_read("/f");
    LineChunkReader reader(64);
    std::string seen;
    // The limit counts from the offset: 53 bytes from 4 cover the 50 letters, their newline and
    // "tw". The result is relative to the offset too, hence 51 and not 55.
    auto consumed = reader.read(**file, 4, 53, [&](std::string_view block) { seen += block; });
    ASSERT_TRUE(consumed);
    EXPECT_EQ(*consumed, 51u);
    EXPECT_EQ(seen, std::string(50, 'L') + "\n");

    // A line far longer than a chunk grows the buffer instead of being cut.
    const std::string huge = std::string(1'000, 'h') + "\nx\n";
    disk.add_file("/g", huge);
    file = disk.open_read("/g");
    LineChunkReader small(64);
    std::vector<std::size_t> lengths;
    consumed = small.read(**file, 0, huge.size(), [&](std::string_view block) {
        for_each_line(block, [&](std::string_view l) { lengths.push_back(l.size()); });
    });
    ASSERT_TRUE(consumed);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1'000, 1}));
    // The 1,000 letters and their newline must fit in the buffer together.
    EXPECT_GE(small.capacity(), 1'001u);
}

TEST(LineChunkReader, ReadErrorIsReturned) {
    class Failing final : public disk::ReadableFile {
    public:
        std::uint64_t size() const override { return 100; }
        std::int64_t mtime_ns() const override { return 0; }
        // Gives one short read of nine letters and a newline, then fails. As size() promises 100
        // bytes, the reader has to ask again and meets the error.
        Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) override {
            if (offset > 0) return err(std::make_error_code(std::errc::io_error));
            std::fill(buf.begin(), buf.begin() + 10, 'a');
            buf[9] = '\n';
            return std::size_t{10};
        }
    } file;
    LineChunkReader reader(64);
    int blocks = 0;
    auto r = reader.read(file, 0, 100, [&](std::string_view) { ++blocks; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::io_error);
    // The line read before the error was already handed out, so a caller must expect blocks even
    // from a read that fails.
    EXPECT_EQ(blocks, 1);
}

TEST(LineAt, FindsTheLineAroundAPosition) {
    const std::string_view block = "first\nsecond line\nthird\n";
    EXPECT_EQ(line_at(block, 0), "first");
    EXPECT_EQ(line_at(block, 4), "first");
    // The second line covers positions 6 to 16, so this is its first byte and 12 falls on the
    // blank inside it.
    EXPECT_EQ(line_at(block, 6), "second line");
    EXPECT_EQ(line_at(block, 12), "second line");
    EXPECT_EQ(line_at(block, 20), "third");
}

TEST(OrderedParallel, ConsumesInOrderWithBoundedLookahead) {
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        std::atomic<int> running{0}, most{0};
        std::vector<std::size_t> order;
        std::size_t max_ahead = 0;
        std::atomic<std::size_t> started{0};
        ordered_parallel<std::size_t>(
            200, threads, 4, "test-ordered",
            [&](std::size_t i) {
                // A plain load-then-store could lower the mark under another worker.
                std::size_t seen = started;
                // A failed exchange reloads seen, so the loop ends once the mark is at least i.
                while (i > seen && !started.compare_exchange_weak(seen, i)) {
                }
                const int now = ++running;
                int m = most;
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                // Delays some items so that later ones can finish first and have to wait for their
                // turn.
                if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
                return i * 2;
            },
            [&](std::size_t i, std::size_t&& r) {
                EXPECT_EQ(r, i * 2);
                order.push_back(i);
                // Cannot wrap below zero: the worker raised the mark to at least i before it
                // returned this result.
                max_ahead = std::max(max_ahead, started.load() - i);
            });
        ASSERT_EQ(order.size(), 200u);
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
        EXPECT_LE(most.load(), static_cast<int>(threads));
        EXPECT_LE(max_ahead, std::max<std::size_t>(4, threads) + 1) << "workers wait for the consumer";
    }
}

TEST(OrderedParallel, WorkerExceptionReachesTheCaller) {
    std::size_t consumed = 0;
    EXPECT_THROW(ordered_parallel<int>(
                     50, 4, 8, "test-ordered",
                     [](std::size_t i) -> int {
                         if (i == 20) throw std::runtime_error("boom");
                         return 0;
                     },
                     [&](std::size_t, int&&) { ++consumed; }),
                 std::runtime_error);
    // Items 0 to 19 are the most that can come before the failing one in order; fewer is allowed.
    EXPECT_LE(consumed, 20u);
}
