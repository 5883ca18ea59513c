// End to end against the real Claude Code: our installer puts the hooks into
// a private Claude Code folder, `claude -p "hello"` talks to a stand-in model
// API on 127.0.0.1, and what the hooks and the transcript leave behind must
// read back through the engine's spool reader and the usage reader.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/clock.hpp"
#include "core/events.hpp"
#include "core/hooks_config.hpp"
#include "core/usage.hpp"
#include "tests/e2e/claude_support.hpp"

using namespace tallyhand;
using namespace tallyhand::core;

using namespace tallyhand::test::e2e;

TEST(ClaudeCodeEndToEnd, HooksAndTranscriptFromARealSession) {
    ASSERT_TRUE(ensure_claude_installed()) << "could not install the pinned Claude Code from npm";

    const fs::path root = fs::temp_directory_path() / ("claude_e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path claude = root / "claude", data = root / "data", home = root / "home", project = root / "project";
    for (const auto& d : {claude, data, home, project}) fs::create_directories(d);

    auto installed = install_hook_commands(claude / "settings.json", fs::path(TALLYHAND_SOURCE_DIR) / "hooks",
                                           data / "hooks", false);
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_EQ(installed->events.size(), 7u);

    ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);

    // A clean environment: only the stand-in API is reachable (everything else
    // goes to a closed local port through the proxy variables).
    const std::string env =
        "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + sh_quote(home.string()) +
        " CLAUDE_CONFIG_DIR=" + sh_quote(claude.string()) + " TALLYHAND_CLAUDE_DIR=" + sh_quote(claude.string()) +
        " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api.port) +
        " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
        " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9"
        " NO_PROXY=127.0.0.1,localhost";
    const std::string cmd = "cd " + sh_quote(project.string()) + " && " + env + " timeout 180 " +
                            sh_quote((kE2eDir / "node_modules" / ".bin" / "claude").string()) +
                            " -p hello < /dev/null > " + sh_quote((root / "claude.out").string()) + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(root / "claude.out") << slurp(api.log);
    EXPECT_NE(slurp(root / "claude.out").find("Hello from the stand-in model."), std::string::npos);

    std::map<std::string, std::set<std::string>> kinds_by_session;
    std::optional<std::string> transcript;
    std::optional<std::uint32_t> pid;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data / "spool")) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        auto read = read_spool_file(entry.path(), unix_now_ms());
        ASSERT_EQ(read.kind, SpoolRead::Kind::Event) << entry.path() << ": " << read.error.text();
        kinds_by_session[read.event.session_id].insert(std::string(read.event.kind.name()));
        if (read.event.transcript_path) transcript = read.event.transcript_path;
        if (read.event.claude_pid) pid = read.event.claude_pid;
    }
    ASSERT_EQ(kinds_by_session.size(), 1u) << files << " spool files";
    const auto& kinds = kinds_by_session.begin()->second;
    for (const char* k : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"})
        EXPECT_TRUE(kinds.count(k)) << "missing " << k;
    EXPECT_TRUE(pid.has_value() && *pid != 0);

    ASSERT_TRUE(transcript.has_value());
    SessionUsage usage;
    session_usage(usage, *transcript);
    EXPECT_TRUE(usage.main.has_usage);
    EXPECT_GT(usage.main.total_tokens, 0u);
    EXPECT_EQ(usage.main.last_text, "Hello from the stand-in model.");

    std::error_code ec;
    fs::remove_all(root, ec);
}
