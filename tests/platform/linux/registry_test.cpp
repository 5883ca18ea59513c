#include "platform/linux/registry_linux.hpp"

#include <gtest/gtest.h>

#include "platform/linux/autostart_linux.hpp"
#include "platform/files.hpp"
#include "platform/linux/xdg.hpp"
#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::file_mode;
using testing::TempDir;

TEST(DesktopEntryQuoting, EscapesEveryReservedCharacter) {
    struct Case {
        std::string arg, quoted;
    } cases[] = {
        {"/opt/tallyhand/tallyhand", R"("/opt/tallyhand/tallyhand")"},
        {"/home/me/My Apps/tallyhand", R"("/home/me/My Apps/tallyhand")"},
        {"/a\"b", R"("/a\\"b")"},  // quote: backslash, then the string rule doubles it
        {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
        {"/a\\b", R"("/a\\\\b")"},  // a literal backslash is four in the file
        {"/100%", R"("/100%%")"},
    };
    for (const auto& c : cases) {
        auto q = xdg::quote_exec_arg(c.arg);
        ASSERT_TRUE(q.ok()) << c.arg;
        EXPECT_EQ(*q, c.quoted) << c.arg;
    }
    EXPECT_FALSE(xdg::quote_exec_arg("/a\nb").ok());
    EXPECT_EQ(*xdg::exec_line({"/x y/t", "%u"}), R"("/x y/t" %u)");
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
    EXPECT_EQ(xdg::entry_value(*text, "Exec"), R"("env" "CLAUDE_CONFIG_DIR=/home/p/claude 100%%" "/opt/Tally Hand/tallyhand")");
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

}  // namespace
}  // namespace tallyhand::platform
