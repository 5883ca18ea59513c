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

using namespace tallyhand;
using namespace tallyhand::core;

namespace {

const fs::path kE2eDir = fs::path(TALLYHAND_SOURCE_DIR) / "tests" / "e2e";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Claude Code pinned by the committed lock file, installed on first use.
bool ensure_claude_installed() {
    const fs::path bin = kE2eDir / "node_modules" / ".bin" / "claude";
    if (fs::exists(bin) && fs::last_write_time(kE2eDir / "package-lock.json") <=
                               fs::last_write_time(kE2eDir / "node_modules" / ".package-lock.json"))
        return true;
    std::string cmd = "cd " + sh_quote(kE2eDir.string()) + " && npm ci --no-audit --no-fund --loglevel=error >&2";
    return std::system(cmd.c_str()) == 0 && fs::exists(bin);
}

struct ModelApi {
    pid_t pid = 0;
    int port = 0;
    fs::path log;
    explicit ModelApi(const fs::path& dir) {
        log = dir / "model-api.log";
        const fs::path port_file = dir / "model-api.port", pid_file = dir / "model-api.pid";
        std::string cmd = "node " + sh_quote((kE2eDir / "model_api.mjs").string()) + " > " + sh_quote(port_file.string()) +
                          " 2> " + sh_quote(log.string()) + " & echo $! > " + sh_quote(pid_file.string());
        if (std::system(cmd.c_str()) != 0) return;
        pid = std::atoi(slurp(pid_file).c_str());
        for (int i = 0; i < 200 && port == 0; ++i) {
            port = std::atoi(slurp(port_file).c_str());
            if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~ModelApi() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

}  // namespace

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
