#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/mcp/server.hpp"
#include "app/state/settings_view.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The settings object of a state that carries `v`, as the pages receive it.
json::Value pushed(const UiSettings& v) {
    UiState state;
    state.settings = v;
    return json::parse(ui_state_text(state)).value()["settings"];
}

}  // namespace

TEST(SettingsView, ClaudeOnPath) {
    struct Case {
        const char* name;
        std::string path;
        std::set<std::string> files;
        bool found;
    };
    const Case cases[] = {
        {"plain claude", "/usr/bin:/opt/cc/bin", {"/opt/cc/bin/claude"}, true},
        {"claude.cmd after a folder named claude", "/a:/b", {"/b/claude.cmd"}, true},
        {"not there", "/usr/bin:/bin", {"/usr/bin/node"}, false},
        {"relative entry skipped", "bin:/x", {"bin/claude"}, false},
        {"empty entries skipped, absolute one found", "::/x:", {"/x/claude"}, true},
        {"empty PATH", "", {"claude"}, false},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> probed;
        auto is_file = [&](const fs::path& p) {
            probed.push_back(p);
            return c.files.count(p.string()) > 0;  // a folder named claude is not in the set
        };
        EXPECT_EQ(claude_on_path(c.path, is_file), c.found) << c.name;
        for (const auto& p : probed) EXPECT_TRUE(p.is_absolute()) << c.name << ": probed " << p;
    }
    // Names are tried in their fixed order and the probe stops at the first hit.
    std::vector<std::string> order;
    claude_on_path("/x", [&](const fs::path& p) {
        order.push_back(p.filename().string());
        return p.filename() == "claude.bat";
    });
    EXPECT_EQ(order, (std::vector<std::string>{"claude.exe", "claude.cmd", "claude.bat"}));
}

TEST(SettingsView, McpCommandAndClaudeSettingsFacts) {
    EXPECT_EQ(mcp_register_command("/opt/Tally's/tallyhand", "/home/me/.local/share/tallyhand"),
              "claude mcp add --scope user tallyhand -- '/opt/Tally'\\''s/tallyhand' --mcp-relay "
              "'/home/me/.local/share/tallyhand'");

    struct Case {
        const char* name;
        const char* settings;
        bool statusline, hooks;
    };
    const Case cases[] = {
        {"our status line only: hooks not installed",
         R"({"statusLine":{"type":"command","command":"'/opt/tallyhand/tallyhand' --statusline"}})", true, false},
        {"status line as a plain string", R"({"statusLine":"'/opt/tallyhand/tallyhand' --statusline"})", false, false},
        {"our hook entry",
         R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"sh '/d/hooks/tallyhand-hook.sh'"}]}]}})", false,
         true},
        {"someone else's hook", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify-send done"}]}]}})",
         false, false},
        {"product word elsewhere only", R"({"env":{"NOTE":"tallyhand"},"hooks":{}})", false, false},
    };
    for (const auto& c : cases) {
        const auto facts = claude_settings_facts(json::parse(c.settings).value());
        EXPECT_EQ(facts.statusline_ours, c.statusline) << c.name;
        EXPECT_EQ(facts.hooks_ours, c.hooks) << c.name;
    }
}

TEST(SettingsView, ExtraMembersAndMcpCommandWhateverTheSwitch) {
    Settings s =
        settings_from_json(json::Value{{"pinnedInList", "false"}, {"resumeShell", "CMD"}, {"mcpEnabled", true}});
    UiSettings v = build_ui_settings(s, {}, false, std::nullopt, "/data", "1.0.0");
    EXPECT_EQ(pushed(v)["pinnedInList"], true);
    EXPECT_EQ(pushed(v)["resumeShell"], "powershell");
    EXPECT_EQ(pushed(v)["mcpEnabled"], true);
    EXPECT_FALSE(v.mcp_command);
    s = settings_from_json(json::Value{{"pinnedInList", false}, {"resumeShell", "cmd"}, {"mcpEnabled", 1}});
    v = build_ui_settings(s, ClaudeSettingsFacts{true, true}, true, "cmd line", "/data", "1.0.0");
    EXPECT_EQ(pushed(v)["pinnedInList"], false);
    EXPECT_EQ(pushed(v)["resumeShell"], "cmd");
    EXPECT_EQ(pushed(v)["mcpEnabled"], false);
    EXPECT_EQ(v.mcp_command, "cmd line");
    EXPECT_EQ(pushed(v)["statuslineCapture"], true);
    EXPECT_TRUE(v.mcp_cli_available);
    EXPECT_EQ(v.data_dir, "/data");
}

// The settings the pages receive are the rows of the settings table they show,
// each with its default, and the facts worked out at a push: nothing else.
TEST(SettingsView, StateListsEveryShownRowOfTheTableWithItsDefault) {
    // Window places and sizes, and the phone's keys, which its section reads
    // from the phone's own status.
    const std::set<std::string> not_shown = {"quickMenuPos", "quickMenuSize", "popupPos",
                                             "phoneEnabled", "phoneActions",  "phoneAllow"};
    const std::set<std::string> facts = {
        "mcpCliAvailable", "mcpCommand",  "mcpRegistrationError", "mcpPortNotice",     "dataDir",
        "version",         "claudeSettings", "buildFolder",       "launchAtLoginSkipped", "quickHotkeyMissing"};
    UiSettings v = build_ui_settings(Settings{}, {}, false, "cmd line", "/data", "1.0.0");
    v.mcp_registration_error = "It failed.";
    v.mcp_port_notice = "It moved.";
    v.claude_settings = "~/.claude/settings.json";
    v.build_folder = "/src/build";
    v.launch_at_login_skipped = v.quick_hotkey_missing = true;
    const json::Value view = pushed(v);
    const json::Value file = json::parse(encode_settings(Settings{})).value();

    std::set<std::string> expected = facts;
    for (std::string_view row : setting_table_keys()) {
        const std::string key(row);
        if (not_shown.count(key)) {
            EXPECT_FALSE(view.contains(key)) << key;
            continue;
        }
        expected.insert(key);
        if (!view.contains(key)) {
            ADD_FAILURE() << key << ": a row the pages show has no value in the state";
            continue;
        }
        // A key the file holds typed is shown as the file writes its default.
        if (file.contains(key)) {
            EXPECT_EQ(view[key], file[key]) << key;
        }
        // Stored as shown, the value reads back as the default.
        Settings back = settings_from_json(json::Value{{key, view[key]}});
        back.extra.clear();
        EXPECT_EQ(back, Settings{}) << key;
        // Another value stored is shown: the row reads its own member. The
        // status-line switch shows Claude Code's settings instead.
        if (key == "statuslineCapture") continue;
        json::Value other;
        if (view[key].is_boolean()) other = !view[key].get<bool>();
        if (view[key].is_number_unsigned()) other = view[key].get<std::uint64_t>() + 1;
        if (other.is_null()) continue;
        const json::Value changed =
            pushed(build_ui_settings(settings_from_json(json::Value{{key, other}}), {}, false, {}, "/d", "1"));
        EXPECT_EQ(changed[key], other) << key;
    }
    std::set<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, expected);
}

// A push that changes nothing reads no file contents; a changed file is read again.
TEST(SettingsView, FactsAreReadAgainOnlyWhenTheirSourceChanged) {
    test::TempDir dir;
    disk::RealDisk disk;
    const fs::path claude = dir / "claude" / "settings.json";
    write(dir / "data" / "settings.json", R"({"rowSort":"done"})");
    write(claude, R"({"hooks":{"Stop":[{"hooks":[{"command":"sh '/d/tallyhand-hook.sh'"}]}]}})");
    int probes = 0;
    SettingsFacts::Sources src{&disk, dir / "data", claude, std::string("/nowhere"),
                               [&](const fs::path&) {
                                   ++probes;
                                   return false;
                               },
                               fs::path("/opt/tallyhand")};
    SettingsFacts facts;
    auto all = [&] {
        return std::tuple{facts.settings(src).row_sort, facts.claude(src).hooks_ours, facts.mcp_command(src),
                          facts.claude_cli(src)};
    };
    auto first = all();
    EXPECT_EQ(std::get<0>(first), RowSort::Done);
    EXPECT_TRUE(std::get<1>(first));
    ASSERT_TRUE(std::get<2>(first));
    EXPECT_EQ(*std::get<2>(first), mcp_register_command("/opt/tallyhand", dir / "data"));
    EXPECT_EQ(facts.content_reads(), 2u);
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(all(), first);
    EXPECT_EQ(facts.content_reads(), 2u);
    EXPECT_EQ(probes, 4);

    write(claude, R"({"hooks":{}})");
    fs::last_write_time(claude, fs::last_write_time(claude) + std::chrono::seconds(2));
    EXPECT_FALSE(facts.claude(src).hooks_ours);
    EXPECT_EQ(facts.content_reads(), 3u);
    src.program.reset();
    EXPECT_FALSE(facts.mcp_command(src));
    src.path_value = "/elsewhere";
    facts.claude_cli(src);
    EXPECT_EQ(probes, 8);
}

// Every file behind the facts comes through the disk the push holds, so a
// folder only that disk knows gives the same facts as a real one, and a file
// the disk refuses (another user's) is not read around it.
TEST(SettingsView, FactsComeThroughTheDiskTheyAreGiven) {
    test::MemoryDisk disk;
    const fs::path data = "/only-in-memory/data";
    const fs::path claude = "/only-in-memory/claude/settings.json";
    disk.add_file(data / "settings.json", R"({"rowSort":"done"})");
    disk.add_file(claude, R"({"statusLine":{"command":"'/d/tallyhand' --statusline"},)"
                          R"("hooks":{"Stop":[{"hooks":[{"command":"sh '/d/tallyhand-hook.sh'"}]}]}})");
    SettingsFacts::Sources src{&disk, data, claude, std::nullopt, {}, fs::path("/opt/tallyhand")};
    SettingsFacts facts;
    EXPECT_EQ(facts.settings(src).row_sort, RowSort::Done);
    EXPECT_TRUE(facts.claude(src).hooks_ours);
    EXPECT_TRUE(facts.claude(src).statusline_ours);
    const auto command = facts.mcp_command(src);
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, mcp_register_command("/opt/tallyhand", data));
    EXPECT_GT(disk.asks_of(data / "settings.json"), 0u);

    disk.set_facts(data / "settings.json", false, 1);
    disk.set_mtime_ms(data / "settings.json", 5000);
    EXPECT_EQ(facts.settings(src).row_sort, Settings{}.row_sort);
}

// A file replaced by one of the same length within one tick of the file
// system's clock (two quick choices, "done" then "seen") keeps its size and
// time: the facts still follow it.
TEST(SettingsView, FactsFollowAReplaceOfTheSameSizeAndTime) {
    const fs::path data = "/data";
    const fs::path claude = "/claude/settings.json";
    struct Case {
        const char* what;
        fs::path file;
        std::string before, after;
        std::function<std::string(SettingsFacts&, const SettingsFacts::Sources&)> shown;
    };
    const Case cases[] = {
        {"the program's settings", data / "settings.json", R"({"rowSort":"done"})", R"({"rowSort":"seen"})",
         [](SettingsFacts& f, const SettingsFacts::Sources& s) {
             return std::to_string(static_cast<int>(f.settings(s).row_sort));
         }},
        {"Claude Code's settings", claude,
         R"({"hooks":{"Stop":[{"hooks":[{"command":"sh '/d/tallyhand-hook.sh'"}]}]}})",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"sh '/d/otherprog-hook.sh'"}]}]}})",
         [](SettingsFacts& f, const SettingsFacts::Sources& s) { return std::to_string(f.claude(s).hooks_ours); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.before.size(), c.after.size());
        test::MemoryDisk disk;
        disk.add_file(c.file, c.before);
        SettingsFacts::Sources src{&disk, data, claude, std::nullopt, {}};
        SettingsFacts facts;
        const std::string first = c.shown(facts, src);
        ASSERT_TRUE(disk.replace(c.file, c.after));
        const auto old = disk.stat(c.file);
        ASSERT_TRUE(old);
        ASSERT_EQ(old->mtime_ns, 0);
        const std::string second = c.shown(facts, src);
        EXPECT_NE(second, first);

        // Read afresh, the new content shows the same.
        SettingsFacts fresh;
        EXPECT_EQ(c.shown(fresh, src), second);
    }
}

// The pages name Claude Code's settings file where it really is.
TEST(SettingsView, ShownPaths) {
    struct Case {
        const char* path;
        std::optional<std::string> home;
        const char* shown;
    } cases[] = {
        {"/home/dana/.claude/settings.json", "/home/dana", "~/.claude/settings.json"},
        {"/home/dana/.claude/settings.json", "/home/dana/", "~/.claude/settings.json"},
        {"/srv/claude/settings.json", "/home/dana", "/srv/claude/settings.json"},
        {"/home/danaX/.claude/settings.json", "/home/dana", "/home/danaX/.claude/settings.json"},
        {"/home/dana/.claude/settings.json", std::nullopt, "/home/dana/.claude/settings.json"},
        {"/home/dana/.claude/settings.json", "", "/home/dana/.claude/settings.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_path(c.path, c.home), c.shown) << c.path;
}

// A copy inside a build tree is told apart from an installed one by the
// build's record beside it.
TEST(SettingsView, BuildFolderOfTheProgram) {
    struct Case {
        const char* program;
        std::set<std::string> files;
        std::optional<std::string> folder;
    } cases[] = {
        {"/work/build/debug/app/tallyhand", {"/work/build/debug/CMakeCache.txt"}, "/work/build/debug"},
        {"/work/build/tallyhand", {"/work/build/CMakeCache.txt"}, "/work/build"},
        {"/opt/tallyhand/bin/tallyhand", {"/work/build/debug/CMakeCache.txt"}, std::nullopt},
        {"/opt/tallyhand/bin/tallyhand", {}, std::nullopt},
        // Two folders up is another project's business.
        {"/work/build/debug/app/x/tallyhand", {"/work/build/debug/CMakeCache.txt"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto is_file = [&](const fs::path& p) { return c.files.count(p.string()) > 0; };
        auto found = build_folder_of(c.program, is_file);
        if (c.folder) {
            ASSERT_TRUE(found.has_value()) << c.program;
            EXPECT_EQ(found->string(), *c.folder);
        } else {
            EXPECT_FALSE(found.has_value()) << c.program << " -> " << found.value_or("");
        }
    }
}
