#include "app/data/logging.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
namespace fs = std::filesystem;

namespace {

std::uint64_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

// A writer whose renames onto chosen names fail, counting every attempt.
class FlakyRenameWriter : public RollingLogWriter {
public:
    using RollingLogWriter::RollingLogWriter;
    std::string fail_onto;  // file name whose rename target fails
    int attempts = 0;

protected:
    std::error_code rename_file(const fs::path& from, const fs::path& to) override {
        ++attempts;
        if (!fail_onto.empty() && to.filename() == fail_onto) return std::make_error_code(std::errc::permission_denied);
        return RollingLogWriter::rename_file(from, to);
    }
};

}  // namespace

TEST(RollingLogWriter, OpensLazilyAndAppendsAfterARestart) {
    TempDir tmp;
    const fs::path logs = tmp / "a/logs";
    {
        RollingLogWriter w(logs, kLogFileName);
        EXPECT_FALSE(fs::exists(logs));
        ASSERT_TRUE(w.write(""));
        EXPECT_FALSE(fs::exists(logs));  // an empty line is nothing to do
        ASSERT_TRUE(w.write("first\n"));
        EXPECT_EQ(w.size(), 6u);
    }
    RollingLogWriter again(logs, kLogFileName);
    ASSERT_TRUE(again.write("second\n"));
    EXPECT_EQ(again.size(), 13u);
    EXPECT_EQ(read_file(logs / kLogFileName), "first\nsecond\n");
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RollingLogWriter, RollsOnlyWhenTheLineWouldPassTheLimit) {
    struct Case {
        std::uint64_t existing;
        std::size_t line;
        bool rolls;
    };
    const Case cases[] = {
        {1048000, 600, true},
        {1048000, 576, false},  // ends at exactly the limit
        {0, 2000000, false},    // an over-long line goes whole into an empty file
        {10, 2000000, true},    // ... or into a fresh one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.existing) + "+" + std::to_string(c.line));
        TempDir tmp;
        const fs::path log = tmp / kLogFileName;
        if (c.existing) write_file(log, std::string(c.existing, 'o'));
        RollingLogWriter w(tmp.path(), kLogFileName);
        std::string line(c.line - 1, 'n');
        line += '\n';
        ASSERT_TRUE(w.write(line));
        if (c.rolls) {
            EXPECT_EQ(size_of(tmp / "tallyhand.log.1"), c.existing);
            EXPECT_EQ(size_of(log), c.line);
        } else {
            EXPECT_FALSE(fs::exists(tmp / "tallyhand.log.1"));
            EXPECT_EQ(size_of(log), c.existing + c.line);
        }
        EXPECT_EQ(w.size(), size_of(log));
    }
}

TEST(RollingLogWriter, RollShiftsBackupsAndDropsTheOldest) {
    TempDir tmp;
    write_file(tmp / "tallyhand.log", std::string(kLogFileLimit, 'c'));
    write_file(tmp / "tallyhand.log.1", "one");
    write_file(tmp / "tallyhand.log.2", "two");
    RollingLogWriter w(tmp.path(), kLogFileName);
    ASSERT_TRUE(w.write("new\n"));
    EXPECT_EQ(read_file(tmp / "tallyhand.log"), "new\n");
    EXPECT_EQ(size_of(tmp / "tallyhand.log.1"), kLogFileLimit);
    EXPECT_EQ(read_file(tmp / "tallyhand.log.2"), "one");
}

// A roll whose rename fails must not be repeated on every line: each repeat
// would shift the backups again and lose them within two lines.
TEST(RollingLogWriter, FailedRollBacksOffAndKeepsTheBackups) {
    TempDir tmp;
    write_file(tmp / "tallyhand.log", std::string(kLogFileLimit - 10, 'c'));
    write_file(tmp / "tallyhand.log.1", "one");
    write_file(tmp / "tallyhand.log.2", "two");
    FlakyRenameWriter w(tmp.path(), kLogFileName);
    w.fail_onto = "tallyhand.log.1";

    const std::string line(99, 'x');
    ASSERT_TRUE(w.write(line + "\n"));
    EXPECT_EQ(w.attempts, 2);  // .1 -> .2 went, the file -> .1 did not
    EXPECT_EQ(read_file(tmp / "tallyhand.log.2"), "one");
    EXPECT_EQ(size_of(tmp / "tallyhand.log"), kLogFileLimit + 90);  // appended, not lost

    // Lines keep going to the file without new roll attempts ...
    std::uint64_t written = 100;
    while (written + 100 < kRollRetryBytes) {
        ASSERT_TRUE(w.write(line + "\n"));
        written += 100;
    }
    EXPECT_EQ(w.attempts, 2);
    EXPECT_EQ(read_file(tmp / "tallyhand.log.2"), "one");

    // ... until the file has grown by the retry stretch; then the roll is
    // tried once more, and with the obstacle gone it succeeds.
    w.fail_onto.clear();
    const auto big = size_of(tmp / "tallyhand.log");
    while (w.attempts == 2) ASSERT_TRUE(w.write(line + "\n"));
    EXPECT_EQ(w.attempts, 3);  // no first backup to shift this time
    EXPECT_EQ(read_file(tmp / "tallyhand.log.2"), "one");
    EXPECT_GE(size_of(tmp / "tallyhand.log.1"), big);
    EXPECT_EQ(size_of(tmp / "tallyhand.log"), 100u);
}

TEST(RollingLogWriter, FirstBackupThatCannotMoveIsNotOverwritten) {
    TempDir tmp;
    write_file(tmp / "tallyhand.log", std::string(kLogFileLimit, 'c'));
    write_file(tmp / "tallyhand.log.1", "one");
    FlakyRenameWriter w(tmp.path(), kLogFileName);
    w.fail_onto = "tallyhand.log.2";
    ASSERT_TRUE(w.write("x\n"));
    EXPECT_EQ(read_file(tmp / "tallyhand.log.1"), "one");
    EXPECT_EQ(size_of(tmp / "tallyhand.log"), kLogFileLimit + 2);
}

TEST(RollingLogWriter, UnusableFolderFailsTheLine) {
    TempDir tmp;
    write_file(tmp / "logs", "a file, not a folder");
    RollingLogWriter w(tmp / "logs", kLogFileName);
    EXPECT_FALSE(w.write("lost\n"));
    EXPECT_FALSE(w.is_open());
}

TEST(RollingLogWriter, NeverWritesThroughALinkOrIntoASpecialFile) {
    TempDir tmp;
    fs::create_directories(tmp / "logs");
    write_file(tmp / "victim", "keep\n");
    fs::create_symlink(tmp / "victim", tmp / "logs" / kLogFileName);
    RollingLogWriter linked(tmp / "logs", kLogFileName);
    EXPECT_FALSE(linked.write("planted\n"));
    EXPECT_EQ(read_file(tmp / "victim"), "keep\n");

    // A FIFO would block the writer thread forever on open.
    fs::remove(tmp / "logs" / kLogFileName);
    ASSERT_EQ(::mkfifo((tmp / "logs" / kLogFileName).c_str(), 0600), 0);
    RollingLogWriter fifo(tmp / "logs", kLogFileName);
    EXPECT_FALSE(fifo.write("blocked?\n"));
    EXPECT_FALSE(fifo.is_open());
}

TEST(LogFilterChoice, EnvironmentRules) {
    struct Case {
        const char* filter;
        const char* debug;
        log::Level level;
        const char* target;
        bool on;
    };
    const Case cases[] = {
        {nullptr, nullptr, log::Level::Info, "tallyhand_lib", true},
        {nullptr, nullptr, log::Level::Debug, "tallyhand_lib", false},
        {nullptr, "1", log::Level::Debug, "tallyhand_lib", true},
        {nullptr, "true", log::Level::Debug, "tallyhand_lib", false},
        {nullptr, "0", log::Level::Debug, "tallyhand_lib", false},
        {nullptr, " 1", log::Level::Debug, "tallyhand_lib", false},
        {"warn", "1", log::Level::Info, "tallyhand_lib", false},
        {"info,keelson_core=trace", nullptr, log::Level::Trace, "keelson_core::engine", true},
        {"x=loud", "1", log::Level::Debug, "tallyhand_lib", true},  // invalid: falls back
        {"x=loud", nullptr, log::Level::Debug, "tallyhand_lib", false},
        {"debug,\xff", nullptr, log::Level::Debug, "tallyhand_lib", false},  // not UTF-8
        {"", "1", log::Level::Debug, "tallyhand_lib", true},                 // empty counts as unset
    };
    for (const auto& c : cases) {
        auto f = choose_log_filter(c.filter, c.debug);
        EXPECT_EQ(f.enabled(c.level, c.target), c.on)
            << (c.filter ? c.filter : "(unset)") << " / " << (c.debug ? c.debug : "(unset)");
    }
}

TEST(InitLogging, WritesPlainLinesIntoTheDataFolder) {
    TempDir tmp;
    const Environment env{{"TALLYHAND_DEBUG", "true"}};
    {
        auto guard = init_logging(tmp.path(), env);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(init_logging(tmp.path(), env));  // one pipeline per process
        EXPECT_FALSE(fs::exists(tmp / "logs"));       // nothing until the first line
        log::debug("tallyhand_lib", "hidden at info");
        log::warn("tallyhand_lib::settings", "shown", {{"path", debug_text("C:\\x")}});
    }
    auto body = read_file(tmp / "logs" / kLogFileName);
    ASSERT_TRUE(body);
    EXPECT_TRUE(
        std::regex_match(*body, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN shown path="C:\\\\x"\n)")))
        << *body;
    EXPECT_EQ(body->find('\x1b'), std::string::npos);
}

// Until the claim says whether a start holds the data folder, its lines
// wait: a later start writes nothing into the running copy's log and rolls
// nothing of it, even with that log one line short of its limit; the copy
// that holds the folder gets the lines that waited first, in their order.
TEST(InitLogging, LinesHeldUntilTheClaimGoInFirstOrNowhere) {
    for (const bool holds : {true, false}) {
        SCOPED_TRACE(holds ? "the copy that holds the folder" : "a later start");
        TempDir tmp;
        const fs::path file = tmp / "logs" / kLogFileName;
        const std::string running = std::string(kLogFileLimit - 20, 'x') + "\n";
        write_file(file, running);
        LogHold hold;
        {
            auto guard = init_logging(tmp.path(), Environment{}, &hold);
            ASSERT_TRUE(guard);
            log::info("tallyhand_lib", "Tallyhand starting");
            log::info("tallyhand_lib", "claiming");
            log::flush();
            EXPECT_EQ(read_file(file), running) << "nothing is written while the claim is open";
            if (holds) {
                hold.release();
            } else {
                hold.discard();
            }
            log::info("tallyhand_lib", "after the claim");
        }
        if (!holds) {
            EXPECT_EQ(read_file(file), running);
            EXPECT_FALSE(fs::exists(tmp / "logs" / (std::string(kLogFileName) + ".1")));
            continue;
        }
        EXPECT_EQ(read_file(tmp / "logs" / (std::string(kLogFileName) + ".1")), running);
        const auto body = read_file(file).value_or("");
        const auto first = body.find("INFO Tallyhand starting");
        const auto second = body.find("INFO claiming");
        const auto third = body.find("INFO after the claim");
        EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos)
            << body;
    }
}

TEST(DebugText, Escapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/a/.local/share/tallyhand", "\"/home/a/.local/share/tallyhand\""},
        {"C:\\Users\\a", "\"C:\\\\Users\\\\a\""},
        {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
        {"\x01", "\"\\u{1}\""},
        {"é", "\"é\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(debug_text(in), want);
}
