// Launching sessions: tab titles, the Windows Terminal / PowerShell / Command
// Prompt forms with Windows inputs, the refusals, and the fallback between a
// host's tabs and its console window (with the recording host).
#include <gtest/gtest.h>

#include "app/terminal/launch.hpp"
#include "platform/fake/fake_terminal.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using platform::fake::FakeTerminalHost;

namespace {
// Most tests here compare whole argument lists or command lines, so the order of the arguments,
// the quoting and the left-out options are all fixed. The Launch tests go through
// start_session_in_terminal and resume_session_in_terminal with a recording host. There the folder
// and the session id are checked before the host is asked for anything, the name is cleaned into a
// tab title, and tabs are tried before a console window. The host records failed attempts as well,
// so an empty launch list means that it was never asked.
const std::string kLaunchId = "0b5f2c8e-1d2a-4c3b-9e8f-123456789abc";
const std::string kLaunchFork = "aaaabbbb-cccc-dddd-eeee-ffff00001111";
const ShellChoice kCmd = command_prompt_shell();
const ShellChoice kPwsh = powershell7_shell();
}  // namespace

// White space of any kind becomes one blank, while the other unwanted characters vanish without
// leaving a gap: "one\x01two" joins into "onetwo", but a line break separates words. Leading
// dashes go too, as the title follows "-n" or "--title" on a command line, where it could be read
// as an option.
TEST(TabTitle, SanitizedForEveryShell) {
    // The length is cut before the end is trimmed: 59 letters and " yz" are cut to 60 characters,
    // the last one a blank, and trimming leaves 59.
    struct Case {
        const char* what;
        std::string name;
        std::string want;
    } cases[] = {
        {"blanks, dashes, a tab and runs of blanks", "  --alpha\tbeta    gamma   ", "alpha beta gamma"},
        {"shell separators dropped", "alpha & beta | gamma", "alpha beta gamma"},
        {"all twelve specials", "a!\"$%&;<>\\^`|b", "ab"},
        {"controls dropped, line breaks become blanks", "one\x01two\nthree\x7f\xc2\x9f!", "onetwo three"},
        {"NEL and no-break space are white space",
         "a\xc2\x85"
         "b\xc2\xa0"
         "c",
         "a b c"},
        {"direction marks dropped",
         "ab\xe2\x80\x8f\xe2\x80\xae"
         "c\xe2\x81\xa6"
         "d",
         "abcd"},
        {"only dashes", "- -- ---", ""},
        {"quotes other than double stay", "it's \xe2\x80\x99quoted\xe2\x80\x99 (x)",
         "it's \xe2\x80\x99quoted\xe2\x80\x99 (x)"},
        {"seventy letters keep sixty", std::string(70, 'x'), std::string(60, 'x')},
        {"cut then trimmed", std::string(59, 'x') + " yz", std::string(59, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_tab_title(c.name), c.want);
    }
    // Sixty characters, not bytes.
    std::string accents;
    // Each letter takes two bytes, so 61 letters are 122 bytes and the sixty that stay are 120. A
    // limit in bytes would leave only thirty.
    for (int i = 0; i < 61; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(sanitize_tab_title(accents), accents.substr(0, 120));
}

// Windows Terminal splits its command line at ";", so a title must not hold one. Other shell
// characters are not tested here.
TEST(TabTitle, WindowsTerminalDropsItsSeparators) {
    EXPECT_EQ(wt_safe_title("say \"hi\"; ls"), "say hi ls");
    EXPECT_EQ(wt_safe_title("  padded  "), "padded");
    // All 79 letters stay, so the limit of sixty does not apply to this function; the blank after
    // them is trimmed once the rest is cut off.
    EXPECT_EQ(wt_safe_title(std::string(79, 'a') + " bcd"), std::string(79, 'a'));
    EXPECT_EQ(wt_safe_title(";\""), "");
}

// Each such quote is doubled with itself, not replaced by a plain one, so PowerShell reads back
// the same character. Curly double quotes do not end the string and stay single. An empty text
// still gives '', which keeps its place as an argument.
TEST(WindowsForms, PowerShellQuotesEveryKindOfSingleQuote) {
    // PowerShell ends a single-quoted string at any of ' and U+2018..U+201B.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"it's", "'it''s'"},
        {"a\xe2\x80\x99 (Start-Process calc) \xe2\x80\x99"
         "b",
         "'a\xe2\x80\x99\xe2\x80\x99 (Start-Process calc) \xe2\x80\x99\xe2\x80\x99"
         "b'"},
        {"\xe2\x80\x98\xe2\x80\x9a\xe2\x80\x9b",
         "'\xe2\x80\x98\xe2\x80\x98\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b'"},
        {"\xe2\x80\x9c"
         "double"
         "\xe2\x80\x9d",
         "'\xe2\x80\x9c"
         "double"
         "\xe2\x80\x9d'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.in), c.want) << c.in;
}

TEST(WindowsForms, ShellChoiceFollowsTheSettingAndThePath) {
    std::vector<std::string> probed;
    // Makes a file check that succeeds only for paths directly in dir and notes every path it is
    // asked about. The folder is copied into the inner lambda, which outlives the parameter;
    // probed is shared by reference.
    auto has_pwsh_in = [&](std::string dir) {
        return [&probed, dir](const std::filesystem::path& p) {
            probed.push_back(p.string());
            return p.parent_path().string() == dir;
        };
    };
    // With the setting on, Command Prompt is taken without a look at the path, even though
    // PowerShell 7 could be found there.
    EXPECT_EQ(choose_shell(true, "C:\\pwsh", has_pwsh_in("C:\\pwsh")), kCmd);
    EXPECT_TRUE(probed.empty());
    EXPECT_EQ(choose_shell(false, "C:\\Windows;C:\\pwsh", has_pwsh_in("C:\\pwsh")), kPwsh);
    // The empty entry between the two semicolons does no harm, and a search that finds nothing
    // ends at Windows PowerShell.
    EXPECT_EQ(choose_shell(false, "C:\\Windows;;C:\\Other", has_pwsh_in("C:\\pwsh")), windows_powershell_shell());
    // A quoted folder may hold a ";"; the quotes are not part of it.
    probed.clear();
    EXPECT_EQ(choose_shell(false, "\"C:\\a;b\";C:\\x", has_pwsh_in("C:\\a;b")), kPwsh);
    // The first path asked about is already the whole folder; a split at every ";" would have
    // asked for a piece of it first. The expected path is built with "/" so that its separator
    // suits the platform running the test.
    EXPECT_EQ(probed.front(), std::filesystem::path("C:\\a;b") / "pwsh.exe");
}

TEST(WindowsForms, NewSessionArgumentsPerShell) {
    // What follows -Command is parsed by PowerShell as code, so the title carries PowerShell
    // quotes inside its own argument. Command Prompt gets the bare text, as the next check shows.
    // --fork-session appears only together with a session to fork.
    EXPECT_EQ(new_session_args(kPwsh, "  two  words ", kLaunchFork),
              (std::vector<std::string>{"pwsh.exe", "-NoLogo", "-NoExit", "-Command", "claude", "--resume", kLaunchFork,
                                        "--fork-session", "-n", "'two words'"}));
    EXPECT_EQ(new_session_args(kCmd, "it's mine", std::nullopt),
              (std::vector<std::string>{"cmd.exe", "/k", "claude", "-n", "it's mine"}));
    // A name of dashes alone leaves no title, and then "-n" has to go as well, or it would stand
    // without a value.
    EXPECT_EQ(new_session_args(kCmd, "---", std::nullopt), (std::vector<std::string>{"cmd.exe", "/k", "claude"}));
    EXPECT_EQ(resume_args(kCmd, kLaunchId), (std::vector<std::string>{"cmd.exe", "/k", "claude", "--resume", kLaunchId}));
}

// The title goes in twice, each time in the form its reader needs: plain after --title for Windows
// Terminal, and in PowerShell quotes after "-n". The terminal's own options come first, since
// everything from the shell's program name onwards is the command the tab runs.
TEST(WindowsForms, WindowsTerminalCommands) {
    // The forked session of two plain words with PowerShell 7 on the path.
    EXPECT_EQ(
        wt_new_session_command(kPwsh, "C:\\work\\proj", "two words", kLaunchFork),
        (std::vector<std::string>{"-w", "0", "new-tab", "-p", "{574e775e-4f2a-5b96-ac1e-a2962a402336}", "--title",
                                  "two words", "-d", "C:\\work\\proj", "pwsh.exe", "-NoLogo", "-NoExit", "-Command",
                                  "claude", "--resume", kLaunchFork, "--fork-session", "-n", "'two words'"}));
    // No title, no --title.
    EXPECT_EQ(wt_resume_command(kCmd, "C:\\p", "\";\"", kLaunchId),
              (std::vector<std::string>{"-w", "0", "new-tab", "-p", "{0caa0dad-35be-5f56-a8ff-afceeeaa6101}", "-d",
                                        "C:\\p", "cmd.exe", "/k", "claude", "--resume", kLaunchId}));
    // Both tabs come from one command: "-w new" appears once, and a ";" standing alone as an
    // argument starts the second new-tab. That is why the semicolon in "B; x" has to go, leaving
    // "B x".
    auto reopen = wt_reopen_command(kCmd, {{"C:\\a", kLaunchId, "A"}, {"C:\\b", kLaunchFork, "B; x"}});
    std::vector<std::string> want{"-w",    "new",     "new-tab", "-p",         kCmd.profile, "--title",  "A",
                                  "-d",    "C:\\a",   "cmd.exe", "/k",         "claude",     "--resume", kLaunchId,
                                  ";",     "new-tab", "-p",      kCmd.profile, "--title",    "B x",      "-d",
                                  "C:\\b", "cmd.exe", "/k",      "claude",     "--resume",   kLaunchFork};
    EXPECT_EQ(reopen, want);
}

TEST(WindowsForms, CommandPromptFallbackLines) {
    // The start command takes its first quoted argument as the window title, so one is always
    // given ahead of the quoted program; without it "pwsh.exe" would become the title.
    EXPECT_EQ(cmd_resume_fallback_line(kPwsh, kLaunchId),
              "/c start \"Claude resume\" \"pwsh.exe\" -NoLogo -NoExit -Command claude --resume " + kLaunchId);
    // Joined with blanks, an unquoted title would reach claude as "-n My" and
    // a stray prompt "Title".
    EXPECT_EQ(cmd_new_session_fallback_line(kCmd, "My Title", std::nullopt),
              "/c start \"Claude\" \"cmd.exe\" /k claude -n \"My Title\"");
    // For PowerShell the title keeps its single quotes in the joined line, with the one in "it's"
    // doubled, where Command Prompt gets double quotes.
    EXPECT_EQ(cmd_new_session_fallback_line(kPwsh, "it's", kLaunchFork),
              "/c start \"Claude\" \"pwsh.exe\" -NoLogo -NoExit -Command claude --resume " + kLaunchFork +
                  " --fork-session -n 'it''s'");
    EXPECT_EQ(cmd_new_session_fallback_line(kCmd, "", std::nullopt), "/c start \"Claude\" \"cmd.exe\" /k claude");
}

// The function answers the names to remove, spelled as they were found, and compares them without
// regard to case. CLAUDE_CONFIG_DIR is the user's own setting and is never among them.
TEST(LaunchEnvironment, ClaudeCodeVariablesStayBehind) {
    Environment inside{{"CLAUDECODE", "1"},
                       {"CLAUDE_PID", "7"},
                       {"claude_code_entrypoint", "cli"},
                       {"CLAUDE_CODE_SSE_PORT", "1"},
                       {"NO_COLOR", "1"},
                       {"CLAUDE_CONFIG_DIR", "/c"},
                       {"PATH", "/bin"}};
    auto names = strip_claudecode_env(inside);
    // Sorted so that the check does not depend on the order of the answer. Byte order puts
    // capitals before "_" and "_" before small letters, hence CLAUDECODE first and
    // claude_code_entrypoint last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CLAUDECODE", "CLAUDE_CODE_SSE_PORT", "CLAUDE_PID", "NO_COLOR",
                                               "claude_code_entrypoint"}));
    // NO_COLOR is removed only next to Claude Code's own variables. Alone it counts as the user's
    // choice and stays.
    Environment outside{{"NO_COLOR", "1"}, {"CLAUDE_CONFIG_DIR", "/c"}};
    EXPECT_TRUE(strip_claudecode_env(outside).empty());
}

TEST(Launch, FoldersWindowsTerminalWouldMisreadAreRefused) {
    FakeTerminalHost host;
    // A semicolon would end the tab's command and begin another, so the last folder would open a
    // second tab running calc; a double quote would upset the quoting of the folder. Starting and
    // resuming refuse alike, with the folder repeated in the error.
    for (std::string folder : {"C:\\a;b", "C:\\say \"hi\"", "/tmp/x;new-tab calc"}) {
        auto started = start_session_in_terminal(host, folder, "name", std::nullopt);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "can't open a terminal in this folder: " + folder);
        auto resumed = resume_session_in_terminal(host, folder, kLaunchId, "t");
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error(), "can't open a terminal in this folder: " + folder);
    }
    // The folder is fine in these two calls, so the refusal comes from the session id alone.
    EXPECT_EQ(resume_session_in_terminal(host, "/tmp", "not-an-id!", "t").error(), "unexpected session id");
    EXPECT_EQ(start_session_in_terminal(host, "/tmp", "n", std::string("x y")).error(), "unexpected session id");
    EXPECT_TRUE(host.launches().empty());
}

TEST(Launch, NewSessionGoesToATabAndAnswersItsTitle) {
    FakeTerminalHost host;
    auto title = start_session_in_terminal(host, "/work/proj", "  -- fix & ship ", kLaunchFork);
    ASSERT_TRUE(title) << title.error();
    // The caller gets the cleaned title, not the name it passed: the dashes and the "&" are gone
    // and the blanks around them have become one.
    EXPECT_EQ(*title, "fix ship");
    auto launches = host.launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].kind, FakeTerminalHost::Launch::tabs);
    EXPECT_EQ(launches[0].placement, platform::TabPlacement::current_window);
    // The host gets claude's arguments without any shell quoting; "fix ship" is a single element
    // here.
    EXPECT_EQ(launches[0].sessions,
              (std::vector<platform::SessionTab>{
                  {"/work/proj", "fix ship", {"--resume", kLaunchFork, "--fork-session", "-n", "fix ship"}}}));
    // A name that leaves no title: neither a tab title nor "-n".
    host.tabs_launch_error.reset();
    auto untitled = start_session_in_terminal(host, "/work/proj", "--", std::nullopt);
    ASSERT_TRUE(untitled);
    EXPECT_EQ(*untitled, "");
    // With no session to fork and no title, claude is started without arguments.
    EXPECT_TRUE(host.launches().back().sessions[0].claude_args.empty());
}

TEST(Launch, FallsBackToTheConsoleWindowAndReportsBothFailures) {
    test::LogCapture log;
    FakeTerminalHost host;
    host.tabs_launch_error = "The system cannot find the file specified. (os error 2)";
    ASSERT_TRUE(resume_session_in_terminal(host, "/work/p", kLaunchId, "Fix \"it\"; now"));
    auto launches = host.launches();
    // The failed attempt with tabs is recorded first and the console window second, both for the
    // same session.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].kind, FakeTerminalHost::Launch::console);
    EXPECT_TRUE(launches[1].resuming);
    EXPECT_EQ(launches[1].sessions[0], (platform::SessionTab{"/work/p", "Fix it now", {"--resume", kLaunchId}}));
    EXPECT_TRUE(log.contains({"WARN", "wt.exe failed; resuming in a console window", "os error 2"}));

    // tabs_launch_error is still set, so now both ways fail and the error has to name both causes,
    // tabs first.
    host.console_launch_error = "Access is denied. (os error 5)";
    auto both = start_session_in_terminal(host, "/work/p", "n", std::nullopt);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(),
              "could not start Windows Terminal (The system cannot find the file specified. (os error 2)) or a "
              "console window (Access is denied. (os error 5))");
    EXPECT_TRUE(log.contains({"WARN", "wt.exe failed; starting the session in a console window"}));
}
