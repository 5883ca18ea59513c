// What a person reads when the terminal side fails: the technical words of
// tmux and of the search path become sentences, and the log keeps them.
#include <gtest/gtest.h>

#include "app/commands/session_commands.hpp"
#include "app/terminal/plain_words.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

const std::string kClaudeMissing =
    "Claude Code could not be started because its claude command was not found. Install Claude Code, or start "
    "Tallyhand from a place where claude is on the PATH.";
const std::string kTmuxGone =
    "tmux is not answering (its server may have stopped), so the session's terminal could not be reached.";

}  // namespace

TEST(PlainTerminalWords, TechnicalCausesBecomeSentences) {
    struct Case {
        std::string error;
        std::optional<std::string> shown;  // none: shown as it is
    };
    const Case cases[] = {
        {"could not start tmux tabs (claude was not found on the search path) or a tmux session (claude was not "
         "found on the search path)",
         kClaudeMissing},
        {"error connecting to /tmp/tmux-1000/default (No such file or directory)", kTmuxGone},
        {"no server running on /tmp/tmux-1000/default", kTmuxGone},
        {"lost server", kTmuxGone},
        {"tmux is not installed (it was not found on the search path)",
         "tmux is not installed. Tallyhand opens and finds Claude Code sessions through tmux on this computer; "
         "install it and try again."},
        {"env was not found on the search path",
         "Claude Code could not be started because this computer's env program was not found on the PATH."},
        {"could not start tmux: The program tmux was not found on the search path.",
         "tmux could not be started, so the session's terminal could not be reached."},
        {"the terminal did not answer in time", "The terminal did not answer in time. Try again in a moment."},
        // Our own sentences pass unchanged.
        {"could not reach the session's console: the process does not run in a tmux pane", std::nullopt},
        {"the session's folder no longer exists: /work/gone", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        test::LogCapture log;
        EXPECT_EQ(plain_terminal_failure(c.error), c.shown);
        const std::string shown = terminal_error_for_person(c.error, "jump to a session");
        EXPECT_EQ(shown, c.shown.value_or(c.error));
        // A replaced text is kept in the log; one shown as it is needs no line.
        EXPECT_EQ(log.contains({"WARN", "terminal failure", "doing=jump to a session"}), c.shown.has_value());
    }
}

// The page's command answers with the sentence, not with tmux's words.
TEST(PlainTerminalWords, ANewSessionThatTmuxRefusesSaysWhy) {
    test::LogCapture log;
    test::TerminalRig rig;
    ASSERT_TRUE(rig.shell.handle().manage(rig.ctx));
    const std::string raw = "error connecting to /tmp/tmux-1000/default (No such file or directory)";
    rig.host->tabs_launch_error = raw;
    rig.host->console_launch_error = raw;
    NewSessionArgs args;
    args.cwd = rig.dir.path().string();
    args.name = "fix";
    const platform::AppHandle app = rig.shell.handle();
    const std::string label = "popup";
    auto answer = new_session_command(commands::Caller{app, label}, args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kTmuxGone);
    EXPECT_TRUE(log.contains({"terminal failure", "error connecting to /tmp/tmux-1000/default"}));
}
