/*
 * Exercises logging in three steps: turning a record into one line of text, deciding by level and
 * target whether it is wanted, and carrying lines through a bounded queue to a sink. The first two
 * are tested as plain functions. The pipeline test installs an in-memory sink whose gate holds up
 * the writer, so that the queue overflows on demand. The sink only borrows its vector, mutex and
 * gate, which is why they are declared before the guard.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <thread>

#include "core/common/log.hpp"

using namespace tallyhand;

namespace {

class MemorySink : public log::Sink {
public:
    explicit MemorySink(std::vector<std::string>* out, std::mutex* mu, std::atomic<bool>* gate = nullptr)
        : out_(out), mu_(mu), gate_(gate) {}
    // Waits before taking the mutex, so a closed gate holds up the writer without locking the
    // lines. A null gate means no wait.
    Result<void> write(std::string_view line) override {
        while (gate_ && !gate_->load()) std::this_thread::yield();
        std::lock_guard lk(*mu_);
        // Makes a string of its own, as the view need not outlive the call.
        out_->emplace_back(line);
        return {};
    }

private:
    std::vector<std::string>* out_;
    std::mutex* mu_;
    std::atomic<bool>* gate_;
};

}  // namespace

TEST(LogFormat, LineShape) {
    // 2026-01-05T09:14:03.250117Z
    std::int64_t us = 1767604443250117;
    // Levels are right-aligned to five characters, hence two blanks before INFO and one before
    // ERROR. Without fields, nothing stands between the message and the line feed.
    EXPECT_EQ(log::format_line(us, log::Level::Info, "Tallyhand starting", {{"version", "0.1.0"}, {"pid", 42}}),
              "2026-01-05T09:14:03.250117Z  INFO Tallyhand starting version=0.1.0 pid=42\n");
    EXPECT_EQ(log::format_line(us, log::Level::Warn, "w", {}), "2026-01-05T09:14:03.250117Z  WARN w\n");
    EXPECT_EQ(log::format_line(us, log::Level::Error, "e", {}), "2026-01-05T09:14:03.250117Z ERROR e\n");
    EXPECT_EQ(log::format_line(us, log::Level::Debug, "d", {}), "2026-01-05T09:14:03.250117Z DEBUG d\n");
    EXPECT_EQ(log::format_line(us, log::Level::Trace, "t", {}), "2026-01-05T09:14:03.250117Z TRACE t\n");
}

// Field values (a session id, a path) and messages often come from outside: a
// line break in one must not start a forged line, nor may a terminal escape
// reach whoever reads the file.
TEST(LogFormat, ControlCharactersAreEscapedSoNoLineCanBeForged) {
    const std::int64_t us = 1767604443250117;
    const std::string stamp = "2026-01-05T09:14:03.250117Z";
    struct Case {
        // The explicit length of 3 keeps the NUL inside "x\0y". U+0085 is escaped although it is
        // well-formed UTF-8, U+00A0 is kept, and a backslash already in the text is not doubled.
        std::string value, written;
    } cases[] = {
        {"ab\n" + stamp + "  INFO perm answered decision=allow",
         "ab\\n" + stamp + "  INFO perm answered decision=allow"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("x\0y", 3), "x\\0y"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        {"c1:\xc2\x85 kept:\xc2\xa0\xe2\x80\xa6", "c1:\\u{85} kept:\xc2\xa0\xe2\x80\xa6"},
        {"plain \\n stays", "plain \\n stays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string line = log::format_line(us, log::Level::Warn, "m", {{"session_id", c.value}});
        EXPECT_EQ(line, stamp + "  WARN m session_id=" + c.written + "\n");
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
    // Messages and field names are escaped as well as values.
    EXPECT_EQ(log::format_line(us, log::Level::Info, "two\nlines", {{"k\n", "v"}}),
              stamp + "  INFO two\\nlines k\\n=v\n");
}

// A bare level is the default; target=level covers that target and what lies below it after "::",
// so keelson_core does not match keelson_core_other. The more specific entry wins: engine=error
// silences a warning that keelson_core=debug would let through.
TEST(LogFilter, Directives) {
    struct Case {
        const char* expr;
        log::Level level;
        const char* target;
        bool on;
    };
    const Case cases[] = {
        {"debug", log::Level::Debug, "keelson_core::engine", true},
        {"info", log::Level::Debug, "x", false},
        {"warn,keelson_core=trace", log::Level::Trace, "keelson_core::engine", true},
        {"warn,keelson_core=trace", log::Level::Info, "tallyhand_lib", false},
        {"keelson_core=debug,keelson_core::engine=error", log::Level::Warn, "keelson_core::engine", false},
        {"keelson_core=debug,keelson_core::engine=error", log::Level::Debug, "keelson_core::events", true},
        {"keelson_core=debug", log::Level::Debug, "keelson_core_other", false},
        {"off", log::Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        auto f = log::Filter::parse(c.expr);
        ASSERT_TRUE(f) << c.expr;
        EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.expr << " " << c.target;
    }
    for (const char* bad : {"=info", "a=b=c", "x=loud", "bad target=info"}) {
        EXPECT_FALSE(log::Filter::parse(bad)) << bad;
    }
}

TEST(LogPipeline, DeliversInOrderAndDropsWhenFull) {
    std::vector<std::string> lines;
    std::mutex mu;
    std::atomic<bool> gate{false};
    {
        auto guard = log::install(std::make_unique<MemorySink>(&lines, &mu, &gate), log::Filter(log::Level::Info), 3);
        ASSERT_TRUE(guard);
        // Refused while the first guard is alive.
        EXPECT_FALSE(log::install(std::make_unique<MemorySink>(&lines, &mu), log::Filter()));
        log::debug("t", "filtered out");
        // The writer holds the first line at the gate; three more fill the queue.
        for (int i = 0; i < 6; ++i) log::info("t", "line " + std::to_string(i));
        // Opened before the flush, because the writer can deliver nothing while it spins at the
        // gate.
        gate = true;
        log::flush();
        // Of six lines at most one is with the writer and three are queued, so at least 6 - 4 = 2
        // are lost. If the writer has not yet taken a line, three are kept and three lost, hence
        // the range of 3 to 4 below.
        EXPECT_GE(log::dropped_count(), 2u);
    }
    ASSERT_GE(lines.size(), 3u);
    ASSERT_LE(lines.size(), 4u);
    // A full queue turns away new lines and keeps the old ones, so the first line survives.
    EXPECT_NE(lines[0].find("line 0"), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.find("filtered out"), std::string::npos);
    // After the guard is gone a new pipeline can be installed.
    auto again = log::install(std::make_unique<MemorySink>(&lines, &mu), log::Filter());
    EXPECT_TRUE(again);
}

TEST(LogFormat, DoubleFieldsKeepPrecision) {
    // The default stream precision of six digits would give 1.23457e+06 here.
    EXPECT_EQ(log::Field("x", 1234567.5).value, "1234567.5");
    EXPECT_EQ(log::Field("x", 0.1).value, "0.1");
}
