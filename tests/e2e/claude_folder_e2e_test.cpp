// Claude Code run with its own CLAUDE_CONFIG_DIR reads its settings, and
// keeps its registry and transcripts, in that folder. The real program,
// started in the same set-up and told nothing else, installs its hooks there
// from the first-run panel's command, and a real session shows up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/page_client.hpp"
#include "tests/e2e/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;
using core::sh_quote;
using test::slurp;

// Whether the state shows a session (running or just closed) in `project`.
bool shows_session_in(const json::Value& state, const std::string& project) {
    for (const char* list : {"sessions", "closed"}) {
        if (!state.contains(list) || !state[list].is_array()) continue;
        for (const auto& row : state[list])
            if (row.value("cwd", "") == project) return true;
    }
    return false;
}

}  // namespace

TEST(ClaudeFolder, HooksInstalledFromTheFirstRunPanelFollowClaudeConfigDir) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    const fs::path root = fs::temp_directory_path() / ("claude_folder-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path data = root / "data", claude = root / "claude-config", home = root / "home",
                   project = root / "project";
    for (const auto& d : {data, claude, home, project}) fs::create_directories(d);
    fs::permissions(data, fs::perms::owner_all);

    // The person's environment: Claude Code's folder moved, nothing of ours set.
    auto env = test::program_env(root, data);
    env.insert(env.end(), {{"HOME", home.string()},
                           {"CLAUDE_CONFIG_DIR", claude.string()},
                           {"TALLYHAND_CLAUDE_DIR", ""},
                           {"TALLYHAND_SESSIONS_DIR", ""},
                           {"TALLYHAND_FAKE_NOTIFIER", "1"}});
    test::ProgramRun program(root / "tallyhand.out", env);
    auto popup = program.popup();
    ASSERT_TRUE(popup) << program.output();
    // What the first-run panel's button calls.
    const auto installed = popup->invoke("install_hooks", json::Value::object());
    ASSERT_EQ(installed.value("ok", false), true) << installed.dump();
    EXPECT_NE(slurp(claude / "settings.json").find("tallyhand-hook"), std::string::npos)
        << slurp(claude / "settings.json");
    EXPECT_FALSE(fs::exists(home / ".claude")) << "written where Claude Code does not look";
    EXPECT_EQ(popup->state()["settings"].value("claudeSettings", ""), (claude / "settings.json").string());

    test::ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);
    const std::string cmd = "cd " + sh_quote(project.string()) + " && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" +
                            sh_quote(home.string()) + " CLAUDE_CONFIG_DIR=" + sh_quote(claude.string()) +
                            " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api.port) +
                            " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
                            " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9"
                            " HTTP_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost timeout 180 " +
                            sh_quote((test::kE2eDir / "node_modules" / ".bin" / "claude").string()) +
                            " -p hello < /dev/null > " + sh_quote((root / "claude.out").string()) + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(root / "claude.out") << slurp(api.log);
    EXPECT_TRUE(test::eventually([&] { return shows_session_in(popup->state(), project.string()); },
                                 std::chrono::seconds(60)))
        << popup->state().dump() << test::program_log(data);
    program.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
}
