// The background compact: the outcome lines with a scripted launcher, and a
// real run of a stand-in `claude` first on PATH that records what it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/terminal/compact.hpp"
#include "app/terminal/session_jump.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/linux/launch_linux.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
constexpr const char* kId = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The exit code alone chooses between the success and failure lines, and a launcher error has a
// line of its own. Each case also lists text that must be missing, so a run logged as both
// outcomes would fail.
TEST(BackgroundCompact, OutcomesReachTheLog) {
    platform::RunOutput failed;
    failed.exit_code = 1;
    // Longer than what the log keeps: a run of 300 must be found and one of 301 must not, which
    // fixes the cut at exactly 300 characters.
    failed.err = std::string(1'000, 'e');
    platform::RunOutput ok_noisy;
    ok_noisy.exit_code = 0;
    ok_noisy.err = "warning: something";
    struct Case {
        const char* what;
        Result<platform::RunOutput> answer;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"not found",
         err(std::string("claude was not found on the search path")),
         {"could not run claude to compact", "claude was not found"},
         {"compacted in the background"}},
        {"exit 1 with a long error",
         failed,
         {"background compact failed", "code=1", "stderr=" + std::string(300, 'e')},
         {std::string(301, 'e')}},
        {"exit 0 with an error text", ok_noisy, {"compacted in the background"}, {"failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::fake::FakeLauncher launcher;
        launcher.script("claude", c.answer);
        test::LogCapture log;
        compact_in_background(launcher, kId, "/work/repo");
        const auto calls = launcher.calls();
        ASSERT_EQ(calls.size(), 1u);
        // The id has to follow --resume directly, and the slash command travels as one separate
        // argument.
        EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{"-p", "--resume", kId, "/compact"}));
        EXPECT_EQ(calls[0].job.cwd, std::optional<fs::path>("/work/repo"));
        EXPECT_FALSE(calls[0].job.stdin_data);
        std::string all;
        for (const auto& l : log.lines()) all += l;
        for (const auto& e : c.expected) EXPECT_NE(all.find(e), std::string::npos) << e;
        for (const auto& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << a;
    }
}

// Covers what the scripted launcher cannot: the search along PATH, the child's working folder, its
// real arguments and its standard input.
TEST(BackgroundCompact, ARealStandInClaudeFirstOnPath) {
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    // The space shows that the folder reaches the child in one piece.
    const fs::path work = dir.path() / "work dir";
    fs::create_directories(bin);
    fs::create_directories(work);
    const fs::path record = dir.path() / "record.txt";
    // The script records its folder and one argument per line, then tries to read a line. At end
    // of input `read` fails and "got-input" is not appended, so the exact match on the record
    // below also proves that the child was given no input. Exit code 3 and the text on the error
    // stream feed the failure line in the log.
    test::write_file(bin / "claude",
                     "#!/bin/sh\n"
                     "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                         record.string() +
                         "'\n"
                         "read line && echo got-input >> '" +
                         record.string() + "'\necho 'compact refused' >&2\nexit 3\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    Environment env = Environment::from_process();
    env.set("PATH", bin.string() + ":" + env.get("PATH").value_or(""));
    platform::LinuxLauncher launcher(env);
    test::LogCapture log;
    // The record and the log are checked right after this call, so it must not return before the
    // child has ended.
    compact_in_background(launcher, kId, work);

    EXPECT_EQ(test::read_file(record),
              std::optional<std::string>(work.string() + "\n-p\n--resume\n" + kId + "\n/compact\n"));
    EXPECT_TRUE(log.contains({"background compact failed", "code=3", "compact refused"}));
}

TEST(BackgroundCompact, TheSessionActionStartsItForASessionThatIsNotRunning) {
    test::TerminalRig rig;
    auto launcher = std::make_shared<platform::fake::FakeLauncher>();
    rig.ctx->terminal->launcher = launcher;
    std::vector<std::string> threads;
    // Runs the body inline instead of on a thread, so the launcher's calls are complete once
    // run_session_action returns and the test needs no waiting. The name is kept to show which
    // thread would have been started.
    rig.ctx->terminal->start_thread = [&](std::string name, std::function<void()> body) -> Result<void> {
        threads.push_back(name);
        body();
        return {};
    };
    rig.add_session(kId, 4444, "Title", "/work/repo");  // pid 4444 is not running
    auto started = run_session_action(*rig.ctx, "compact", kId);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "started");
    EXPECT_EQ(threads, std::vector<std::string>{"tallyhand-compact"});
    ASSERT_EQ(launcher->calls().size(), 1u);
    // Index 2 is the id, after "-p" and "--resume".
    EXPECT_EQ(launcher->calls()[0].job.args[2], kId);

    // This session is added without a folder, and the action answers with an error instead of
    // "started".
    rig.add_session("0b", 4445, "No folder");
    EXPECT_FALSE(run_session_action(*rig.ctx, "compact", "0b"));
}

}  // namespace
}  // namespace tallyhand::app
