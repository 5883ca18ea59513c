#include "platform/linux/registry_linux.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/linux/autostart_linux.hpp"
#include "platform/linux/launch_linux.hpp"
#include "platform/linux/xdg.hpp"
#include "platform/registry.hpp"
#include "tests/platform/platform_test_util.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::file_mode;
using testing::TempDir;

// An argument is quoted only when the desktop-entry rules reserve one of its
// characters; inside quotes the escapes apply, then the string rule doubles
// every backslash. A percent sign is doubled either way.
TEST(DesktopEntryQuoting, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg, written;
    } cases[] = {
        {"/opt/tallyhand/tallyhand", "/opt/tallyhand/tallyhand"},
        {"--data-dir", "--data-dir"},
        {"/home/me/.local/share/tally_hand-2.0/data=1,x+y", "/home/me/.local/share/tally_hand-2.0/data=1,x+y"},
        {"/home/me/données/日本", "/home/me/données/日本"},
        {"/100%", "/100%%"},
        {"", R"("")"},
        {"/home/me/My Apps/tallyhand", R"("/home/me/My Apps/tallyhand")"},
        {"/a\"b", R"("/a\\"b")"},  // quote: backslash, then the string rule doubles it
        {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
        {"/a\\b", R"("/a\\\\b")"},  // a literal backslash is four in the file
        {"/50% off", R"("/50%% off")"},
        {"/it's", R"("/it's")"},
        {"~/x", R"("~/x")"},
        {"/a#b", R"("/a#b")"},
        {"/a(b)", R"x("/a(b)")x"},
        {"/a;b&c|d", R"("/a;b&c|d")"},
        {"/a*b?c", R"("/a*b?c")"},
        {"/a<b>c", R"("/a<b>c")"},
    };
    for (const auto& c : cases) {
        auto q = xdg::exec_arg(c.arg);
        ASSERT_TRUE(q.ok()) << c.arg;
        EXPECT_EQ(*q, c.written) << c.arg;
    }
    EXPECT_FALSE(xdg::exec_arg("/a\nb").ok());
    EXPECT_FALSE(xdg::exec_arg("/a\tb").ok());
    EXPECT_FALSE(xdg::exec_arg("/a\x7f").ok());
    EXPECT_EQ(*xdg::exec_line({"/x y/t", "%u"}), R"("/x y/t" %u)");
    EXPECT_EQ(*xdg::exec_line({"/opt/t", "--data-dir", "/home/u/data", "%u"}), "/opt/t --data-dir /home/u/data %u");
}

TEST(Autostart, EntryRoundTripInATemporaryHome) {
    TempDir home;
    XdgAutostart a(home.path() / ".config", "/opt/Tally Hand/tallyhand");
    EXPECT_FALSE(*a.is_enabled());
    ASSERT_TRUE(a.disable().ok());  // already off
    ASSERT_TRUE(a.enable().ok());
    EXPECT_TRUE(*a.is_enabled());
    auto text = files::read_all(home.path() / ".config" / "autostart" / "tallyhand.desktop");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(xdg::entry_value(*text, "Exec"), R"("/opt/Tally Hand/tallyhand")");
    EXPECT_EQ(xdg::entry_value(*text, "Type"), "Application");
    EXPECT_EQ(file_mode(a.entry_path()), 0600u);
    ASSERT_TRUE(a.enable().ok());  // twice is fine
    ASSERT_TRUE(a.disable().ok());
    EXPECT_FALSE(*a.is_enabled());
    EXPECT_FALSE(fs::exists(a.entry_path()));

    // A desktop that switched the entry off marks it Hidden.
    ASSERT_TRUE(files::write_private(a.entry_path(), "[Desktop Entry]\nType=Application\nHidden=true\n").ok());
    EXPECT_FALSE(*a.is_enabled());
}

// A run on a Claude Code folder of its own writes an entry that starts the
// program on the same folder; an entry written by a run without it is not
// current for such a run (and the reverse).
TEST(Autostart, EntryCarriesTheVariablesOfTheRunThatWroteIt) {
    TempDir home;
    const fs::path config = home.path() / ".config";
    XdgAutostart plain(config, "/opt/Tally Hand/tallyhand");
    XdgAutostart moved(config, "/opt/Tally Hand/tallyhand", {{"CLAUDE_CONFIG_DIR", "/home/p/claude 100%"}});
    ASSERT_TRUE(moved.enable().ok());
    auto text = files::read_all(moved.entry_path());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(xdg::entry_value(*text, "Exec"), R"(env "CLAUDE_CONFIG_DIR=/home/p/claude 100%%" "/opt/Tally Hand/tallyhand")");
    EXPECT_TRUE(*moved.is_current());
    EXPECT_FALSE(*plain.is_current());
    ASSERT_TRUE(plain.enable().ok());
    EXPECT_TRUE(*plain.is_current());
    EXPECT_FALSE(*moved.is_current());
    ASSERT_TRUE(plain.disable().ok());
    EXPECT_FALSE(moved.is_current().ok()) << "no entry to read";
}

TEST(LinuxRegistry, LinkSchemeBecomesTheDefaultUrlHandler) {
    TempDir home;
    xdg::Dirs dirs{home.path() / "config", home.path() / "data"};
    fs::create_directories(dirs.config_home);
    // Someone else's defaults survive our edits.
    ASSERT_TRUE(files::write_private(
                    dirs.config_home / "mimeapps.list",
                    "[Default Applications]\ntext/html=firefox.desktop;\n"
                    "x-scheme-handler/tallyhand=old.desktop;\n\n[Added Associations]\nimage/png=eog.desktop;\n")
                    .ok());
    LinuxRegistry reg(dirs);
    const std::string key = R"(Software\Classes\tallyhand)";
    ASSERT_TRUE(reg.create_key(key).ok());
    ASSERT_TRUE(reg.set_string(key, "", "URL:Tallyhand session link").ok());
    ASSERT_TRUE(reg.set_string(key, "URL Protocol", "").ok());
    ASSERT_TRUE(reg.create_key(key + R"(\shell\open\command)").ok());
    ASSERT_TRUE(reg.set_string(key + R"(\shell\open\command)", "", R"("/opt/Tally Hand/tallyhand" "%1")").ok());

    auto entry = files::read_all(reg.handler_entry_path("tallyhand"));
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(xdg::entry_value(*entry, "Exec"), R"("/opt/Tally Hand/tallyhand" %u)");
    EXPECT_EQ(xdg::entry_value(*entry, "MimeType"), "x-scheme-handler/tallyhand;");
    EXPECT_EQ(*files::read_all(reg.mimeapps_path()),
              "[Default Applications]\ntext/html=firefox.desktop;\n"
              "x-scheme-handler/tallyhand=tallyhand-url-tallyhand.desktop;\n\n[Added "
              "Associations]\nimage/png=eog.desktop;\n");
    EXPECT_EQ(reg.get_string(key, "URL Protocol"), "");

    // A command the handler cannot express is refused and nothing changes.
    EXPECT_FALSE(reg.set_string(key + R"(\shell\open\command)", "", R"("/opt/t "%1")").ok());
    EXPECT_EQ(reg.get_string(key + R"(\shell\open\command)", ""), R"("/opt/Tally Hand/tallyhand" "%1")");

    EXPECT_EQ(*reg.delete_tree(key), DeleteOutcome::deleted);
    EXPECT_FALSE(fs::exists(reg.handler_entry_path("tallyhand")));
    EXPECT_EQ(*files::read_all(reg.mimeapps_path()),
              "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\nimage/png=eog.desktop;\n");
    EXPECT_EQ(*reg.delete_tree(key), DeleteOutcome::not_found);
}

TEST(LinuxRegistry, FreshHomeGetsADefaultsGroup) {
    TempDir home;
    LinuxRegistry reg({home.path() / "config", home.path() / "data"});
    const std::string cmd = R"(Software\Classes\tallyhand\shell\open\command)";
    ASSERT_TRUE(reg.create_key(cmd).ok());
    ASSERT_TRUE(reg.set_string(cmd, "", R"("/usr/bin/tallyhand" "%1")").ok());
    EXPECT_EQ(*files::read_all(reg.mimeapps_path()),
              "[Default Applications]\nx-scheme-handler/tallyhand=tallyhand-url-tallyhand.desktop;\n");
    EXPECT_EQ(file_mode(reg.handler_entry_path("tallyhand")), 0600u);
    // Other keys stay in memory only.
    ASSERT_TRUE(reg.create_key(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)").ok());
    ASSERT_TRUE(
        reg.set_string(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)", "DisplayName", "Tallyhand").ok());
    EXPECT_EQ(*reg.delete_tree(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)"), DeleteOutcome::deleted);
    EXPECT_EQ(*reg.delete_tree(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)"), DeleteOutcome::not_found);
}

// The handler entry as the desktop's openers read it: GIO's (what desktops
// and browsers use) and xdg-open's generic mode, which a bare window manager
// gets: it splits the line at blanks and runs the first word, quotes and
// all. An entry whose paths need no quoting carries none, so both run it; a
// folder name with a quotation mark reaches the program whole through GIO.
TEST(LinuxRegistry, TheDesktopsOpenersRunTheLinkHandler) {
    for (const char* tool : {"/usr/bin/xdg-open", "/usr/bin/gio"})
        if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char* opener;
        const char* program_folder;
        const char* data_folder;
    } cases[] = {
        {"xdg-open", "bin", "data"},
        {"gio", "bin", "data"},
        {"gio", "my \"tally\" apps", "a\"b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opener) + " " + c.program_folder);
        TempDir home;
        xdg::Dirs dirs{home.path() / "config", home.path() / "share"};
        const fs::path program = home.path() / c.program_folder / "tallyhand";
        const fs::path data = home.path() / c.data_folder;
        const fs::path heard = home.path() / "heard";
        fs::create_directories(program.parent_path());
        // The program as the link starts it: it writes down its arguments, one a line.
        ASSERT_TRUE(files::write_private(program,
                                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.part\"\n"
                                         "mv \"$0.part\" " +
                                             heard.string() + "\n")
                        .ok());
        fs::permissions(program, fs::perms::owner_all);
        LinuxRegistry reg(dirs);
        const std::string cmd = R"(Software\Classes\tallyhand\shell\open\command)";
        ASSERT_TRUE(reg.create_key(cmd).ok());
        ASSERT_TRUE(reg.set_string(cmd, "",
                                   quote_command_arg(program.string()) + " --data-dir " +
                                       quote_command_arg(data.string()) + " \"%1\"")
                        .ok());

        const bool gio = std::string(c.opener) == "gio";
        LinuxLauncher launcher;
        LaunchRequest job;
        job.program = std::string("/usr/bin/") + c.opener;
        job.args =
            gio ? std::vector<std::string>{"open", "tallyhand://open"} : std::vector<std::string>{"tallyhand://open"};
        job.env_remove = {"XDG_DATA_DIRS",
                          "XDG_CONFIG_DIRS",
                          "DESKTOP_SESSION",
                          "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID",
                          "DBUS_SESSION_BUS_ADDRESS",
                          "BROWSER",
                          "WAYLAND_DISPLAY",
                          "DISPLAY",
                          "XDG_CURRENT_DESKTOP"};
        job.env_set = {{"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", dirs.config_home.string()},
                       {"XDG_DATA_HOME", dirs.data_home.string()}};
        // No desktop that xdg-open knows: its generic mode, which looks up a
        // link's handler only where a display is named (none is opened).
        if (!gio) job.env_set.insert(job.env_set.end(), {{"XDG_CURRENT_DESKTOP", "X-Generic"}, {"DISPLAY", ":0"}});
        job.time_limit = std::chrono::seconds(30);
        auto ran = launcher.run(job);
        ASSERT_TRUE(ran) << ran.error();
        ASSERT_TRUE(ran->succeeded()) << ran->out << ran->err;
        // GIO starts the handler and returns; the handler says when it is done.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(heard); }));
        EXPECT_EQ(*files::read_all(heard), "--data-dir\n" + data.string() + "\ntallyhand://open\n");
    }
}

}  // namespace
}  // namespace tallyhand::platform
