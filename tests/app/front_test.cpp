// The front program `tallyhand` as users and Claude Code start it: the
// status line it answers itself, every other start handed to the desktop
// program beside it in the same process.
#include "app/start/front.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/launch.hpp"
#include "platform/programs.hpp"
#include "tallyhand/version.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
namespace fs = std::filesystem;

namespace {

// A copy of the built front in a folder of the test's own, so what sits
// beside it (the desktop program) is the test's to choose.
class FrontProgram : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        fs::copy_file(TALLYHAND_EXE, front);
    }
    // Runs `script` under /bin/sh with the front's path as $0.
    platform::RunOutput run(const std::string& script, const std::string& input = "",
                            std::vector<std::pair<std::string, std::string>> more_env = {}) {
        platform::LaunchRequest job;
        job.program = "/bin/sh";
        job.args = {"-c", script, front.string()};
        job.stdin_data = input;
        job.env_set = {{"TALLYHAND_DATA_DIR", (tmp / "data").string()}, {"FRONT_TEST_MARK", "kept as it was"}};
        job.env_set.insert(job.env_set.end(), more_env.begin(), more_env.end());
        job.time_limit = std::chrono::seconds(30);
        auto out = platform::launcher().run(job);
        EXPECT_TRUE(out.ok());
        return out.ok() ? *out : platform::RunOutput{};
    }
    // A stand-in desktop program: reports its process id, arguments and one
    // variable, then ends with code 7.
    void stand_in_desktop(fs::perms mode = fs::perms::owner_all) {
        write_file(desktop,
                   "#!/bin/sh\necho \"pid=$$\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\n"
                   "echo \"mark=$FRONT_TEST_MARK\"\ntouch \"$(dirname \"$0\")/ran\"\nexit 7\n");
        fs::permissions(desktop, mode);
    }
    TempDir tmp;
    fs::path dir = tmp / "Program Files" / "Tally Hand";
    fs::path front = dir / platform::kFrontProgramFile;
    fs::path desktop = dir / platform::kDesktopProgramFile;
};

}  // namespace

TEST_F(FrontProgram, HandsEveryOtherStartToTheDesktopProgramInTheSameProcess) {
    stand_in_desktop();
    // The shell prints its own id and then becomes the front, which becomes
    // the desktop program: one process id throughout.
    auto out = run("echo \"pid=$$\"; exec \"$0\" --data-dir \"/a b\" 'tallyhand://session/3f2a' ''");
    EXPECT_EQ(out.exit_code, std::optional<int>(7)) << out.err;
    const auto first = out.out.substr(0, out.out.find('\n') + 1);
    EXPECT_EQ(out.out, first + first +
                           "arg=--data-dir\narg=/a b\narg=tallyhand://session/3f2a\narg=\n"
                           "mark=kept as it was\n");
    EXPECT_EQ(out.err, "");

    // Another spelling of "--statusline" is not the status line.
    for (const std::string first_arg : {"--Statusline", "--statusline=1"}) {
        auto other = run("exec \"$0\" '" + first_arg + "' --statusline", "{}");
        EXPECT_EQ(other.exit_code, std::optional<int>(7)) << first_arg;
        EXPECT_NE(other.out.find("arg=" + first_arg + "\narg=--statusline\n"), std::string::npos) << other.out;
    }
}

TEST_F(FrontProgram, AnswersTheStatusLineItselfWithoutTheDesktopProgram) {
    stand_in_desktop();
    const std::string doc = "{\"session_id\": \"3f2a9c1e-0b7d\", \"cost\": 1}\n";
    auto out = run("\"$0\" --statusline | cat", doc);
    EXPECT_EQ(out.exit_code, std::optional<int>(0));
    EXPECT_EQ(out.out, doc);
    EXPECT_FALSE(fs::exists(dir / "ran")) << "the desktop program never starts for the status line";
    EXPECT_EQ(read_file(tmp / "data" / "statusline" / "3f2a9c1e-0b7d.json"), doc);
}

// A status-line command written by hand may put the mode's own options first;
// it is still the status line, never a start of the desktop application
// (whose "already running" would become the status line). A folder it cannot
// use saves nothing and says why where Claude Code does not show it.
TEST_F(FrontProgram, StatusLineAfterItsOwnOptionsIsStillTheStatusLine) {
    stand_in_desktop();
    const std::string doc = "{\"session_id\": \"3f2a9c1e-0b7d\", \"cost\": 1}\n";
    const fs::path other = tmp / "other";
    const std::string saved_in_env = (tmp / "data" / "statusline" / "3f2a9c1e-0b7d.json").string();
    const std::string saved_in_other = (other / "statusline" / "3f2a9c1e-0b7d.json").string();
    struct Case {
        std::string args;
        std::string out;    // the echo
        std::string saved;  // the capture file written; empty: none anywhere
        std::string err;
    };
    const Case cases[] = {
        {"--data-dir '" + other.string() + "' --statusline", doc, saved_in_other, ""},
        {"--data-dir='" + other.string() + "' --quiet --statusline", "", saved_in_other, ""},
        {"--quiet --statusline", "", saved_in_env, ""},
        {"--statusline --data-dir relative", doc, "",
         "Tallyhand needs a full path after --data-dir, not \"relative\". This status line was not saved, so "
         "Tallyhand cannot show its figures.\n"},
        {"--data-dir relative --statusline --quiet", "", "",
         "Tallyhand needs a full path after --data-dir, not \"relative\". This status line was not saved, so "
         "Tallyhand cannot show its figures.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove_all(tmp / "data");
        fs::remove_all(other);
        auto out = run("exec \"$0\" " + c.args, doc);
        EXPECT_EQ(out.exit_code, std::optional<int>(0));
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(out.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "ran")) << "the desktop program started";
        for (const std::string& place : {saved_in_env, saved_in_other})
            EXPECT_EQ(fs::exists(place), place == c.saved) << place;
        if (!c.saved.empty()) {
            EXPECT_EQ(read_file(c.saved), doc);
        }
    }
}

TEST_F(FrontProgram, ADesktopProgramThatCannotStartIsOneSentence) {
    struct Case {
        const char* name;
        bool present;
        std::string sentence;
    };
    const Case cases[] = {
        {"missing", false,
         "Tallyhand cannot start because its desktop program " + desktop.string() +
             " is missing; install Tallyhand again.\n"},
        {"not executable", true,
         "Tallyhand cannot start its desktop program " + desktop.string() + " (Permission denied).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(desktop);
        if (c.present) stand_in_desktop(fs::perms::owner_read | fs::perms::owner_write);
        auto out = run("exec \"$0\"");
        EXPECT_EQ(out.exit_code, std::optional<int>(1));
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, c.sentence);
    }
}

// "--version" and "--help" are answered by the front itself; an option it
// does not know is one sentence and exit code 2. None of them starts the
// desktop program or touches the data folder.
TEST_F(FrontProgram, AnswersVersionHelpAndUnknownOptionsWithoutStartingAnything) {
    stand_in_desktop();
    struct Case {
        std::string args;
        int code;
        std::string out, err;  // err empty: nothing on standard error
    };
    const std::string version = "Tallyhand " + std::string(kVersion) + "\n";
    const std::string unknown =
        "Tallyhand doesn't know the option \"--verbose\". Run tallyhand --help to see the options.\n";
    const std::string usage = "Usage: tallyhand [--data-dir FOLDER] [LINK]. Run tallyhand --help to see the options.\n";
    const Case cases[] = {
        {"--version", 0, version, ""},
        {"'tallyhand://session/3f2a' --version", 0, version, ""},
        {"--help", 0, "", ""},
        {"--verbose", 2, "", unknown},
        {"--data-dir /tmp/elsewhere --verbose", 2, "", unknown},
        {"-x", 2, "", "Tallyhand doesn't know the option \"-x\". Run tallyhand --help to see the options.\n"},
        // A folder missing after --data-dir, or a word that is neither an
        // option nor a link, would start the program as if never typed.
        {"--data-dir", 2, "", "Tallyhand needs a folder after --data-dir. " + usage},
        {"'tallyhand://session/3f2a' --data-dir", 2, "", "Tallyhand needs a folder after --data-dir. " + usage},
        {"start", 2, "", "Tallyhand doesn't know what to do with \"start\". " + usage},
        {"--data-dir /tmp/elsewhere /tmp/other", 2, "",
         "Tallyhand doesn't know what to do with \"/tmp/other\". " + usage},
        {"- --version", 2, "", "Tallyhand doesn't know what to do with \"-\". " + usage},
        // The status line's own options mean nothing to a start of the application.
        {"--quiet", 2, "", "Tallyhand takes --quiet only with --statusline. " + usage},
        {"'tallyhand://session/3f2a' --Quiet", 2, "", "Tallyhand takes --quiet only with --statusline. " + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto out = run("exec \"$0\" " + c.args);
        EXPECT_EQ(out.exit_code, std::optional<int>(c.code)) << out.err;
        if (c.args == "--help") {
            EXPECT_NE(out.out.find("Usage: tallyhand"), std::string::npos) << out.out;
            for (const char* option : {"--version", "--statusline", "--quiet", "--data-dir"})
                EXPECT_NE(out.out.find(option), std::string::npos) << option << out.out;
        } else {
            EXPECT_EQ(out.out, c.out);
        }
        EXPECT_EQ(out.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "ran")) << "the desktop program started";
        EXPECT_FALSE(fs::exists(tmp / "data")) << "the data folder was made";
    }
}

// "--data-dir" in either form and in any position names the folder the run
// uses, whichever of the two programs is started; a folder it cannot use is a
// usage mistake. The folders named lie in a folder open to all, which the
// start refuses in a sentence naming the data folder it resolved: that names
// the folder used without starting the whole application.
TEST(DataDirOption, EveryFormNamesTheFolderBothProgramsUse) {
    TempDir tmp;
    const fs::path open = tmp / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string a = (open / "a").string(), b = (open / "b").string(), env_data = (open / "env").string();
    const std::string link = "tallyhand://session/3f2a";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string used;      // the data folder the start resolved (exit code 1)
        std::string sentence;  // the usage mistake (exit code 2)
    };
    const Case cases[] = {
        {{}, 1, env_data, ""},
        {{link}, 1, env_data, ""},
        {{"--data-dir", a}, 1, a, ""},
        {{"--data-dir=" + a}, 1, a, ""},
        {{link, "--data-dir", a}, 1, a, ""},
        {{link, "--data-dir=" + a}, 1, a, ""},
        {{"--Data-Dir=" + a, link}, 1, a, ""},
        {{"--data-dir", "rel"}, 2, "", "Tallyhand needs a full path after --data-dir, not \"rel\"."},
        {{link, "--data-dir=rel"}, 2, "", "Tallyhand needs a full path after --data-dir, not \"rel\"."},
        {{"--data-dir="}, 2, "", "Tallyhand needs a folder after --data-dir."},
        {{link, "--data-dir"}, 2, "", "Tallyhand needs a folder after --data-dir."},
        {{"--data-dir", a, "--data-dir=" + b}, 2, "", "Tallyhand takes --data-dir only once."},
        {{"--data-dir=" + a, "--data-dir", a}, 2, "", "Tallyhand takes --data-dir only once."},
    };
    const fs::path front = TALLYHAND_EXE;
    for (const fs::path& program : {front, platform::desktop_program_beside(front)}) {
        for (const auto& c : cases) {
            std::string shown = program.filename().string();
            for (const auto& arg : c.args) shown += " " + arg;
            SCOPED_TRACE(shown);
            platform::LaunchRequest job;
            job.program = program;
            job.args = c.args;
            job.env_set = {{"TALLYHAND_DATA_DIR", env_data},
                           {"TALLYHAND_CLAUDE_DIR", (tmp / "claude").string()},
                           {"ASAN_OPTIONS", "detect_leaks=0"}};
            job.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
            job.time_limit = std::chrono::seconds(60);
            auto out = platform::launcher().run(job);
            ASSERT_TRUE(out.ok()) << out.error();
            EXPECT_EQ(out->exit_code, std::optional<int>(c.code)) << out->err;
            if (c.code == 1) {
                EXPECT_EQ(out->err.rfind("Tallyhand will not use its data folder " + c.used + " because other users may "
                                         "write in the folder " + open.string() + " ",
                                         0),
                          0u)
                    << out->err;
            } else {
                EXPECT_EQ(out->err.rfind(c.sentence + " Usage: tallyhand", 0), 0u) << out->err;
            }
            EXPECT_TRUE(fs::is_empty(open)) << "a refused start makes nothing";
        }
    }
}

// Claude Code reads a relative CLAUDE_CONFIG_DIR against each session's own
// folder: no one folder would be the sessions', so the start is refused in a
// sentence before anything is made, whichever program is started. A full
// path starts as usual (here up to the refusal of a data folder open to all,
// which shows the start got past the check).
TEST(ClaudeConfigDir, ARelativeFolderIsRefusedBeforeAnythingStarts) {
    TempDir tmp;
    const fs::path open = tmp / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string data = (open / "data").string();
    struct Case {
        std::string value;
        int code;
        std::string err_begins;
    };
    const Case cases[] = {
        {"claude-config", 2,
         "Tallyhand needs CLAUDE_CONFIG_DIR to be a full path, not \"claude-config\": Claude Code reads a relative "
         "one from each session's own folder, so Tallyhand could not find its settings, sessions and transcripts.\n"},
        {"./.claude", 2, "Tallyhand needs CLAUDE_CONFIG_DIR to be a full path, not \"./.claude\": "},
        {(tmp / "claude").string(), 1, "Tallyhand will not use its data folder " + data + " "},
    };
    const fs::path front = TALLYHAND_EXE;
    for (const fs::path& program : {front, platform::desktop_program_beside(front)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program.filename().string() + " with " + c.value);
            platform::LaunchRequest job;
            job.program = program;
            job.env_set = {{"TALLYHAND_DATA_DIR", data},
                           {"CLAUDE_CONFIG_DIR", c.value},
                           {"ASAN_OPTIONS", "detect_leaks=0"}};
            job.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "TALLYHAND_CLAUDE_DIR"};
            job.time_limit = std::chrono::seconds(60);
            auto out = platform::launcher().run(job);
            ASSERT_TRUE(out.ok()) << out.error();
            EXPECT_EQ(out->exit_code, std::optional<int>(c.code)) << out->err;
            EXPECT_EQ(out->err.rfind(c.err_begins, 0), 0u) << out->err;
            EXPECT_TRUE(fs::is_empty(open)) << "a refused start makes nothing";
        }
    }
}
