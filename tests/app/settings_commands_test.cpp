// `set_setting` and its side effects, through the real command handler: the
// settings file, the window model, start at login, and Claude Code's own
// configuration in a fixture folder with a stand-in `claude` first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/app/ctx_support.hpp"
#include "app/commands/claude_config.hpp"
#include "app/commands/inline_commands.hpp"
#include "app/commands/ui_commands.hpp"
#include "app/state/settings_view.hpp"
#include "app/mcp/server.hpp"
#include "app/data/settings.hpp"
#include "app/shared/shared_ctx.hpp"
#include "platform/linux/launch_linux.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_toast.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/launch.hpp"
#include "platform/shell/invoke.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// One call through the application's handler; "!" marks a rejection.
std::string invoke(test::WindowShell& shell, std::string command, json::Value args, std::string label = "popup") {
    auto answer = std::make_shared<std::optional<std::string>>();
    platform::InvokeCall call{
        std::move(command), std::move(args), std::move(label),
        platform::Responder([answer](bool ok, std::string text) { *answer = (ok ? "" : "!") + text; })};
    EXPECT_TRUE(ui_invoke_handler(shell.app, call));
    EXPECT_TRUE(shell.wait_until([&] { return answer->has_value(); }));
    return answer->value_or("(no answer)");
}

// A Claude Code folder, a stand-in `claude` that records its arguments, and
// the environment the commands use, registered with the shell.
struct ClaudeFixture {
    test::WindowShell shell;
    test::TempDir root;
    fs::path claude = root / "claude";
    fs::path bin = root / "bin";
    fs::path calls = root / "calls.txt";
    fs::path skill_src = root / "bundle" / "skills" / "tallyhand";
    std::shared_ptr<ClaudeConfigEnv> env = std::make_shared<ClaudeConfigEnv>();

    explicit ClaudeFixture(std::string_view claude_body = "") {
        fs::create_directories(claude);
        write_file(skill_src / "SKILL.md", "# the skill\n");
        // Records one line per run: the arguments, then what standard input held.
        write_file(bin / "claude", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls.string() +
                                       "'\ninput=$(cat)\nprintf '%s\\n' \"$input\" >> '" + calls.string() + "'\n" +
                                       std::string(claude_body));
        fs::permissions(bin / "claude", fs::perms::owner_all);
        env->launcher = std::make_shared<platform::LinuxLauncher>(
            Environment::from_process().set("PATH", bin.string() + ":/usr/bin:/bin"));
        env->disk = world(shell.app)->disk;
        env->claude_dir = claude;
        env->data_dir = shell.data();
        env->program = root / "opt" / "Tally $hand" / "tallyhand";
        env->resource_dir = root / "opt" / "Tally $hand";
        env->skill_src = skill_src.string();
        env->hook_scripts_source = [] { return std::optional<fs::path>(); };
        EXPECT_TRUE(shell.app.manage(env));
    }
    std::string set(std::string key, json::Value value) {
        auto r = invoke(shell, "set_setting", json::Value{{"key", key}, {"value", value}});
        env->cli_queue->wait_idle();
        return r;
    }
    std::string claude_calls() { return read_file(calls).value_or(""); }
    Settings saved() { return load_settings(test::real_disk, shell.data()); }
};

std::string pretty(const json::Value& v) { return v.dump(2) + "\n"; }

// The stdio entry the fixture's program registers: Claude Code starts the
// relay on the data folder.
json::Value relay_entry(const ClaudeFixture& f, const fs::path& data) {
    return json::Value{{"args", json::Value::array({"--mcp-relay", data.string()})},
                       {"command", f.env->program->string()},
                       {"env", json::Value::object()},
                       {"type", "stdio"}};
}
std::string relay_registered(const ClaudeFixture& f) {
    return "mcp|remove|--scope|user|tallyhand|\nmcp|add-json|--scope|user|tallyhand|-|" +
           json::compact(relay_entry(f, f.shell.data())) + "\n";
}

TEST(SetSetting, SavesEveryKindAndRefusesOtherTypesNamingKeyAndCommand) {
    ClaudeFixture f;
    EXPECT_EQ(f.set("notifyIdle", false), "null");
    EXPECT_FALSE(f.saved().notify_idle);
    EXPECT_EQ(f.set("rowSort", "seen"), "null");
    EXPECT_EQ(f.saved().row_sort, RowSort::Seen);
    const auto before = read_file(f.shell.data() / "settings.json");
    struct Case {
        json::Value args;
        std::string answer;
    } bad[] = {
        {{{"key", "notifyIdle"}, {"value", 1}},
         "!invalid args `value` for command `set_setting`: expected true, false or a text, found a number"},
        {{{"key", "notifyIdle"}, {"value", nullptr}},
         "!invalid args `value` for command `set_setting`: expected true, false or a text, found null"},
        {{{"key", "notifyIdle"}, {"value", json::Value::array()}},
         "!invalid args `value` for command `set_setting`: expected true, false or a text, found an array"},
        {{{"key", "notifyIdle"}}, "!invalid args `value` for command `set_setting`: missing required key value"},
        {{{"key", 3}, {"value", true}}, "!invalid args `key` for command `set_setting`: expected a string, found 3"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(json::compact(c.args));
        EXPECT_EQ(invoke(f.shell, "set_setting", c.args), c.answer);
    }
    EXPECT_EQ(read_file(f.shell.data() / "settings.json"), before) << "a refused call leaves the file alone";
}

// Only settings are stored: any other key would grow settings.json without
// end. The keys other parts keep beside the typed ones still count.
TEST(SetSetting, RefusesKeysThatAreNotSettings) {
    ClaudeFixture f;
    EXPECT_EQ(f.set("pinnedInList", false), "null");
    EXPECT_EQ(f.saved().extra.at("pinnedInList"), json::Value(false));
    EXPECT_EQ(f.set("popupMode", "x"), "null") << "a retired key is taken and dropped";
    const auto before = read_file(f.shell.data() / "settings.json");
    const std::string huge(1 << 20, 'k');
    const std::pair<std::string, std::string> refused[] = {
        {"__proto__", "!\"__proto__\" is not a setting."},
        {"NotifyIdle", "!\"NotifyIdle\" is not a setting."},
        {"", "!\"\" is not a setting."},
        {huge, "!\"" + std::string(200, 'k') + "\u2026\" is not a setting."},
    };
    for (const auto& [key, answer] : refused) {
        SCOPED_TRACE(key.substr(0, 20));
        EXPECT_EQ(f.set(key, "x"), answer);
    }
    // A value kept as given is bounded, a typed one too: the file is read at
    // every use.
    for (const char* key : {"phoneAllow", "resumeShell", "rowSort"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(f.set(key, huge), "!The value of \"" + std::string(key) + "\" can be at most 4096 bytes long.");
        EXPECT_EQ(f.set(key, std::string(4097, 'a')),
                  "!The value of \"" + std::string(key) + "\" can be at most 4096 bytes long.");
    }
    EXPECT_EQ(read_file(f.shell.data() / "settings.json"), before) << "a refused key leaves the file alone";
    EXPECT_EQ(f.set("phoneAllow", std::string(4096, 'a')), "null");
    EXPECT_EQ(f.saved().extra.at("phoneAllow"), json::Value(std::string(4096, 'a')));
}

TEST(SetSetting, WindowSettingsChangeTheWindowModel) {
    ClaudeFixture f;
    auto popup = f.shell.win("popup");
    EXPECT_EQ(f.set("popupOnTop", true), "null");
    EXPECT_TRUE(popup.is_always_on_top().value());
    EXPECT_EQ(f.set("popupPinned", true), "null");
    EXPECT_TRUE(popup_pinned(f.shell.app));
    EXPECT_EQ(f.set("popupDock", "right"), "null");
    EXPECT_EQ(popup_dock(f.shell.app), DockSide::Right);
    EXPECT_EQ(f.set("popupFullHeight", true), "null");
    EXPECT_TRUE(popup_full_height(f.shell.app));
    EXPECT_EQ(f.set("popupOnTop", false), "null");
    EXPECT_FALSE(popup.is_always_on_top().value());
    EXPECT_EQ(f.set("popupPinned", false), "null");
    EXPECT_FALSE(popup_pinned(f.shell.app));
}

TEST(SetSetting, StartAtLoginFollowsUnlessTheDataFolderIsIsolated) {
    ClaudeFixture f;
    auto autostart = std::make_shared<platform::fake::FakeAutostart>();
    f.env->autostart = autostart;
    EXPECT_EQ(f.set("launchAtLogin", true), "null");
    EXPECT_EQ(autostart->calls, (std::vector<std::string>{"query", "enable"}));
    f.env->data_dir_isolated = true;
    test::LogCapture log;
    EXPECT_EQ(f.set("launchAtLogin", false), "null");
    EXPECT_EQ(autostart->calls.size(), 2u) << "left alone under isolation";
    EXPECT_FALSE(f.saved().launch_at_login) << "the value is saved all the same";
    EXPECT_TRUE(log.contains({"skipping real autostart sync under TALLYHAND_DATA_DIR isolation (R-3.3)"}));
}

// Capture on chains the user's own command; off gives the file back byte for byte.
// The closed list's limits are applied at once: an entry past the new age is
// forgotten and the list written; a limit that removes nothing writes nothing.
TEST(SetSetting, ClosedListLimitsPruneAtOnce) {
    ClaudeFixture f;
    auto ctx = std::make_shared<app::SharedCtx>(f.shell.app, f.shell.data(),
                                                std::make_shared<platform::fake::FakeToasts>(), std::nullopt);
    app::give_table_owners(*ctx);
    const std::uint64_t now = core::system_now_ms();
    ctx->store.with([&](core::SessionStore& store) {
        for (auto [id, age_days] : {std::pair{"old", 2}, std::pair{"new", 0}}) {
            core::ClosedSession c;
            c.id = id;
            c.title = id;
            c.closed_at_ms = now - std::uint64_t(age_days) * 86'400'000ull - 1'000;
            store.closed.push_back(c);
        }
    });
    ASSERT_TRUE(f.shell.app.manage(ctx));
    const fs::path file = f.shell.data() / "closed-sessions.json";
    EXPECT_EQ(f.set("closedKeepDays", "3"), "null");
    EXPECT_FALSE(fs::exists(file)) << "nothing pruned, nothing written";
    EXPECT_EQ(f.set("closedKeepDays", "1"), "null");
    ctx->store.see([](const core::SessionStore& store) {
        EXPECT_EQ(store.closed_max_age_ms, 86'400'000u);
        for (const auto& c : store.closed) EXPECT_EQ(c.forgotten, c.id == "old") << c.id;
    });
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(f.set("closedMaxCount", "0"), "null");
    EXPECT_EQ(ctx->store.see([](const core::SessionStore& store) { return store.closed_max_count; }), 0u)
        << "0: no count limit";
}

// The shell sessions resume in follows the setting at once, both ways; any
// text but "cmd" means PowerShell.
TEST(SetSetting, ResumeShellFollowsTheSettingAtOnce) {
    ClaudeFixture f;
    auto ctx = std::make_shared<app::SharedCtx>(f.shell.app, f.shell.data(),
                                                std::make_shared<platform::fake::FakeToasts>(), std::nullopt);
    app::give_table_owners(*ctx);
    ASSERT_TRUE(f.shell.app.manage(ctx));
    const struct {
        const char* value;
        bool in_cmd;
    } cases[] = {{"cmd", true}, {"powershell", false}, {"cmd", true}, {"CMD", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(f.set("resumeShell", c.value), "null") << c.value;
        EXPECT_EQ(ctx->resume_in_cmd.load(), c.in_cmd) << c.value;
    }
}

TEST(SetSetting, StatusLineCaptureChainsAndRestoresTheUsersCommand) {
    ClaudeFixture f;
    const fs::path settings = f.claude / "settings.json";
    const std::string original = pretty(json::Value{
        {"model", "opus"},
        {"statusLine", {{"type", "command"}, {"command", "~/bin/my-line --short | tr a-z A-Z"}, {"padding", 2}}}});
    write_file(settings, original);

    EXPECT_EQ(f.set("statuslineCapture", true), "null");
    auto on = json::parse(read_file(settings).value()).value();
    // Single quotes: the `$` in the program's folder must not expand in sh.
    EXPECT_EQ(on["statusLine"]["command"],
              "'" + f.env->program->string() + "' --statusline | ~/bin/my-line --short | tr a-z A-Z");
    EXPECT_EQ(on["statusLine"]["padding"], 2);
    const auto after_on = read_file(settings);
    EXPECT_EQ(f.set("statuslineCapture", true), "null");
    EXPECT_EQ(read_file(settings), after_on) << "a second `on` writes nothing";

    EXPECT_EQ(f.set("statuslineCapture", false), "null");
    EXPECT_EQ(read_file(settings), original);

    // Without a command of the user's, on writes ours alone and off removes it.
    write_file(settings, "{}");
    EXPECT_EQ(f.set("statuslineCapture", true), "null");
    auto alone = json::parse(read_file(settings).value()).value();
    EXPECT_EQ(alone["statusLine"], (json::Value{{"type", "command"},
                                                {"command", "'" + f.env->program->string() + "' --statusline --quiet"},
                                                {"padding", 0}}));
    EXPECT_EQ(f.set("statuslineCapture", false), "null");
    EXPECT_EQ(json::parse(read_file(settings).value()).value(), json::Value::object());

    // A settings file that is not JSON is left alone and the failure logged.
    test::LogCapture log;
    write_file(settings, "{ not json");
    EXPECT_EQ(f.set("statuslineCapture", true), "null");
    EXPECT_EQ(read_file(settings), "{ not json");
    EXPECT_TRUE(log.contains({"WARN", "failed to change the status-line capture (R-51.1)", "on=true"}));
}

// Turning agent questions off takes the skills folder away only when the
// program made it and nothing else lives in it.
TEST(SetSetting, McpOffLeavesASkillsFolderThatWasThereOrHoldsOtherSkills) {
    struct Case {
        const char* what;
        bool there_before;
        bool other_skill_after;  // a skill of the person's arrives while ours is installed
        bool skills_stay;
    } cases[] = {
        {"made for ours, emptied", false, false, false},
        {"the person's own, emptied", true, false, true},
        {"made for ours, another skill since", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeFixture f;
        if (c.there_before) fs::create_directories(f.claude / "skills");
        EXPECT_EQ(f.set("mcpEnabled", true), "null");
        ASSERT_TRUE(fs::exists(f.claude / "skills" / "tallyhand" / "SKILL.md"));
        if (c.other_skill_after) write_file(f.claude / "skills" / "review" / "SKILL.md", "# theirs\n");
        EXPECT_EQ(f.set("mcpEnabled", false), "null");
        EXPECT_FALSE(fs::exists(f.claude / "skills" / "tallyhand"));
        EXPECT_EQ(fs::exists(f.claude / "skills"), c.skills_stay);
        if (c.other_skill_after) {
            EXPECT_EQ(read_file(f.claude / "skills" / "review" / "SKILL.md"), "# theirs\n");
        }
        // On again: the folder is made (and noted) afresh when it went.
        EXPECT_EQ(f.set("mcpEnabled", true), "null");
        EXPECT_TRUE(fs::exists(f.claude / "skills" / "tallyhand" / "SKILL.md"));
        EXPECT_EQ(f.set("mcpEnabled", false), "null");
        EXPECT_EQ(fs::exists(f.claude / "skills"), c.skills_stay);
    }
}

TEST(SetSetting, McpOnRegistersWithClaudeAndInstallsTheSkillOffRemovesBoth) {
    ClaudeFixture f;
    ASSERT_TRUE(mcp::save_mcp_config(f.shell.data(),
                                     mcp::McpConfig{47999, "0123456789abcdef0123456789abcdef0123456789abcdef"}));
    test::LogCapture log;
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    // An earlier entry of ours is removed first: `add` refuses a name it has.
    EXPECT_EQ(f.claude_calls(), relay_registered(f))
        << "one argument each; the entry on standard input, which is otherwise closed";
    EXPECT_EQ(f.claude_calls().find("0123456789abcdef"), std::string::npos) << "the server's token stays home";
    EXPECT_EQ(read_file(f.claude / "skills" / "tallyhand" / "SKILL.md"), "# the skill\n");
    EXPECT_TRUE(log.contains({"INFO", "registered MCP with claude CLI"}));

    fs::remove(f.calls);
    EXPECT_EQ(f.set("mcpEnabled", false), "null");
    EXPECT_EQ(f.claude_calls(), "mcp|remove|--scope|user|tallyhand|\n");
    EXPECT_FALSE(fs::exists(f.claude / "skills" / "tallyhand"));
    EXPECT_FALSE(fs::exists(f.claude / "skills")) << "the skills folder made for the skill goes with it";

    // A text "true" is not on.
    fs::remove(f.calls);
    EXPECT_EQ(f.set("mcpEnabled", "true"), "null");
    EXPECT_EQ(f.claude_calls(), "mcp|remove|--scope|user|tallyhand|\n");
}

// Any local user can read every process's arguments, and the environment of
// their own: while the setting turns on, no process shows the token in either.
TEST(SetSetting, McpTokenIsOnNoCommandLineAndInNoEnvironment) {
    // The registration's run (`mcp add-json`) waits until the scan below has
    // seen it, at most a minute: a run of fixed length was missed by a scan
    // slowed down on a loaded machine.
    ClaudeFixture f(
        "case \"$*\" in *add-json*) i=0\n"
        "  while [ ! -e \"$(dirname \"$0\")/seen\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;;\n"
        "esac\n");
    const std::string token = "5ec7e7" + std::string(42, 'a');
    ASSERT_TRUE(mcp::save_mcp_config(f.shell.data(), mcp::McpConfig{47999, token}));
    auto turning_on = std::async(std::launch::async, [&] { return f.set("mcpEnabled", true); });
    // A process may end while it is read ("No such process"): it then shows nothing.
    const auto read_proc = [](const fs::path& file) -> std::string {
        try {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            return {};
        }
    };
    int claude_runs_seen = 0;
    std::vector<std::string> leaks;
    int scans_after_seen = 0;
    do {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_proc(it->path() / "cmdline");
            if (cmdline.find("add-json") != std::string::npos) ++claude_runs_seen;
            for (const char* what : {"cmdline", "environ"})
                if (read_proc(it->path() / what).find(token) != std::string::npos)
                    leaks.push_back(std::string(what) + " of " + pid + ": " + cmdline);
        }
        // One whole scan more while it still runs, then it may finish.
        if (claude_runs_seen > 0 && ++scans_after_seen == 2) write_file(f.bin / "seen", "");
    } while (turning_on.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    EXPECT_EQ(turning_on.get(), "null");
    EXPECT_GT(claude_runs_seen, 0) << "the registration's run was never seen";
    EXPECT_EQ(leaks, std::vector<std::string>{});
    EXPECT_EQ(f.claude_calls(), relay_registered(f)) << "the token goes nowhere near Claude Code";
}

TEST(SetSetting, McpOnWithoutConfigOrClaudeStillInstallsTheSkill) {
    ClaudeFixture f;
    test::LogCapture log;
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    EXPECT_EQ(f.claude_calls(), relay_registered(f)) << "the entry needs nothing of mcp.json";
    EXPECT_TRUE(fs::exists(f.claude / "skills" / "tallyhand" / "SKILL.md"));

    ASSERT_TRUE(mcp::save_mcp_config(f.shell.data(),
                                     mcp::McpConfig{47999, "0123456789abcdef0123456789abcdef0123456789abcdef"}));
    fs::remove(f.bin / "claude");
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    EXPECT_TRUE(log.contains(
        {"WARN", "`claude mcp add` unavailable; the settings pane shows the command to run manually (R-8.6)"}));
}

// At every start with agent questions on, Claude Code's entry must start
// this program's relay on this data folder: an earlier version's HTTP entry,
// another program's or folder's, or none, is written again as turning the
// setting on writes it; a file that is a link is never written through.
TEST(McpRegistration, ClaudeCodesEntryStartsTheRelayAfterEveryStart) {
    ClaudeFixture probe;
    const auto config = [](const json::Value& ours) {
        return json::compact(
            json::Value{{"numStartups", 3},
                        {"mcpServers", {{"other", {{"type", "stdio"}, {"command", "x"}}}, {"tallyhand", ours}}}});
    };
    const json::Value http{{"type", "http"},
                           {"url", "http://127.0.0.1:47123/mcp"},
                           {"headers", {{"Authorization", "Bearer " + std::string(48, 'b')}}}};
    struct Case {
        const char* what;
        std::function<std::optional<std::string>(const ClaudeFixture&)> file;
        bool through_link;
        bool registers;
        bool http = false;  // the entry carries a token
    };
    const Case cases[] = {
        {"the entry starts the relay", [&](const ClaudeFixture& f) { return config(relay_entry(f, f.shell.data())); },
         false, false},
        {"Claude Code left out the type",
         [&](const ClaudeFixture& f) {
             auto e = relay_entry(f, f.shell.data());
             e.erase("type");
             return config(e);
         },
         false, false},
        {"an earlier version's HTTP entry", [&](const ClaudeFixture&) { return config(http); }, false, true, true},
        {"the relay on another data folder",
         [&](const ClaudeFixture& f) { return config(relay_entry(f, "/elsewhere")); }, false, true},
        {"another program",
         [&](const ClaudeFixture& f) {
             auto e = relay_entry(f, f.shell.data());
             e["command"] = "/tmp/tallyhand";
             return config(e);
         },
         false, true},
        {"no entry of ours", [](const ClaudeFixture&) { return std::string(R"({"mcpServers":{"other":{}}})"); }, false,
         true},
        {"no file", [](const ClaudeFixture&) { return std::optional<std::string>(); }, false, true},
        {"a file that is not JSON", [](const ClaudeFixture&) { return std::string("{ oops"); }, false, true},
        {"a link to a file starting the relay",
         [&](const ClaudeFixture& f) { return config(relay_entry(f, f.shell.data())); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeFixture f;
        f.env->claude_user_config = f.claude / ".claude.json";
        if (auto text = c.file(f)) {
            const fs::path written = c.through_link ? f.root / "elsewhere.json" : *f.env->claude_user_config;
            write_file(written, *text);
            fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
            if (c.through_link) fs::create_symlink(written, *f.env->claude_user_config);
        }
        EXPECT_EQ(claude_http_entry_token(*f.env),
                  c.http ? std::optional<std::string>(std::string(48, 'b')) : std::nullopt);
        Settings on;
        on.mcp_enabled = true;
        follow_mcp_registration(*f.env, on);
        f.env->cli_queue->wait_idle();
        EXPECT_EQ(f.claude_calls(), c.registers ? relay_registered(f) : "");
        // Agent questions off: nothing is asked of Claude Code at all.
        fs::remove(f.calls);
        follow_mcp_registration(*f.env, Settings{});
        f.env->cli_queue->wait_idle();
        EXPECT_EQ(f.claude_calls(), "");
    }
}

// Turning agent questions off goes through `claude`; when that cannot run and
// Claude Code's entry is still there, the settings say so and how to take it
// out. With no entry left, or a removal that worked, nothing is said.
TEST(McpRegistration, TurningOffWithoutClaudeSaysTheEntryStays) {
    struct Case {
        const char* what;
        bool claude_runs;
        bool entry_present;
        bool told;
    } cases[] = {
        {"no claude, the entry stays", false, true, true},
        {"no claude, no entry of ours", false, false, false},
        {"claude removes it", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeFixture f;
        f.env->claude_user_config = f.claude / ".claude.json";
        json::Value servers = json::Value::object();
        servers["other"] = json::Value{{"command", "x"}};
        if (c.entry_present) servers["tallyhand"] = relay_entry(f, f.shell.data());
        write_file(*f.env->claude_user_config, json::compact(json::Value{{"mcpServers", servers}}));
        fs::permissions(*f.env->claude_user_config, fs::perms::owner_read | fs::perms::owner_write);
        if (!c.claude_runs) fs::remove(f.bin / "claude");
        // An earlier sentence (a failed registration) is replaced either way.
        f.env->mcp_registration->failed("earlier", true);
        int pushes = 0;
        f.env->push_ui_state = [&] { ++pushes; };
        EXPECT_EQ(f.set("mcpEnabled", false), "null");
        const auto error = f.env->mcp_registration->error();
        EXPECT_GE(pushes, 1);
        if (!c.told) {
            EXPECT_EQ(error, std::nullopt);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(*error,
                  "Tallyhand couldn't take agent questions out of Claude Code: the claude program could not be "
                  "started. Claude Code still offers its agents Tallyhand's questions; remove them with: claude mcp "
                  "remove --scope user tallyhand");
    }
}

// A registration that fails is kept, as a sentence, for the settings panel
// (which is told at once), and the log says why in Claude Code's own words;
// the next one that succeeds clears it.
TEST(McpRegistration, AFailureIsToldUntilARegistrationSucceeds) {
    ClaudeFixture f("echo 'MCP config is locked' >&2\nexit 3\n");
    int pushes = 0;
    f.env->push_ui_state = [&] { ++pushes; };
    Settings on;
    on.mcp_enabled = true;
    test::LogCapture log;
    follow_mcp_registration(*f.env, on);
    f.env->cli_queue->wait_idle();
    EXPECT_EQ(f.env->mcp_registration->error(),
              std::optional<std::string>("Tallyhand couldn't register agent questions with Claude Code: claude ended "
                                         "with exit code 3. Agents can't ask you anything until it is registered "
                                         "again."));
    EXPECT_EQ(pushes, 1);
    EXPECT_TRUE(log.contains({"WARN", "`claude mcp add` unavailable", "exit_code=3", "output=MCP config is locked"}));

    // Without a `claude` at all: trying again would do the same, so the
    // sentence says how to make the entry by hand.
    fs::remove(f.bin / "claude");
    follow_mcp_registration(*f.env, on);
    f.env->cli_queue->wait_idle();
    ASSERT_TRUE(f.env->program);
    EXPECT_EQ(f.env->mcp_registration->error(),
              std::optional<std::string>("Tallyhand couldn't register agent questions with Claude Code: the claude "
                                         "program could not be started (it isn't on the PATH Tallyhand was started "
                                         "with). Run this command in a terminal where claude works, then press Try "
                                         "again: " +
                                         mcp_register_command(*f.env->program, f.env->data_dir)));

    // Trying again (the panel turns the setting on again) once `claude`
    // works: the sentence goes.
    write_file(f.bin / "claude", "#!/bin/sh\ncat > /dev/null\nexit 0\n");
    fs::permissions(f.bin / "claude", fs::perms::owner_all);
    ASSERT_TRUE(mcp::save_mcp_config(f.shell.data(), mcp::McpConfig{47123, std::string(48, 'c')}));
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    EXPECT_EQ(f.env->mcp_registration->error(), std::nullopt);
    EXPECT_EQ(pushes, 3);
}

// Without `claude`, the failure says how to make the entry by hand; once it
// is made so, trying again finds it and the sentence goes, with no `claude`
// to run. An entry that starts something else is not taken for it.
TEST(McpRegistration, TryingAgainFindsAnEntryMadeByHand) {
    ClaudeFixture f;
    fs::remove(f.bin / "claude");
    f.env->claude_user_config = f.claude / ".claude.json";
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    auto error = f.env->mcp_registration->error();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("then press Try again: " + mcp_register_command(*f.env->program, f.shell.data())),
              std::string::npos)
        << *error;

    const auto write_entry = [&](const json::Value& entry) {
        write_file(*f.env->claude_user_config, json::compact(json::Value{{"mcpServers", {{"tallyhand", entry}}}}));
        fs::permissions(*f.env->claude_user_config, fs::perms::owner_read | fs::perms::owner_write);
    };
    json::Value other = relay_entry(f, f.shell.data());
    other["command"] = "/somewhere/else";
    write_entry(other);
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    EXPECT_TRUE(f.env->mcp_registration->error()) << "an entry that starts another program";

    write_entry(relay_entry(f, f.shell.data()));
    test::LogCapture log;
    EXPECT_EQ(f.set("mcpEnabled", true), "null");
    EXPECT_EQ(f.env->mcp_registration->error(), std::nullopt);
    EXPECT_TRUE(log.contains({"INFO", "already starts the relay"}));
    EXPECT_EQ(f.claude_calls(), "");
}

// Our entry (the program Claude Code starts for agent questions) goes only
// into a Claude Code configuration that no other user can change and that is
// a file of the user's, whether the setting is turned on or the program
// follows at start; otherwise nothing is written and the settings say what to
// change. Others may read it: it holds no secret.
TEST(McpRegistration, TheEntryGoesOnlyIntoAFileOnlyTheUserCanChange) {
    struct Case {
        const char* what;
        std::optional<fs::perms> mode;  // none: no file yet
        bool through_link;
        std::optional<std::string> told;  // part of the sentence; none: registered
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"0600", rw, false, std::nullopt},
        {"no file yet", std::nullopt, false, std::nullopt},
        {"0644", rw | fs::perms::group_read | fs::perms::others_read, false, std::nullopt},
        {"0620", rw | fs::perms::group_write, false, "chmod 600 '"},
        {"0602", rw | fs::perms::others_write, false, "can be changed by other users"},
        {"a link to a 0600 file", rw, true, "the file is a link"},
    };
    for (const bool at_start : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (at_start ? ", at start" : ", turned on"));
            ClaudeFixture f;
            int pushes = 0;
            f.env->push_ui_state = [&] { ++pushes; };
            const fs::path config = f.claude / ".claude.json";
            f.env->claude_user_config = config;
            const std::string before = R"({"numStartups":3})";
            if (c.mode) {
                const fs::path written = c.through_link ? f.root / "elsewhere.json" : config;
                write_file(written, before);
                fs::permissions(written, *c.mode);
                if (c.through_link) fs::create_symlink(written, config);
            }
            test::LogCapture log;
            if (at_start) {
                Settings on;
                on.mcp_enabled = true;
                follow_mcp_registration(*f.env, on);
                f.env->cli_queue->wait_idle();
            } else {
                EXPECT_EQ(f.set("mcpEnabled", true), "null");
            }
            const auto error = f.env->mcp_registration->error();
            if (!c.told) {
                EXPECT_EQ(f.claude_calls(), relay_registered(f));
                EXPECT_EQ(error, std::nullopt);
                continue;
            }
            EXPECT_EQ(f.claude_calls(), "") << "nothing may be written into it";
            if (c.mode) {
                EXPECT_EQ(read_file(config), before);
            }
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(config.string()), std::string::npos) << *error;
            EXPECT_NE(error->find(*c.told), std::string::npos) << *error;
            EXPECT_NE(error->find("says which program Claude Code starts to ask you questions"), std::string::npos)
                << *error;
            EXPECT_GE(pushes, 1);
            EXPECT_TRUE(log.contains({"WARN", "not registering agent questions", config.string()}));
        }
    }
}

// The sentence for a server that could not have its port back names the port
// the earlier sessions still use, and the user holding it when it is another.
TEST(McpPortMoved, TheSentenceNamesTheOldPortAndAnotherUserHoldingIt) {
    struct Case {
        const char* what;
        std::optional<platform::PortHolder> holder;
        std::string holder_words;
    } cases[] = {
        {"another user", platform::PortHolder{65534, "nobody", true}, "another user of this computer (nobody) holds"},
        {"another user without a name", platform::PortHolder{4321, "", true},
         "another user of this computer (user id 4321) holds"},
        {"this user", platform::PortHolder{0, "root", false}, "another program holds"},
        {"nobody known", std::nullopt, "another program holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string told = mcp_port_moved_notice(47800, 51234, c.holder);
        EXPECT_TRUE(told.starts_with("Agent questions moved from port 47800 to port 51234: ")) << told;
        EXPECT_NE(told.find(c.holder_words + " port 47800."), std::string::npos) << told;
        EXPECT_NE(told.find("Claude Code sessions started before this start of Tallyhand still send their questions "
                            "to port 47800"),
                  std::string::npos)
            << told;
        EXPECT_TRUE(told.ends_with("Restart those sessions.")) << told;
        EXPECT_EQ(told.find("another user") != std::string::npos, c.holder && c.holder->other_user) << told;
    }
}

// The start that finds the old port taken logs what is true of the sessions:
// those whose entry starts the relay reach this run wherever the port went;
// only under an entry an earlier version wrote, naming that port, do they
// still send their questions there, and then the log says so.
TEST(McpPortMoved, TheLogSaysWhoseQuestionsStillGoToTheOldPort) {
    struct Case {
        const char* what;
        bool earlier_entry;
    } cases[] = {{"the relay's entry", false}, {"an earlier version's entry naming the port", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeFixture f;
        write_file(f.shell.data() / "settings.json", R"({"mcpEnabled": true})");
        f.env->claude_user_config = f.claude / ".claude.json";
        const json::Value entry = c.earlier_entry ? json::Value{{"type", "http"},
                                                                {"url", "http://127.0.0.1:47800/mcp"},
                                                                {"headers", {{"Authorization", "Bearer x"}}}}
                                                  : relay_entry(f, f.shell.data());
        write_file(*f.env->claude_user_config, json::Value{{"mcpServers", {{"tallyhand", entry}}}}.dump());
        test::LogCapture log;
        tell_mcp_port_moved(f.shell.app, f.shell.data(), nullptr, 47800, 51234, std::nullopt);
        EXPECT_TRUE(log.contains({"WARN",
                                  "the MCP port kept from the last run is held by another program; the MCP server "
                                  "moved to a new port",
                                  "port=47800", "new_port=51234"}));
        EXPECT_EQ(log.contains({"still send their questions there"}), c.earlier_entry);
        EXPECT_EQ(
            log.contains({"WARN", "Claude Code's entry for agent questions names the old MCP port", "port=47800"}),
            c.earlier_entry);
    }
}

// A `claude` that never ends is killed at the limit; the page's call has long
// been answered by then, because the run is on the CLI thread.
TEST(SetSetting, AHangingClaudeIsKilledAtTheLimitAndNeverHoldsTheCall) {
    ClaudeFixture f("sleep 60\n");
    // Long enough that the call, slow as it may be under the sanitizers on a
    // loaded machine, is answered while the run still hangs.
    const auto limit = std::chrono::seconds(5);
    f.env->cli_limit = limit;
    ASSERT_TRUE(mcp::save_mcp_config(f.shell.data(),
                                     mcp::McpConfig{47999, "0123456789abcdef0123456789abcdef0123456789abcdef"}));
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke(f.shell, "set_setting", json::Value{{"key", "mcpEnabled"}, {"value", true}}), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
    EXPECT_FALSE(log.contains({"`claude mcp add` unavailable"})) << "the call waited for the run";
    f.env->cli_queue->wait_idle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(log.contains({"WARN", "`claude mcp add` unavailable", "timed_out=true"}));
}

// Every call's environment queues its `claude` runs on the shell's one queue,
// so runs of separate calls keep their order; another shell has its own.
TEST(ClaudeConfig, CallsOfOneShellShareItsCliQueue) {
    test::WindowShell one;
    test::WindowShell other;
    const auto queue = claude_config_env(one.app)->cli_queue;
    ASSERT_TRUE(queue);
    EXPECT_EQ(claude_config_env(one.app)->cli_queue, queue);
    EXPECT_EQ(claude_cli_queue(one.app), queue);
    EXPECT_NE(claude_config_env(other.app)->cli_queue, queue);

    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 5; ++i) {
        claude_config_env(one.app)->cli_queue->run([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 - i));
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    queue->wait_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ClaudeConfig, SkillSourceIsLookedForOnlyInItsThreePlaces) {
    test::TempDir root;
    ClaudeConfigEnv env;
    env.program = root / "opt" / "app" / "tallyhand";
    env.resource_dir = root / "opt" / "app";
    // Planted above the program: never found.
    write_file(root / "opt" / "skills" / "tallyhand" / "SKILL.md", "planted");
    write_file(root / "skills" / "tallyhand" / "SKILL.md", "planted");
    EXPECT_EQ(find_skill_source(env), std::nullopt);

    write_file(root / "opt" / "app" / "_up_" / "skills" / "tallyhand" / "SKILL.md", "up");
    EXPECT_EQ(find_skill_source(env), root / "opt" / "app" / "_up_" / "skills" / "tallyhand");
    write_file(root / "opt" / "app" / "skills" / "tallyhand" / "SKILL.md", "beside");
    EXPECT_EQ(find_skill_source(env), root / "opt" / "app" / "skills" / "tallyhand");
    // The variable wins, but only when its folder holds the file.
    env.skill_src = (root / "empty").string();
    fs::create_directories(root / "empty");
    EXPECT_EQ(find_skill_source(env), root / "opt" / "app" / "skills" / "tallyhand");
    write_file(root / "empty" / "SKILL.md", "mine");
    EXPECT_EQ(find_skill_source(env), root / "empty");
    // A folder named SKILL.md is no file.
    env.skill_src = (root / "dir").string();
    fs::create_directories(root / "dir" / "SKILL.md");
    EXPECT_EQ(find_skill_source(env), root / "opt" / "app" / "skills" / "tallyhand");
}

TEST(SetSetting, TakeoverOffRemovesOnlyOurPermissionEntries) {
    ClaudeFixture f;
    const fs::path settings = f.claude / "settings.json";
    const json::Value ours{
        {"hooks", json::Value::array({{{"type", "command"}, {"command", "sh '/d/tallyhand-hook.sh'"}}})}};
    const json::Value foreign{{"hooks", json::Value::array({{{"type", "command"}, {"command", "my-guard"}}})}};
    write_file(settings, pretty(json::Value{{"hooks",
                                             {{"PermissionRequest", json::Value::array({ours, foreign, ours})},
                                              {"Stop", json::Value::array({ours})}}}}));
    test::LogCapture log;
    EXPECT_EQ(f.set("takeoverPermissions", false), "null");
    auto after = json::parse(read_file(settings).value()).value();
    EXPECT_EQ(after["hooks"]["PermissionRequest"], json::Value::array({foreign}));
    EXPECT_EQ(after["hooks"]["Stop"], json::Value::array({ours}));
    EXPECT_TRUE(log.contains({"INFO", "permission takeover disabled", "removed=2"}));

    // Before the hooks were installed: only the debug line.
    write_file(settings, R"({"model": "opus"})");
    EXPECT_EQ(f.set("takeoverPermissions", true), "null");
    EXPECT_EQ(read_file(settings), R"({"model": "opus"})");
    EXPECT_TRUE(log.contains({"DEBUG", "takeoverPermissions toggled but hooks not installed; nothing to sync"}));
}

// What the Claude Code routines read comes through the environment's disk:
// each case lays its file out on an in-memory disk only (writes still land
// in the real folders), so a routine that read this machine's files instead
// would act on what is not there.
TEST(ClaudeConfig, ReadsGoThroughTheEnvironmentsDisk) {
    struct Case {
        const char* what;
        std::function<void(ClaudeFixture& f, test::MemoryDisk& disk)> run;
    } cases[] = {
        {"Claude Code's user configuration",
         [](ClaudeFixture& f, test::MemoryDisk& disk) {
             f.env->claude_user_config = f.claude / ".claude.json";
             disk.add_file(
                 *f.env->claude_user_config,
                 json::compact(json::Value{{"mcpServers", {{"tallyhand", relay_entry(f, f.env->data_dir)}}}}));
             Settings on;
             on.mcp_enabled = true;
             follow_mcp_registration(*f.env, on);
             f.env->cli_queue->wait_idle();
             EXPECT_EQ(f.claude_calls(), "");
         }},
        {"Claude Code's settings when the takeover goes",
         [](ClaudeFixture& f, test::MemoryDisk& disk) {
             const json::Value ours{
                 {"hooks", json::Value::array({{{"type", "command"}, {"command", "sh '/d/tallyhand-hook.sh'"}}})}};
             disk.add_file(f.claude / "settings.json",
                           pretty(json::Value{{"hooks",
                                               {{"PermissionRequest", json::Value::array({ours})},
                                                {"Stop", json::Value::array({ours})}}}}));
             Settings off;
             off.takeover_permissions = false;
             sync_permission_takeover(*f.env, off);
             auto after = json::parse(read_file(f.claude / "settings.json").value_or("")).value_or(json::Value());
             EXPECT_EQ(after, (json::Value{{"hooks", {{"Stop", json::Value::array({ours})}}}}));
         }},
        {"the bundled skill",
         [](ClaudeFixture& f, test::MemoryDisk& disk) {
             disk.add_file(f.skill_src / "SKILL.md", "# the skill as the disk holds it\n");
             Settings on;
             on.mcp_enabled = true;
             sync_mcp_registration(*f.env, on);
             f.env->cli_queue->wait_idle();
             EXPECT_EQ(read_file(f.claude / "skills" / "tallyhand" / "SKILL.md"), "# the skill as the disk holds it\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeFixture f;
        auto disk = std::make_shared<test::MemoryDisk>();
        f.env->disk = disk;
        c.run(f, *disk);
    }
}

TEST(OpenFolder, OnlyAnExistingAbsoluteFolderCanonicalised) {
    test::TempDir root;
    fs::create_directories(root / "a" / "b");
    write_file(root / "file.txt", "x");
    const auto canonical = fs::canonical(root / "a");
    struct Case {
        std::string path;
        std::optional<fs::path> folder;
    } cases[] = {
        {(root / "a" / "b" / "..").string(), canonical},
        {(root / "a").string(), canonical},
        {(root / "file.txt").string(), std::nullopt},
        {(root / "missing").string(), std::nullopt},
        {"a/b", std::nullopt},
        {"-rf", std::nullopt},
        {"--help", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = folder_to_open(c.path);
        if (c.folder) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.folder);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Folder not found: " + c.path);
        }
    }
}

// The system reads a path only up to a NUL: "<folder>\0<anything>" would
// open the folder before it, so such a path is refused whole.
TEST(OpenFolder, RefusesAPathHoldingANul) {
    test::TempDir root;
    fs::create_directories(root / "a");
    for (const std::string& tail : {std::string("/../../etc"), std::string()}) {
        auto r = folder_to_open((root / "a").string() + std::string(1, '\0') + tail);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "A folder path cannot hold a NUL character.");
    }
}

// A huge path comes back cut, not whole.
TEST(OpenFolder, EchoesAHugePathCut) {
    const std::string huge = "/" + std::string(1 << 20, 'x');
    auto r = folder_to_open(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Folder not found: /" + std::string(199, 'x') + "\u2026");
}

}  // namespace
}  // namespace tallyhand::app
