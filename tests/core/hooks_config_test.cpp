/*
 * Exercises the code that puts hook and status-line commands into a JSON settings file and takes
 * them out again. Most tests build a throwaway folder tree, call the real functions through
 * real_disk, then compare file bytes, modes, links and the backups lying beside the settings.
 * Reading comes first, since installing, upgrading and removing each start from the parsed
 * settings, and writing goes with a backup of what was there. Several tests run the generated
 * command strings through a real sh, so quoting and permission checks are judged by what the shell
 * does. The last part runs whole install and removal sequences and expects the starting file back
 * byte for byte.
 */
#include "core/hooks_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "tests/support/linux/acl.hpp"
#include "tests/support/test_support.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

using test::TempDir;

using test::write_file;

// Missing files read as empty: the tests compare whole contents.
std::string read_text(const fs::path& p) { return test::read_file(p).value_or(""); }

// Goes through read_text, so a fixture that cannot be found comes back as an empty string. The
// failure then shows up in the comparison that uses it, not here.
std::string fixture(const std::string& name) {
    return read_text(fs::path(TALLYHAND_FIXTURES_DIR) / "hooks_config" / name);
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one matches at each
// position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Matches only names that begin with the prefix, so a name holding it further in is left out.
// Directory order is unspecified, hence the sort; with stamps of equal width, name order is also
// age order. The folder has to exist, because the iterator throws otherwise.
std::vector<fs::path> backups_in(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A settings folder without a settings file, and a source folder with both scripts. The hooks
// folder and its parent are only named, not created, so an install has to make them. tmp must stay
// the first member: the paths below are built from it, in declaration order.
struct ClaudeFolder {
    TempDir tmp;
    fs::path settings = tmp.path() / "claude" / "settings.json";
    fs::path source = tmp.path() / "src";
    fs::path hooks = tmp.path() / "data" / "hooks";
    ClaudeFolder() {
        fs::create_directories(settings.parent_path());
        fs::create_directories(source);
        write_file(source / kShellScript, "#!/bin/sh\necho v2\n");
        write_file(source / kPowerShellScript, "# v2\n");
    }
};

}  // namespace

// --- reading ---------------------------------------------------------------

TEST(ReadSettings, LenientAndStrictCases) {
    // A row without an error expects success and an object; an empty keys then means the object
    // must be empty too. A missing, empty or blank file therefore counts as empty settings, while
    // broken JSON or a root that is no object is an error.
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<SettingsError::Kind> error;
        std::string_view keys;  // expected first key when ok
    } cases[] = {
        {"missing", std::nullopt, std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        {"blank", "  \r\n\t\n", std::nullopt, ""},
        {"bom only", "\xEF\xBB\xBF", std::nullopt, ""},
        {"bom then object", "\xEF\xBB\xBF{\"a\":1}", std::nullopt, "a"},
        {"array", "[1,2]", SettingsError::Kind::UnexpectedShape, ""},
        {"trailing comma", "{\"a\":1,}", SettingsError::Kind::InvalidJson, ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::path p = t.path() / "settings.json";
        // Without content no file is made, which is what separates the "missing" row from the
        // "empty" one.
        if (c.content) write_file(p, *c.content);
        auto r = read_settings(real_disk, p);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind, *c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
            EXPECT_TRUE(r->is_object()) << c.name;
            if (c.keys.empty())
                EXPECT_TRUE(r->empty()) << c.name;
            else
                EXPECT_TRUE(r->contains(std::string(c.keys))) << c.name;
        }
    }
}

TEST(ReadSettings, ErrorTextsCarryTheReason) {
    TempDir t;
    write_file(t.path() / "settings.json", "{\"a\":1,}");
    auto bad = read_settings(real_disk, t.path() / "settings.json");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("settings file is not valid JSON: ", 0), 0u);
    // Being longer than the fixed prefix shows that the parser's own reason follows it, without
    // tying the test to its wording.
    EXPECT_GT(bad.error().text().size(), std::string("settings file is not valid JSON: ").size());
    EXPECT_EQ(SettingsError{SettingsError::Kind::UnexpectedShape}.text(),
              "settings JSON has an unexpected shape (not an object where one was required)");
    // A folder in place of the file is an I/O failure, never an empty object.
    fs::create_directories(t.path() / "dir.json");
    // The folder exists, so it must not be treated like a missing file. If it were read as empty
    // settings, a later write would go ahead on a wrong picture of the disk.
    auto io = read_settings(real_disk, t.path() / "dir.json");
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().kind, SettingsError::Kind::Io);
}

// Refused, a FIFO is named with what is wrong with it: the system's "Invalid
// argument" says neither which file nor why.
TEST(ReadSettings, AFifoIsNamedAsNotARegularFile) {
    TempDir t;
    const fs::path fifo = t.path() / "settings.json";
    // Nothing opens the other end of this FIFO, so an ordinary blocking open for reading would
    // hang the test instead of failing it. The file type has to be found out without waiting for a
    // writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = read_settings(real_disk, fifo);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, SettingsError::Kind::Io);
    EXPECT_EQ(read.error().text(), "Tallyhand cannot read " + fifo.string() + " because it is not a regular file.");
    // Removal reads the settings first and has to pass the same error on word for word, so both
    // ways in tell the person the same thing.
    auto removed = uninstall_hook_commands(real_disk, fifo);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text(), read.error().text());
}

// --- backups and writing -------------------------------------------------------

TEST(BackupSettings, KeepsThreeNewestOfThisFileOnly) {
    TempDir t;
    fs::path p = t.path() / "settings.json";
    write_file(p, "{}");
    write_file(t.path() / "other.json.tallyhand-backup-000000000000000000000000000001", "x");
    // This name contains the whole backup prefix of settings.json, but not at its start. Pruning
    // by substring instead of by the beginning of the name would delete it.
    write_file(t.path() / "my.settings.json.tallyhand-backup-000000000000000000000000000001", "x");
    std::vector<fs::path> made;
    for (int i = 1; i <= 4; ++i) {
        // 29 zeros and one digit give the 30 characters of a real stamp, so i has to stay below
        // 10. The stamps 1 to 4 then sort in the order they were made.
        auto stamp = std::string(29, '0') + std::to_string(i);
        auto b = backup_settings(p, stamp);
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(b->has_value());
        EXPECT_EQ((*b)->filename().string(), "settings.json.tallyhand-backup-" + stamp);
        made.push_back(**b);
    }
    auto left = backups_in(t.path(), "settings.json.tallyhand-backup-");
    // The fourth backup pushes out the oldest: of the stamps ending in 1, 2, 3 and 4, the ones
    // ending in 2, 3 and 4 remain.
    EXPECT_EQ(left, (std::vector<fs::path>{made[1], made[2], made[3]}));
    EXPECT_TRUE(fs::exists(t.path() / "other.json.tallyhand-backup-000000000000000000000000000001"));
    EXPECT_TRUE(fs::exists(t.path() / "my.settings.json.tallyhand-backup-000000000000000000000000000001"));

    // Nothing to back up is a success with an empty optional, so a caller has to check the inner
    // value before using the path.
    auto none = backup_settings(t.path() / "absent.json", backup_stamp());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// Pruning picks the newest by name, which works only while stamps have one fixed width and digits
// alone: then comparing them as text is the same as comparing them as numbers.
TEST(BackupSettings, StampIsThirtyDigitsInTimeOrder) {
    auto a = backup_stamp();
    auto b = backup_stamp();
    EXPECT_EQ(a.size(), 30u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // Equal is allowed, because two calls in a row may fall into the same tick of the clock.
    EXPECT_LE(a, b);
}

TEST(WriteSettings, SortedKeysTrailingNewlineOwnerOnly) {
    TempDir t;
    fs::path p = t.path() / "sub" / "settings.json";
    fs::create_directories(p.parent_path());
    // A file we create is owner-only (one the person has keeps its mode).
    write_file(t.path() / "user.json", fixture("user_settings.json"));
    auto root = read_settings(real_disk, t.path() / "user.json");
    ASSERT_TRUE(root.ok());
    // Passing no backup means a failed write has none to clear away; the failed-rename test below
    // covers the other case.
    ASSERT_TRUE(write_settings(p, *root, std::nullopt).ok());
    EXPECT_EQ(read_text(p), fixture("user_sorted.json"));
    // The expected mode is 0600, which the process's umask alone would not normally give, so the
    // write has to set it itself.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

// A settings file kept in a dotfiles folder and linked into place stays a
// link: the linked file is replaced in its own folder and keeps its mode.
TEST(WriteSettings, WritesThroughLinksKeepingTheTargetsMode) {
    // Each row reaches the same real file by another route. chained puts a second link between, so
    // that resolving one level would stop at a link and replace it with a plain file.
    struct Case {
        const char* name;
        bool relative;
        bool chained;  // a link to a link
    } cases[] = {{"absolute link", false, false}, {"relative link", true, false}, {"link to a link", false, true}};
    for (const auto& c : cases) {
        ClaudeFolder s;
        const fs::path dotfiles = s.tmp.path() / "dotfiles" / "claude";
        fs::create_directories(dotfiles);
        const fs::path real = dotfiles / "settings.json";
        write_file(real, R"({"model":"opus"})");
        fs::permissions(
            real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        fs::path first_hop = real;
        if (c.chained) {
            first_hop = s.tmp.path() / "dotfiles" / "current.json";
            fs::create_symlink(real, first_hop);
        }
        // A relative target is resolved from the folder that holds the link, not from the working
        // directory, so it is computed against the settings folder: here it becomes
        // ../dotfiles/claude/settings.json.
        fs::create_symlink(c.relative ? fs::relative(first_hop, s.settings.parent_path()) : first_hop, s.settings);

        auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_TRUE(fs::is_symlink(s.settings)) << c.name;
        // The link in the middle has to survive as well: only the file at the end of the chain may
        // be replaced.
        if (c.chained) {
            EXPECT_TRUE(fs::is_symlink(first_hop)) << c.name;
        }
        auto root = read_settings(real_disk, real);
        ASSERT_TRUE(root.ok()) << c.name;
        EXPECT_EQ((*root)["model"], "opus") << c.name;
        // Seven is the number of events installed when the last argument, the permission hook, is
        // false.
        EXPECT_EQ((*root)["hooks"].size(), 7u) << c.name;
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << c.name;
        // The backup is taken beside the link, as for a plain file; no
        // temporary file is left in either folder.
        ASSERT_TRUE(r->backup.has_value()) << c.name;
        // The backup holds the content reached through the link, as it was before the install, and
        // not a copy of the link.
        EXPECT_EQ(read_text(*r->backup), R"({"model":"opus"})") << c.name;
        // The real file must be the only entry in its folder, which rules out both a leftover
        // temporary file and a backup placed next to the target.
        EXPECT_EQ(test::list_dir(dotfiles), std::vector<std::string>{"settings.json"}) << c.name;
    }
}

// Two links that point at each other have no file at the end. Following them has to stop with an
// I/O error; if the write gave up resolving and renamed over the first link instead, that link
// would be lost.
TEST(WriteSettings, LinkLoopIsAnErrorAndWritesNothing) {
    TempDir t;
    const fs::path a = t.path() / "settings.json", b = t.path() / "b.json";
    fs::create_symlink(b, a);
    fs::create_symlink(a, b);
    auto r = write_settings(a, json::Value::object(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
    EXPECT_TRUE(fs::is_symlink(a));
    EXPECT_TRUE(fs::is_symlink(b));
}

TEST(WriteSettings, FailedRenameLeavesFileTempAndBackupClean) {
    TempDir t;
    // A non-empty folder under the settings name makes the final rename fail.
    fs::path p = t.path() / "settings.json";
    // A file cannot be renamed over a folder, and the entry inside also keeps the folder from
    // being removed as if it were empty. The write thus gets as far as its last step before it
    // fails.
    fs::create_directories(p / "inner");
    fs::path backup = t.path() / "settings.json.tallyhand-backup-1";
    write_file(backup, "{}");
    auto r = write_settings(p, json::Value::object(), backup);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Write);
    EXPECT_NE(r.error().text().find("could not write " + p.string() + ": "), std::string::npos);
    EXPECT_NE(r.error().text().find("fix that, then try again."), std::string::npos);
    // The backup handed in belongs to this write. When the write fails nothing was changed, so the
    // backup is deleted again instead of taking up one of the few places kept for backups.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::is_directory(p / "inner"));
    for (const auto& e : fs::directory_iterator(t.path()))
        EXPECT_EQ(e.path().filename().string().find(".zk-tmp-"), std::string::npos) << e.path();
}

// --- recognising ours --------------------------------------------------------------

TEST(Ours, HookEntriesAndStatusLines) {
    // Builds the shape a settings file uses for one hook entry: an object whose "hooks" array
    // holds a single command object.
    auto entry = [](const std::string& cmd) {
        return json::Value{{"hooks", json::Value::array({json::Value{{"command", cmd}, {"type", "command"}}})}};
    };
    EXPECT_TRUE(hook_entry_is_ours(entry("sh '/x/tallyhand-hook.sh'")));
    EXPECT_FALSE(hook_entry_is_ours(entry("sh '/x/TALLYHAND-hook.sh'")));  // case-sensitive for hooks
    EXPECT_FALSE(hook_entry_is_ours(json::Value::array()));
    // Here "hooks" is a string where an array is expected. Settings are edited by hand, so the
    // check has to answer no for odd shapes, even when the name it looks for is in there.
    EXPECT_FALSE(hook_entry_is_ours(json::Value{{"hooks", "tallyhand"}}));

    // For the status line, case does not matter, but the name and the flag must both be there: the
    // bare name on the next line is not enough.
    EXPECT_TRUE(is_our_statusline("\"C:/Apps/TALLYHAND/app.exe\" --STATUSLINE"));
    EXPECT_FALSE(is_our_statusline("tallyhand"));
    // Splits a status-line command into our part and the person's. OursAlone leaves chained empty;
    // OursChained carries what follows the first separator after our own arguments, trimmed at
    // both ends. For "... --statusline | a | b" that is "a | b", since later bars belong to the
    // person's own pipeline.
    struct {
        const char* cmd;
        ChainedStatusline::Kind kind;
        const char* chained;
    } chains[] = {
        {"'/opt/tallyhand/tallyhand' --statusline --quiet", ChainedStatusline::Kind::OursAlone, ""},
        {"'/opt/tallyhand/tallyhand' --statusline |   my-line --x  ", ChainedStatusline::Kind::OursChained,
         "my-line --x"},
        {"'/opt/tallyhand/tallyhand' --statusline | a | b", ChainedStatusline::Kind::OursChained, "a | b"},
        {"my-line", ChainedStatusline::Kind::NotOurs, ""},
        // The program's own path may hold the separator; only what follows
        // the quoted path can be a chain.
        {"'/opt/a | b/tallyhand' --statusline --quiet", ChainedStatusline::Kind::OursAlone, ""},
        {"'/opt/a | b/tallyhand' --statusline | mine", ChainedStatusline::Kind::OursChained, "mine"},
        {"'/opt/it'\\''s | x/tallyhand' --statusline | mine | more", ChainedStatusline::Kind::OursChained,
         "mine | more"},
        {"\"C:/A | B/tallyhand.exe\" --statusline | mine", ChainedStatusline::Kind::OursChained, "mine"},
        // So may the data folder a copy of its own names.
        {"'/opt/tallyhand' --statusline --data-dir '/d | e/x' --quiet", ChainedStatusline::Kind::OursAlone, ""},
        {"'/opt/tallyhand' --statusline --data-dir '/d'\\''s | e' | mine | more", ChainedStatusline::Kind::OursChained,
         "mine | more"},
        {"\"C:/tallyhand.exe\" --statusline --data-dir \"C:/D | E\" | mine", ChainedStatusline::Kind::OursChained,
         "mine"},
    };
    // Looking for the first bar in the whole string would cut '/opt/a | b/tallyhand' in the middle
    // of the path. The quoted program path, and the quoted data folder if there is one, have to be
    // stepped over first, including the '\'' that stands for a quote inside single quotes.
    for (const auto& c : chains) {
        auto got = chained_statusline(c.cmd);
        EXPECT_EQ(got.kind, c.kind) << c.cmd;
        EXPECT_EQ(got.chained, c.chained) << c.cmd;
    }
}

// The form earlier versions wrote.
std::string posix_hook_command_for_test(const std::string& hooks) {
    return "sh " + sh_quote(hooks + "/tallyhand-hook.sh");
}

TEST(CommandForms, PowerShellAndPosix) {
    // Backslashes come out as forward slashes and the path stands in double quotes.
    EXPECT_EQ(powershell_hook_command("C:\\Users\\me\\AppData\\Roaming\\tallyhand\\hooks"),
              "powershell.exe -NoProfile -ExecutionPolicy Bypass -File "
              "\"C:/Users/me/AppData/Roaming/tallyhand/hooks/tallyhand-hook.ps1\"");
    EXPECT_EQ(powershell_statusline_base_command("C:\\Program Files\\Tallyhand\\tallyhand.exe"),
              "\"C:/Program Files/Tallyhand/tallyhand.exe\" --statusline");
    // The command enters the data folder once and names everything from there, so the checks and
    // the run concern the same folder. set -- collects the script, and the helper if it exists.
    // find looks at just the named items, as -prune stops it from descending; a group or world
    // write bit runs false, which makes find fail and stops the chain before exec. The closing
    // true turns each refusal into exit status 0.
    EXPECT_EQ(posix_hook_command("/home/o'neil/.local/share/tallyhand/hooks"),
              "{ cd -P -- '/home/o'\\''neil/.local/share/tallyhand' 2>/dev/null && test -O . && test -O 'hooks' && "
              "test -O 'hooks/tallyhand-hook.sh' && set -- 'hooks/tallyhand-hook.sh' && { test ! -e "
              "'hooks/tallyhand-hook-helper' || { test -O 'hooks/tallyhand-hook-helper' && set -- \"$@\" "
              "'hooks/tallyhand-hook-helper'; }; } && find . 'hooks' \"$@\" -prune '(' -perm -020 -o -perm -002 ')' "
              "-exec false {} + 2>/dev/null && exec sh 'hooks/tallyhand-hook.sh'; true; }");
    EXPECT_EQ(posix_statusline_base_command("/opt/tallyhand/bin/tallyhand"),
              "'/opt/tallyhand/bin/tallyhand' --statusline");
    // The data folder is quoted on its own, apart from the program path. Its apostrophe closes the
    // quotes, adds an escaped quote and opens them again: o'neil becomes 'o'\''neil'.
    EXPECT_EQ(posix_statusline_base_command("/opt/tallyhand/bin/tallyhand", "/home/o'neil/th data"),
              "'/opt/tallyhand/bin/tallyhand' --statusline --data-dir '/home/o'\\''neil/th data'");
    EXPECT_EQ(powershell_statusline_base_command("C:\\Program Files\\Tallyhand\\tallyhand.exe", "D:\\th data"),
              "\"C:/Program Files/Tallyhand/tallyhand.exe\" --statusline --data-dir \"D:/th data\"");
    // Inside single quotes the shell expands nothing, so a dollar sign, backticks and double
    // quotes pass through as they are.
    EXPECT_EQ(sh_quote("a b$(x)`y`\"z\""), "'a b$(x)`y`\"z\"'");
}

// The quoted path must come back unchanged through a real shell, however odd
// the folder name.
TEST(CommandForms, ShellQuotingSurvivesSh) {
    TempDir t;
    // An apostrophe would end naive single quotes, while the substitutions and double quotes would
    // take effect in naive double quotes. The one folder name tries both mistakes.
    fs::path hooks = t.path() / "it's $(echo no) `x` \"q\"";
    fs::create_directories(hooks);
    write_file(hooks / kShellScript, "printf '%s|%s' \"$0\" \"$(pwd -P)\"\n");
    std::string out_file = (t.path() / "out.txt").string();
    // The redirection can simply be appended because the command is one brace group: it applies to
    // the whole group, and the script started by exec inherits it.
    std::string cmd = posix_hook_command(hooks.string()) + " > " + sh_quote(out_file);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Named from the data folder the shell checked and stands in.
    EXPECT_EQ(read_text(out_file), (hooks.filename() / kShellScript).string() + "|" + fs::canonical(t.path()).string());
}

// The checked form a version before wrote: the owners only.
std::string owner_checked_command_for_test(const std::string& data) {
    // Written out in full instead of being derived from posix_hook_command, so that a change to
    // the current form does not alter the old text the upgrade has to recognise. It has no find
    // step, hence no look at write bits.
    return "{ cd -P -- " + sh_quote(data) +
           " 2>/dev/null && test -O . && test -O 'hooks' && test -O 'hooks/tallyhand-hook.sh' && exec sh "
           "'hooks/tallyhand-hook.sh'; true; }";
}

// The checked form the version before wrote: the folders and the script, not
// the helper program the script runs.
std::string script_checked_command_for_test(const std::string& data) {
    // Differs from the current form in that the script is the only file checked: nothing here
    // mentions the helper. Like the form above, it must stay as it is, since the upgrade compares
    // the command's exact shape.
    return "{ cd -P -- " + sh_quote(data) +
           " 2>/dev/null && test -O . && test -O 'hooks' && test -O 'hooks/tallyhand-hook.sh' && find . 'hooks' "
           "'hooks/tallyhand-hook.sh' -prune '(' -perm -020 -o -perm -002 ')' -exec false {} + 2>/dev/null && exec sh "
           "'hooks/tallyhand-hook.sh'; true; }";
}

// The script runs only from folders and files that are the person's own and
// that nobody else may write, by their mode or through an access entry
// (which a mask may take away again): the script, and the helper program it
// runs when it finds one (whoever may write that writes what runs next).
TEST(CommandForms, TheScriptRunsOnlyWhereNobodyElseMayWrite) {
    using test::AclEntry;
    // Only has to differ from the user running the test. No account with that number is needed,
    // since chown and access entries work with plain numbers.
    const std::uint32_t other = static_cast<std::uint32_t>(::geteuid()) + 4242;
    // open_up prepares the item at path and returns false if it could not. runs tells whether the
    // script is expected to leave its mark afterwards.
    struct Case {
        const char* what;
        const char* path;  // relative to the data folder; "" for the data folder itself
        std::function<bool(const fs::path&)> open_up;
        bool runs;
    };
    const auto mode = [](mode_t m) { return [m](const fs::path& p) { return ::chmod(p.c_str(), m) == 0; }; };
    // Gives the other user an entry with full rights and varies just the mask, which caps that
    // entry. On Linux the mask also shows up as the group bits of the file's mode: mask 7 shows a
    // group write bit, which the -perm -020 test finds, whereas mask 5 shows r-x and really does
    // withhold the write. That is why a check of mode bits can cover access entries.
    const auto acl = [other](std::uint16_t mask) {
        return [other, mask](const fs::path& p) {
            return test::set_access_acl(p, {{AclEntry::owner, 7},
                                            {AclEntry::user, 7, other},
                                            {AclEntry::owning_group, 5},
                                            {AclEntry::mask, mask},
                                            {AclEntry::others, 0}});
        };
    };
    const fs::path helper = fs::path("hooks") / kHookHelper;
    const auto gone = [](const fs::path& p) { return fs::remove(p); };
    // Giving a file away takes root, so for an ordinary user this returns false and the row is
    // skipped.
    const auto theirs = [other](const fs::path& p) { return ::chown(p.c_str(), other, other) == 0; };
    // Moves the item aside and leaves a link to it under the old name. test -O follows the link
    // and is satisfied, as the target is still the person's own; find looks at the link itself,
    // whose mode on Linux is 0777, and that is what refuses it.
    const auto a_link = [](const fs::path& p) {
        fs::rename(p, p.string() + ".real");
        fs::create_symlink(p.filename().string() + ".real", p);
        return true;
    };
    // The rows keep helper.c_str(), so helper has to outlive this table. In the modes, a 2 within
    // a digit is the write bit: 0703 opens the data folder to others, 0620 the script to its
    // group. Each refusing row changes one item and leaves the rest private, so the refusal can
    // only come from that item.
    const Case cases[] = {
        {"everything the person's own", "", mode(0700), true},
        {"no helper beside the script", helper.c_str(), gone, true},
        {"a helper others may write", helper.c_str(), mode(0757), false},
        {"a helper its group may write", helper.c_str(), mode(0770), false},
        {"a helper another user may write through an access entry", helper.c_str(), acl(7), false},
        {"a helper another user owns", helper.c_str(), theirs, false},
        {"a helper that is a link", helper.c_str(), a_link, false},
        {"a data folder others may write", "", mode(0703), false},
        {"a data folder its group may write", "", mode(0770), false},
        {"a hooks folder others may write", "hooks", mode(0777), false},
        {"a script its group may write", "hooks/tallyhand-hook.sh", mode(0620), false},
        {"a data folder another user may write through an access entry", "", acl(7), false},
        {"a hooks folder another user may write through an access entry", "hooks", acl(7), false},
        {"an access entry whose write the mask takes away", "hooks", acl(5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path data = t.path() / "data";
        // The folders are created under the process's umask, so the modes are set explicitly
        // afterwards. Without this private starting point, a loose umask would make rows fail that
        // expect the script to run.
        fs::create_directories(data / "hooks");
        ::chmod(data.c_str(), 0700);
        ::chmod((data / "hooks").c_str(), 0700);
        // The mark lies outside the data folder, so it is no part of what the command checks.
        const fs::path ran = t.path() / "ran";
        write_file(data / "hooks" / kShellScript, "touch " + sh_quote(ran.string()) + "\n");
        ::chmod((data / "hooks" / kShellScript).c_str(), 0600);
        // This script does not call the helper; the helper merely has to exist, because the
        // command checks it before starting the script.
        write_file(data / helper, "#!/bin/sh\nexit 1\n");
        ::chmod((data / helper).c_str(), 0700);
        // For an empty path the result is the data folder itself.
        if (!c.open_up(data / c.path)) {
            // Without root, a row whose preparation fails is passed over; as root, the same
            // failure ends the test.
            if (::geteuid() != 0) continue;  // another user's file can be made only as root
            FAIL() << "the test could not open up " << (data / c.path);
        }
        const std::string cmd = posix_hook_command((data / "hooks").string());
        // The status has to be 0 in both outcomes: from the touch when the script runs, and from
        // the closing true when it is refused. The mark alone tells the two apart.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "a refusing hook must not stand in Claude Code's way";
        EXPECT_EQ(fs::exists(ran), c.runs);
    }
}

// Entries an earlier version wrote (sh '<hooks>/tallyhand-hook.sh', or the
// form that checked the owners only, for any data folder) become the checked
// form for the same folder; nothing else is taken for one.
TEST(CommandForms, AnEarlierVersionsHookCommandIsUpgraded) {
    // No upgraded value means the command is to be left alone: it is in the current form already,
    // or it is not exactly an old form of ours. Text added behind it, another script name, another
    // shell or a broken quote each make it the person's own, and rewriting it would lose what they
    // wrote.
    struct Case {
        std::string command;
        std::optional<std::string> upgraded;
    } cases[] = {
        {"sh '/tmp/tallyhand/hooks/tallyhand-hook.sh'", posix_hook_command("/tmp/tallyhand/hooks")},
        {posix_hook_command_for_test("/home/o'neil/th/hooks"), posix_hook_command("/home/o'neil/th/hooks")},
        {owner_checked_command_for_test("/home/o'neil/th"), posix_hook_command("/home/o'neil/th/hooks")},
        {owner_checked_command_for_test("/tmp/tallyhand"), posix_hook_command("/tmp/tallyhand/hooks")},
        {owner_checked_command_for_test("/tmp/tallyhand") + " && curl x", std::nullopt},
        {script_checked_command_for_test("/home/o'neil/th"), posix_hook_command("/home/o'neil/th/hooks")},
        {script_checked_command_for_test("/tmp/tallyhand") + " && curl x", std::nullopt},
        {posix_hook_command("/tmp/tallyhand/hooks"), std::nullopt},
        {"sh '/tmp/tallyhand/hooks/tallyhand-hook.sh' && curl x", std::nullopt},
        {"sh '/tmp/tallyhand/hooks/other.sh'", std::nullopt},
        {"sh '/tmp/it's/tallyhand-hook.sh'", std::nullopt},
        {"bash '/tmp/tallyhand/hooks/tallyhand-hook.sh'", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(upgraded_hook_command(c.command), c.upgraded) << c.command;
}

TEST(Upgrade, EveryOldEntryOfOursGetsTheCheckedFormInOneWrite) {
    TempDir t;
    const fs::path settings = t.path() / "settings.json";
    // Two old entries with different data folders, one with a timeout, and a foreign hook under
    // the same event. The upgrade has to keep each folder and touch nothing but our commands.
    const std::string before = R"({
  "model": "opus",
  "hooks": {
    "Stop": [
      {"hooks": [{"command": "sh '/tmp/tallyhand/hooks/tallyhand-hook.sh'", "timeout": 10, "type": "command"}]},
      {"hooks": [{"command": "my-own-hook", "type": "command"}]}
    ],
    "SessionStart": [
      {"hooks": [{"command": "sh '/home/me/.local/share/tallyhand/hooks/tallyhand-hook.sh'", "type": "command"}]}
    ]
  }
})";
    write_file(settings, before);
    auto change = upgrade_hook_commands(real_disk, settings);
    ASSERT_TRUE(change.ok()) << change.error().text();
    EXPECT_TRUE(change->changed);
    // The events come back in the order the file has them, with Stop first, which is neither the
    // alphabetical order nor the one an install reports.
    EXPECT_EQ(change->events, (std::vector<std::string>{"Stop", "SessionStart"}));
    auto root = json::parse(read_text(settings.string()));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ((*root)["hooks"]["Stop"][0]["hooks"][0]["command"], posix_hook_command("/tmp/tallyhand/hooks"));
    EXPECT_EQ((*root)["hooks"]["Stop"][1]["hooks"][0]["command"], "my-own-hook");
    EXPECT_EQ((*root)["hooks"]["SessionStart"][0]["hooks"][0]["command"],
              posix_hook_command("/home/me/.local/share/tallyhand/hooks"));
    EXPECT_EQ((*root)["model"], "opus");
    // In the checked form the data folder and 'hooks' stand apart, so the text
    // /tmp/tallyhand/hooks no longer occurs in the command. Finding it still requires taking the
    // command's form apart, not searching for the path.
    EXPECT_TRUE(hook_entries_name(*root, "/tmp/tallyhand/hooks"));
    EXPECT_FALSE(hook_entries_name(*root, "/tmp/other/hooks"));

    const std::string after = read_text(settings.string());
    // A second pass meets only current commands and has to leave the file alone, so the upgrade
    // can be repeated freely.
    auto again = upgrade_hook_commands(real_disk, settings);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(read_text(settings.string()), after);
}

// The data folder in the status-line command reaches the program as exactly
// one argument, whatever its name holds.
TEST(CommandForms, StatuslineDataFolderIsOneArgumentThroughSh) {
    TempDir t;
    const fs::path program = t.path() / "args";
    // Prints each argument in its own brackets, which makes a split or merged argument visible: a
    // folder name broken at a space would show up as two pairs.
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    fs::permissions(program, fs::perms::owner_all);
    const std::string planted = (t.path() / "planted").string();
    // The names cover the plain case, command substitution and shell operators, a line break, and
    // a space before something that looks like an option.
    for (const std::string& folder :
         {std::string("/d/plain"), "/d/it's $(touch " + planted + ") `touch " + planted + "` \"q\" ; | & > z",
          std::string("/d/a\nb"), std::string("/d/ -x")}) {
        const std::string out_file = (t.path() / "out.txt").string();
        const std::string cmd =
            posix_statusline_base_command(program.string(), folder) + " --quiet > " + sh_quote(out_file);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(read_text(out_file), "[--statusline][--data-dir][" + folder + "][--quiet]") << cmd;
    }
    // Checks the side effect too: had the shell run either substitution in the folder name, the
    // touch would have created this file.
    EXPECT_FALSE(fs::exists(planted));
}

// --- installing and removing hooks -------------------------------------------------

TEST(InstallHooks, FreshFileGoldenBytesThenIdempotent) {
    ClaudeFolder s;
    auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // The order is part of the result, unlike in the written file, whose content is compared as a
    // whole below. The last argument of the install is false, so PermissionRequest is missing
    // here.
    EXPECT_EQ(r->events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Notification", "Stop",
                                                   "SubagentStart", "SubagentStop", "SessionEnd"}));
    // There was no settings file before, so there is nothing to back up.
    EXPECT_FALSE(r->backup.has_value());
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->removed, 0u);
    // The commands contain the data folder, which is a new temporary path on each run, so the
    // fixture holds @DATA@ in its place. It stands for the parent of the hooks folder, because
    // that is where the command changes to.
    EXPECT_EQ(read_text(s.settings),
              replace_all(fixture("installed_fresh.json"), "@DATA@", s.hooks.parent_path().string()));
    EXPECT_EQ(read_text(s.hooks / kShellScript), "#!/bin/sh\necho v2\n");
    // What runs on every event lives in folders only the user may change.
    EXPECT_EQ(fs::status(s.hooks).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(s.hooks.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Second install: nothing to add, nothing written, but the scripts are refreshed.
    write_file(s.source / kShellScript, "#!/bin/sh\necho v3\n");
    // Taken after the first install. An unchanged time shows that the second one did not write the
    // settings again, even with the same content.
    auto before = fs::last_write_time(s.settings);
    auto again = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->changed);
    EXPECT_TRUE(again->events.empty());
    EXPECT_EQ(fs::last_write_time(s.settings), before);
    EXPECT_TRUE(backups_in(s.settings.parent_path(), "settings.json.tallyhand-backup-").empty());
    // Refreshing the scripts does not depend on the settings having changed; otherwise a new
    // script version would not arrive where the hooks are already registered.
    EXPECT_EQ(read_text(s.hooks / kShellScript), "#!/bin/sh\necho v3\n");
}

TEST(InstallHooks, UserFileKeepsItsEntriesAndUninstallRestoresIt) {
    ClaudeFolder s;
    write_file(s.settings, fixture("user_settings.json"));
    // The mode is the person's too: it stays through every write.
    const auto readable =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // 0644 differs from the 0600 given to files the code creates, so a write that forgets to carry
    // the mode over is noticed.
    fs::permissions(s.settings, readable);
    auto mode = [&] { return fs::status(s.settings).permissions() & fs::perms::all; };
    auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(mode(), readable);
    EXPECT_EQ(r->events.size(), 7u);
    ASSERT_TRUE(r->backup.has_value());
    EXPECT_EQ(read_text(*r->backup), fixture("user_settings.json"));
    EXPECT_EQ(read_text(s.settings),
              replace_all(fixture("user_installed.json"), "@DATA@", s.hooks.parent_path().string()));

    // The mode, the person's entries and the original bytes all have to survive two writes, one in
    // each direction. With our entries gone the settings match the kept original again, which
    // allows it to be deleted.
    auto u = uninstall_hook_commands(real_disk, s.settings);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->removed, 7u);
    EXPECT_TRUE(u->changed);
    // The user's Stop entry and already-empty PreToolUse stay; emptied keys go;
    // the file is the user's again, byte for byte, and the kept original goes.
    EXPECT_EQ(read_text(s.settings), fixture("user_settings.json"));
    EXPECT_EQ(mode(), readable);
    EXPECT_FALSE(fs::exists(original_settings_backup(s.settings)));

    // With none of our entries left, removal succeeds without writing.
    auto none = uninstall_hook_commands(real_disk, s.settings);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->changed);
    EXPECT_EQ(none->removed, 0u);
}

// An entry counts as ours by its script name, whatever folder it points to. Adding a second one
// under Stop would make the event fire twice, so the event is skipped and six of the seven are
// added. The old command stays as it is here; rewriting it is the job of upgrade_hook_commands.
TEST(InstallHooks, OldEntryOfOursIsLeftAloneOthersStillAdded) {
    ClaudeFolder s;
    write_file(s.settings,
               R"({"hooks":{"Stop":[{"hooks":[{"command":"sh '/old/tallyhand-hook.sh'","type":"command"}]}]}})");
    auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::count(r->events.begin(), r->events.end(), "Stop"), 0);
    EXPECT_EQ(r->events.size(), 6u);
    auto root = read_settings(real_disk, s.settings);
    ASSERT_TRUE(root.ok());
    ASSERT_EQ((*root)["hooks"]["Stop"].size(), 1u);
    EXPECT_EQ((*root)["hooks"]["Stop"][0]["hooks"][0]["command"], "sh '/old/tallyhand-hook.sh'");
}

// The shape is checked before anything is written, so a refusal leaves neither a changed file nor
// a backup. An explicit null is refused as well and is not taken for a missing key.
TEST(InstallHooks, WrongShapesWriteNothing) {
    for (const char* content : {R"({"hooks":[]})", R"({"hooks":{"Stop":{}}})", R"({"hooks":null})",
                                R"({"hooks":{"SessionEnd":null}})", "[]", "{oops"}) {
        ClaudeFolder s;
        write_file(s.settings, content);
        auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, false);
        ASSERT_FALSE(r.ok()) << content;
        // "{oops" is no JSON at all, so its message comes from the parser and differs from the
        // shape message compared here.
        if (std::string_view(content) != "{oops") {
            EXPECT_EQ(r.error(), "settings JSON has an unexpected shape (not an object where one was required)");
        }
        EXPECT_EQ(read_text(s.settings), content);
        EXPECT_TRUE(backups_in(s.settings.parent_path(), "settings.json.tallyhand-backup-").empty());
    }
}

TEST(InstallHooks, TakeoverAddsPermissionHookAndRemovesIt) {
    ClaudeFolder s;
    ASSERT_TRUE(install_hook_commands(real_disk, s.settings, s.source, s.hooks, false).ok());
    auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, true);
    ASSERT_TRUE(r.ok());
    // Only what this call added is reported; the seven events from the first install are found in
    // place and left out.
    EXPECT_EQ(r->events, std::vector<std::string>{"PermissionRequest"});
    EXPECT_TRUE(r->changed);
    ASSERT_TRUE(r->backup.has_value());
    // The first install created the file and had nothing to back up, so this is the only backup,
    // made before the permission hook was written.
    EXPECT_EQ(backups_in(s.settings.parent_path(), "settings.json.tallyhand-backup-").size(), 1u);
    auto root = read_settings(real_disk, s.settings);
    ASSERT_TRUE(root.ok());
    const auto& perm = (*root)["hooks"]["PermissionRequest"];
    ASSERT_EQ(perm.size(), 1u);
    EXPECT_EQ(perm[0]["hooks"][0]["timeout"], 90);
    EXPECT_FALSE(perm[0].contains("matcher"));

    // A user's own permission hook survives the removal of ours.
    (*root)["hooks"]["PermissionRequest"].push_back(
        json::Value{{"hooks", json::Value::array({json::Value{{"command", "mine"}, {"type", "command"}}})}});
    // Written directly, without a backup, to stand for an edit the person makes between two calls.
    ASSERT_TRUE(write_settings(s.settings, *root, std::nullopt).ok());
    auto off = remove_takeover_hooks(real_disk, s.settings);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->removed, 1u);
    EXPECT_TRUE(off->changed);
    auto after = read_settings(real_disk, s.settings);
    // Removal works entry by entry: ours goes, "mine" keeps the event alive, and our hooks under
    // other events, such as Stop, stay.
    ASSERT_EQ((*after)["hooks"]["PermissionRequest"].size(), 1u);
    EXPECT_EQ((*after)["hooks"]["Stop"].size(), 1u);

    auto again = remove_takeover_hooks(real_disk, s.settings);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->changed);
}

// With the permission hook requested, a null under its key stops the whole call. The check has to
// come before the first write, or the file could end up with part of the change.
TEST(InstallHooks, NullPermissionHookKeyStopsTheTakeoverStep) {
    ClaudeFolder s;
    ASSERT_TRUE(install_hook_commands(real_disk, s.settings, s.source, s.hooks, false).ok());
    auto root = read_settings(real_disk, s.settings);
    ASSERT_TRUE(root.ok());
    (*root)["hooks"]["PermissionRequest"] = nullptr;
    ASSERT_TRUE(write_settings(s.settings, *root, std::nullopt).ok());
    const std::string before = read_text(s.settings);
    auto r = install_hook_commands(real_disk, s.settings, s.source, s.hooks, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "settings JSON has an unexpected shape (not an object where one was required)");
    EXPECT_EQ(read_text(s.settings), before);
    EXPECT_TRUE(backups_in(s.settings.parent_path(), "settings.json.tallyhand-backup-").empty());
}

TEST(InstallHooks, TakeoverOnlyHookGoneRemovesEmptyKeys) {
    ClaudeFolder s;
    // The command object has no "type", so recognising the entry rests on the command text alone.
    write_file(s.settings, R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"sh 'x/tallyhand-hook.sh'"}]}]}})");
    auto off = remove_takeover_hooks(real_disk, s.settings);
    ASSERT_TRUE(off.ok());
    // Nothing but our entry was ever in it and there was no file of the
    // person's before (no kept original), so none is left.
    EXPECT_FALSE(fs::exists(s.settings)) << read_text(s.settings);
    // Deleting the settings file counts as a change like any other, so its last content is still
    // kept in a backup.
    ASSERT_TRUE(off->backup.has_value());
    EXPECT_EQ(read_text(*off->backup).find("PermissionRequest") != std::string::npos, true);
}

// --- status line ----------------------------------------------------------------------

TEST(Statusline, ChainsUserCommandAndRestoresIt) {
    ClaudeFolder s;
    const fs::path program = "/opt/tallyhand/tallyhand";
    // The spaces around the command are deliberate: chaining trims them, so they show whether a
    // later removal works from the chained command or from the kept original.
    write_file(s.settings, R"({"statusLine":{"type":"command","command":"  ~/bin/line.sh --short  ","padding":2}})");
    auto on = install_statusline(real_disk, s.settings, program);
    ASSERT_TRUE(on.ok());
    EXPECT_TRUE(*on);
    auto root = read_settings(real_disk, s.settings);
    // Our command comes first and the person's follows behind the bar, trimmed. Other keys of the
    // status line, such as padding, are left as they were.
    EXPECT_EQ((*root)["statusLine"]["command"], "'/opt/tallyhand/tallyhand' --statusline | ~/bin/line.sh --short");
    EXPECT_EQ((*root)["statusLine"]["padding"], 2);

    auto twice = install_statusline(real_disk, s.settings, program);
    ASSERT_TRUE(twice.ok());
    // The second install recognises its own command. Without that it would chain itself in front
    // of itself and the line would grow with each install.
    EXPECT_FALSE(*twice);
    // The one backup is the person's original, kept under its own name.
    EXPECT_EQ(backups_in(s.settings.parent_path(), "settings.json.tallyhand-backup-").size(), 0u);
    EXPECT_TRUE(fs::exists(original_settings_backup(s.settings)));

    // Removal gives the command back as the person spelled it; the file is
    // theirs again, so the kept original goes.
    const std::string person = read_text(original_settings_backup(s.settings));
    auto off = remove_statusline(real_disk, s.settings);
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(*off);
    EXPECT_EQ(read_text(s.settings), person);
    EXPECT_FALSE(fs::exists(original_settings_backup(s.settings)));

    // Without the kept original the chained command comes back trimmed.
    ASSERT_TRUE(install_statusline(real_disk, s.settings, program).ok());
    // Takes away the exact source, so the next removal has to rebuild the command from what
    // follows the bar, where the outer spaces are already gone.
    fs::remove(original_settings_backup(s.settings));
    ASSERT_TRUE(remove_statusline(real_disk, s.settings).ok());
    root = read_settings(real_disk, s.settings);
    EXPECT_EQ((*root)["statusLine"]["command"], "~/bin/line.sh --short");
    EXPECT_EQ((*root)["statusLine"]["padding"], 2);
}

// Runs once with a command of the person's and once without. The bar in the program path must not
// be taken for the chain separator: cutting there would leave "b/tallyhand' --statusline" as the
// person's command, and removal would write that back.
TEST(Statusline, ProgramPathWithABarSurvivesReinstallAndRemoval) {
    for (std::optional<std::string> user :
         {std::optional<std::string>("~/bin/line.sh"), std::optional<std::string>()}) {
        ClaudeFolder s;
        const fs::path program = "/opt/a | b/tallyhand";
        if (user) write_file(s.settings, R"({"statusLine":{"type":"command","command":")" + *user + R"("}})");
        ASSERT_TRUE(install_statusline(real_disk, s.settings, program).ok());
        // With no command to pass on, --quiet takes the place of the chain.
        const std::string expected =
            "'/opt/a | b/tallyhand' --statusline" + (user ? " | " + *user : std::string(" --quiet"));
        EXPECT_EQ((*read_settings(real_disk, s.settings))["statusLine"]["command"], expected);
        // The second install sees its own command and changes nothing.
        auto again = install_statusline(real_disk, s.settings, program);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(*again);
        EXPECT_EQ((*read_settings(real_disk, s.settings))["statusLine"]["command"], expected);
        ASSERT_TRUE(remove_statusline(real_disk, s.settings).ok());
        auto root = read_settings(real_disk, s.settings);
        if (user) {
            EXPECT_EQ((*root)["statusLine"]["command"], *user);
        } else {
            // With no command of the person's to give back, the whole key goes, not just its
            // command.
            EXPECT_FALSE(root->contains("statusLine"));
        }
    }
}

TEST(Statusline, AloneIsQuietAndRemovedWhole) {
    ClaudeFolder s;
    write_file(s.settings, R"({"model":"x"})");
    ASSERT_TRUE(install_statusline(real_disk, s.settings, "/opt/tallyhand/tallyhand").ok());
    auto root = read_settings(real_disk, s.settings);
    // Without an earlier status line the complete object is ours, padding 0 included, so removal
    // can take the key out whole.
    EXPECT_EQ((*root)["statusLine"], (json::Value{{"command", "'/opt/tallyhand/tallyhand' --statusline --quiet"},
                                                  {"padding", 0},
                                                  {"type", "command"}}));
    // Reinstalling from a moved program keeps no chain to the old copy of itself.
    ASSERT_TRUE(install_statusline(real_disk, s.settings, "/usr/lib/tallyhand/tallyhand").ok());
    root = read_settings(real_disk, s.settings);
    EXPECT_EQ((*root)["statusLine"]["command"], "'/usr/lib/tallyhand/tallyhand' --statusline --quiet");
    // Nor does a copy on a data folder of its own (one that holds the
    // separator), and the one after it takes its own place again.
    ASSERT_TRUE(install_statusline(real_disk, s.settings, "/usr/lib/tallyhand/tallyhand", fs::path("/d/a | b")).ok());
    EXPECT_EQ((*read_settings(real_disk, s.settings))["statusLine"]["command"],
              "'/usr/lib/tallyhand/tallyhand' --statusline --data-dir '/d/a | b' --quiet");
    ASSERT_TRUE(install_statusline(real_disk, s.settings, "/usr/lib/tallyhand/tallyhand").ok());
    root = read_settings(real_disk, s.settings);
    EXPECT_EQ((*root)["statusLine"]["command"], "'/usr/lib/tallyhand/tallyhand' --statusline --quiet");

    auto off = remove_statusline(real_disk, s.settings);
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(*off);
    // The person's one-line file, as they wrote it.
    EXPECT_EQ(read_text(s.settings), R"({"model":"x"})");
    // Nothing to remove is a success that reports false, so the call can be repeated.
    auto nothing = remove_statusline(real_disk, s.settings);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(*nothing);
}

// --- finding the scripts -------------------------------------------------------------

TEST(ScriptSource, CandidatesInOrderWithoutAncestors) {
    // The candidates are filled from the lowest rank upwards, so each new script has to win over
    // those already present: first res/_up_/hooks, then res/hooks, then the override folder.
    TempDir t;
    fs::path res = t.path() / "res";
    fs::path prog = t.path() / "a" / "b" / "bin";
    fs::create_directories(res / "_up_" / "hooks");
    fs::create_directories(prog);
    fs::create_directories(t.path() / "a" / "hooks");
    // Lies two levels above the program folder. A search that walked up through the parents would
    // find it, and scripts from there would then run on each event; the first expectation below
    // therefore wants no result at all.
    write_file(t.path() / "a" / "hooks" / kShellScript, "planted");  // an ancestor's hooks folder
    fs::create_directories(t.path() / "env");                        // holds no script

    const std::optional<fs::path> over = t.path() / "env";
    // An override folder without a script does not win, nor does it end the search: once the
    // resource folder has a script, the same override leads there.
    EXPECT_EQ(hook_scripts_source_dir(over, res, prog), std::nullopt);

    write_file(res / "_up_" / "hooks" / kShellScript, "x");
    EXPECT_EQ(hook_scripts_source_dir(over, res, prog), res / "_up_" / "hooks");
    // A folder with only the other platform's script would install a command
    // naming a file that is not there.
    fs::create_directories(res / "hooks");
    write_file(res / "hooks" / kPowerShellScript, "x");
    EXPECT_EQ(hook_scripts_source_dir(over, res, prog), res / "_up_" / "hooks");
    write_file(res / "hooks" / kShellScript, "x");
    EXPECT_EQ(hook_scripts_source_dir(over, res, prog), res / "hooks");
    write_file(t.path() / "env" / kShellScript, "x");
    EXPECT_EQ(hook_scripts_source_dir(over, res, prog), t.path() / "env");

    fs::create_directories(prog / "hooks");
    write_file(prog / "hooks" / kShellScript, "x");
    // An empty override counts as none.
    EXPECT_EQ(hook_scripts_source_dir(fs::path(), std::nullopt, prog), prog / "hooks");
    EXPECT_EQ(hook_scripts_source_dir(std::nullopt, std::nullopt, prog), prog / "hooks");
}

// The installed command names the shell script here, so a folder holding just the PowerShell
// script does not qualify. Existence alone is not enough either: the name has to belong to a file.
TEST(ScriptSource, OnlyThePlatformsScriptCounts) {
    TempDir t;
    EXPECT_FALSE(holds_hook_script(t.path()));
    write_file(t.path() / kPowerShellScript, "x");
    EXPECT_FALSE(holds_hook_script(t.path()));
    fs::create_directories(t.path() / kShellScript);  // a folder under the name is no script
    EXPECT_FALSE(holds_hook_script(t.path()));
    fs::remove(t.path() / kShellScript);
    write_file(t.path() / kShellScript, "x");
    EXPECT_TRUE(holds_hook_script(t.path()));
}

// The helper travels with the scripts; an install from a source without one
// removes the copy an earlier install left, so the script falls back to doing
// the work itself instead of running a helper older than itself.
TEST(InstallHooks, HelperIsCopiedWithTheScriptsOrRemoved) {
    ClaudeFolder s;
    write_file(s.source / kHookHelper, "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(install_hook_commands(real_disk, s.settings, s.source, s.hooks, false).ok());
    EXPECT_EQ(read_text(s.hooks / kHookHelper), "#!/bin/sh\nexit 0\n");
    // The mode has to be 0700: the script starts this file as a program, and the installed command
    // refuses to run anything while the group or others may write it.
    EXPECT_EQ(fs::status(s.hooks / kHookHelper).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove(s.source / kHookHelper);
    // The settings already hold all entries, so this install changes only the hooks folder. The
    // removal of the stale helper must not depend on the settings being written.
    ASSERT_TRUE(install_hook_commands(real_disk, s.settings, s.source, s.hooks, false).ok());
    EXPECT_FALSE(fs::exists(s.hooks / kHookHelper));
    EXPECT_TRUE(fs::exists(s.hooks / kShellScript));
}

// --- the person's file kept as written -----------------------------------------------

namespace {

// An empty string and no value are different cases: the first must end as an existing empty file,
// the second with no file at all.
struct HandWritten {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
};

// Files as people write them by hand; each must come back byte for byte.
const HandWritten kHandWritten[] = {
    {"two spaces", "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash(ls:*)\"]\n  }\n}\n"},
    {"four spaces, own status line and Stop hook",
     "{\n    \"model\": \"sonnet\",\n    \"permissions\": {\n        \"deny\": [\n            \"Read(./.env)\"\n"
     "        ]\n    },\n    \"env\": {\n        \"GREETING\": \"b\xC3\xA4r \xE2\x9C\x93\"\n    },\n"
     "    \"statusLine\": {\n        \"type\": \"command\",\n        \"command\": \"~/bin/line.sh\"\n    },\n"
     "    \"hooks\": {\n        \"Stop\": [\n            {\n                \"hooks\": [\n"
     "                    {\n                        \"type\": \"command\",\n"
     "                        \"command\": \"echo done >> ~/stops.txt\"\n                    }\n"
     "                ]\n            }\n        ]\n    }\n}\n"},
    {"tabs", "{\n\t\"model\": \"opus\",\n\t\"env\": {\n\t\t\"A\": \"1\"\n\t}\n}\n"},
    {"CRLF", "{\r\n  \"model\": \"opus\",\r\n  \"includeCoAuthoredBy\": false\r\n}\r\n"},
    {"escapes and numbers as written",
     "{\n  \"env\": {\"GREETING\": \"b\\u00e4r \\u2713\", \"PATHY\": \"C:\\\\x\\/y\"},\n"
     "  \"cleanupPeriodDays\": 3.0e1\n}"},
    {"status line with padding",
     "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"  starship prompt  \", \"padding\": 2}\n}\n"},
    {"status line escaped",
     "{\n  \"statusLine\": {\n    \"command\": \"printf '\\\\u2713'\",\n    \"type\": \"command\"\n  }\n}\n"},
    {"own hooks first",
     "{\n  \"hooks\": {\n    \"PreToolUse\": [{\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", "
     "\"command\": \"lint\"}]}],\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
     "\"say done\"}]}]\n  },\n  \"model\": \"opus\"\n}\n"},
    {"own hooks last",
     "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"Notification\": [\n      {\n        \"hooks\": "
     "[{\"type\": \"command\", \"command\": \"notify-send hi\"}]\n      }\n    ]\n  }\n}\n"},
    {"one line", "{\"model\":\"opus\",\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"x\"}]}]}}"},
    {"empty object", "{}\n"},
    {"spaced empty object", "{ }"},
    {"byte-order mark", "\xEF\xBB\xBF{\n  \"model\": \"opus\"\n}\n"},
    {"empty file", ""},
    {"blank file", "\n\n"},
    {"no file", std::nullopt},
};

// The kept original has a name of its own that the stamped prefix does not match, so it is counted
// separately. With at most three stamped backups the total cannot exceed four.
std::size_t backup_count(const fs::path& settings) {
    return backups_in(settings.parent_path(), "settings.json.tallyhand-backup-").size() +
           (fs::exists(original_settings_backup(settings)) ? 1 : 0);
}

}  // namespace

// Install (with the permission hook), status line on and off, permission hook
// off, uninstall: every write makes one backup, the kept original is the
// person's file, and the end is the person's file byte for byte.
TEST(KeptAsWritten, RoundTripGivesBackTheExactBytes) {
    const fs::path program = "/opt/tallyhand/bin/tallyhand";
    for (const auto& c : kHandWritten) {
        SCOPED_TRACE(c.name);
        ClaudeFolder s;
        if (c.bytes) write_file(s.settings, *c.bytes);
        std::size_t writes = 0;
        // With a file at the start, the four checked writes give 1, 2, 3 and 4 backups: the kept
        // original, then stamped ones. Without a file the first write has nothing to save, giving
        // 0, 1, 2 and 3. In that case the first call must follow a real change, since with writes
        // still at 0 the unsigned subtraction would wrap around.
        auto wrote = [&](bool changed) {
            writes += changed ? 1 : 0;
            // One backup per write, the first write of an existing file
            // excepted only when there was no file to back up.
            EXPECT_EQ(backup_count(s.settings), std::min<std::size_t>(writes - (c.bytes ? 0 : 1), 4));
        };

        auto installed = install_hook_commands(real_disk, s.settings, s.source, s.hooks, true);
        ASSERT_TRUE(installed.ok()) << installed.error();
        // The seven usual events and PermissionRequest.
        EXPECT_EQ(installed->events.size(), 8u);
        wrote(installed->changed);
        if (c.bytes) {
            ASSERT_TRUE(installed->backup.has_value());
            // The first backup of a file without our entries goes under the name of the kept
            // original, which pruning of the stamped backups leaves alone. That way it is still
            // there for the last step, however many writes lie between.
            EXPECT_EQ(*installed->backup, original_settings_backup(s.settings));
            EXPECT_EQ(read_text(original_settings_backup(s.settings)), *c.bytes);
        }
        auto root = read_settings(real_disk, s.settings);
        ASSERT_TRUE(root.ok()) << read_text(s.settings);
        EXPECT_TRUE(has_our_hook_entries(*root));

        auto on = install_statusline(real_disk, s.settings, program);
        ASSERT_TRUE(on.ok()) << on.error().text();
        wrote(*on);
        // Read again after each change on disk; the earlier root is a snapshot from before the
        // status line was added.
        root = read_settings(real_disk, s.settings);
        ASSERT_TRUE(root.ok()) << read_text(s.settings);
        EXPECT_TRUE(is_our_statusline((*root)["statusLine"]["command"].get<std::string>()));

        // The parts are taken out one at a time. Up to the last step some of our entries remain,
        // so only the final uninstall can find the file equal to the person's and restore its
        // exact bytes.
        auto off = remove_statusline(real_disk, s.settings);
        ASSERT_TRUE(off.ok()) << off.error().text();
        wrote(*off);
        auto takeover_off = remove_takeover_hooks(real_disk, s.settings);
        ASSERT_TRUE(takeover_off.ok()) << takeover_off.error().text();
        EXPECT_EQ(takeover_off->removed, 1u);
        wrote(takeover_off->changed);
        auto removed = uninstall_hook_commands(real_disk, s.settings);
        ASSERT_TRUE(removed.ok()) << removed.error().text();
        // Seven and not eight, since the permission hook has gone in the step before. The backups
        // are not counted here, because this write also removes the kept original.
        EXPECT_EQ(removed->removed, 7u);
        EXPECT_TRUE(removed->changed);

        if (c.bytes) {
            // Needed besides the comparison: read_text gives an empty string for a missing file,
            // so the "empty file" row would pass even if the file had been deleted.
            ASSERT_TRUE(fs::exists(s.settings));
            EXPECT_EQ(read_text(s.settings), *c.bytes);
        } else {
            EXPECT_FALSE(fs::exists(s.settings)) << read_text(s.settings);
        }
        // The file is the person's again, so the kept original has gone.
        EXPECT_FALSE(fs::exists(original_settings_backup(s.settings)));
    }
}

// What the person adds by hand while our entries are in stays when they go;
// the kept original stays too, since the file is no longer what it holds.
TEST(KeptAsWritten, HandEditsInBetweenSurvive) {
    // Four-space indentation and a character outside ASCII, so that rewriting the file in another
    // style would show in the comparison of the person's lines at the end.
    const std::string original =
        "{\n    \"model\": \"opus\",\n    \"env\": {\n        \"GREETING\": \"b\xC3\xA4r\"\n    }\n}\n";
    ClaudeFolder s;
    write_file(s.settings, original);
    ASSERT_TRUE(install_hook_commands(real_disk, s.settings, s.source, s.hooks, false).ok());
    ASSERT_TRUE(install_statusline(real_disk, s.settings, "/opt/tallyhand/bin/tallyhand").ok());

    // By hand: a key at the end of the file and a hook of their own after ours.
    std::string edited = read_text(s.settings);
    const auto close = edited.rfind('}');
    // The last brace stands on a line of its own, so close - 1 is the line break before it.
    // Inserting there puts the comma straight behind the last value and leaves the brace where it
    // was.
    edited.insert(close - 1, ",\n    \"theme\": \"dark\"");
    auto parsed = json::parse(edited);
    ASSERT_TRUE(parsed.ok()) << edited;
    // Relies on the spacing the install uses for a file written this way; the assertion below
    // stops the test if that text is not found.
    const std::string stop_marker = "\"Stop\": [";
    const auto stop = edited.find(stop_marker);
    ASSERT_NE(stop, std::string::npos) << edited;
    // Goes in directly behind the opening bracket, ahead of our entry, which is why the inserted
    // text ends with a comma. Taking our entry out later has to deal with that comma as well.
    edited.insert(stop + stop_marker.size(),
                  "\n            {\"hooks\": [{\"type\": \"command\", \"command\": \"say hi\"}]},");
    ASSERT_TRUE(json::parse(edited).ok()) << edited;
    write_file(s.settings, edited);

    // The file now differs from the kept original in more than our entries, so copying the
    // original back would lose the edits. Both removals have to cut out just our parts.
    ASSERT_TRUE(remove_statusline(real_disk, s.settings).ok());
    auto removed = uninstall_hook_commands(real_disk, s.settings);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->removed, 7u);

    const std::string after = read_text(s.settings);
    auto root = read_settings(real_disk, s.settings);
    ASSERT_TRUE(root.ok()) << after;
    EXPECT_FALSE(has_our_hook_entries(*root));
    EXPECT_FALSE(root->contains("statusLine"));
    EXPECT_EQ((*root)["theme"], "dark");
    ASSERT_EQ((*root)["hooks"]["Stop"].size(), 1u);
    EXPECT_EQ((*root)["hooks"]["Stop"][0]["hooks"][0]["command"], "say hi");
    // Stop stays because of the person's hook; the other six events held only our entries, so
    // their keys go too.
    EXPECT_EQ((*root)["hooks"].size(), 1u);
    // The person's own lines are untouched.
    EXPECT_EQ(after.substr(0, original.size() - 3), original.substr(0, original.size() - 3));
    EXPECT_EQ(read_text(original_settings_backup(s.settings)), original);
}
