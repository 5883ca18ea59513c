// End to end against the real Claude Code: our installer puts the hooks into
// a private Claude Code folder, `claude -p "hello"` talks to a stand-in model
// API on 127.0.0.1, and what the hooks and the transcript leave behind must
// read back through the engine's spool reader and the usage reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "core/common/clock.hpp"
#include "core/common/json.hpp"
#include "core/events.hpp"
#include "core/spool_name.hpp"
#include "core/hooks_config.hpp"
#include "core/usage.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/e2e/tmux.hpp"

using tallyhand::test::real_disk;

using namespace tallyhand;
using namespace tallyhand::core;

using test::kE2eDir;
using test::ModelApi;
using test::slurp;

namespace {

std::string env_for(const fs::path& home, const fs::path& claude, int port) {
    // A clean environment: only the stand-in API is reachable (everything else
    // goes to a closed local port through the proxy variables).
    return "env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + sh_quote(home.string()) +
           " CLAUDE_CONFIG_DIR=" + sh_quote(claude.string()) + " TALLYHAND_CLAUDE_DIR=" + sh_quote(claude.string()) +
           " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port) +
           " ANTHROPIC_API_KEY=sk-ant-e2e-stand-in DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
           " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9"
           " NO_PROXY=127.0.0.1,localhost";
}

}  // namespace

TEST(ClaudeCodeEndToEnd, HooksAndTranscriptFromARealSession) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";

    const fs::path root = fs::temp_directory_path() / ("claude_e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path claude = root / "claude", data = root / "data", home = root / "home", project = root / "project";
    for (const auto& d : {claude, data, home, project}) fs::create_directories(d);

    // The hooks folder the build ships beside the program: the script and its helper.
    auto installed = install_hook_commands(real_disk, claude / "settings.json", fs::path(TALLYHAND_HOOKS_BUILD_DIR),
                                           data / "hooks", false);
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_EQ(installed->events.size(), 7u);

    ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);

    const std::string env = env_for(home, claude, api.port);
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
        if (!is_spool_event_file(entry.path())) continue;
        ++files;
        auto read = read_spool_file(real_disk, entry.path(), unix_now_ms());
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
    session_usage(real_disk, usage, *transcript);
    EXPECT_TRUE(usage.main.has_usage);
    EXPECT_GT(usage.main.total_tokens, 0u);
    EXPECT_EQ(usage.main.last_text, "Hello from the stand-in model.");

    std::error_code ec;
    fs::remove_all(root, ec);
}

// A permission prompt of the real Claude Code, answered the way Tallyhand
// answers it: the hook (installed with permission takeover) writes the
// request, the test plays the running program (it holds the running mark,
// takes the request and writes the decision file), and Claude Code acts on the
// decision: an allowed command runs, a denied one does not and the model is
// told the reason.
TEST(ClaudeCodeEndToEnd, PermissionPromptsAnsweredThroughTheHook) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    const fs::path root = fs::temp_directory_path() / ("claude_e2e_perm-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path claude = root / "claude", data = root / "data", home = root / "home", project = root / "project";
    for (const auto& d : {claude, data, home, project}) fs::create_directories(d);
    fs::permissions(data, fs::perms::owner_all);

    auto installed = install_hook_commands(real_disk, claude / "settings.json", fs::path(TALLYHAND_HOOKS_BUILD_DIR),
                                           data / "hooks", true);
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_EQ(installed->events.back(), "PermissionRequest");
    // Claude Code's own default here is a mode without prompts.
    auto settings = read_settings(real_disk, claude / "settings.json");
    ASSERT_TRUE(settings.ok());
    (*settings)["permissions"]["defaultMode"] = "default";
    ASSERT_TRUE(write_settings(claude / "settings.json", *settings, std::nullopt).ok());
    // The offer to make auto mode the default counts as seen, so manual mode's prompts come without it.
    std::ofstream(claude / ".claude.json")
        << json::Value{{"hasCompletedOnboarding", true},
                       {"hasSeenAutoDefaultNudge", true},
                       {"projects", {{project.string(), {{"hasTrustDialogAccepted", true}}}}}};

    ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);
    // The running program's mark: without it the hook leaves the prompt to the terminal.
    const int mark = ::open((data / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(mark, LOCK_EX), 0);

    test::TmuxServer tmux(root);
    ASSERT_TRUE(tmux.ok());
    const std::string pane = tmux.new_window("cd " + sh_quote(project.string()) + " && exec " +
                                             env_for(home, claude, api.port) + " TERM=xterm-256color " +
                                             sh_quote((kE2eDir / "node_modules" / ".bin" / "claude").string()));
    // First screens: take the key from the environment, keep manual mode.
    ASSERT_TRUE(tmux.claude_ready(pane, std::chrono::seconds(60))) << tmux.screen(pane);

    struct Case {
        const char* name;
        std::string marker;
        std::string decision;
        bool runs;
        std::string result;  // what the model is told
    } cases[] = {
        {"allow", "allowed-marker", R"({"decision":"allow","answeredAtMs":1})", true,
         "(Bash completed with no output)"},
        {"deny with a message", "denied-marker",
         R"({"decision":"deny","reason":"Not now: the e2e test says no","answeredAtMs":1})", false,
         "Not now: the e2e test says no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path marker = project / c.marker;
        tmux.type(pane, "PLEASE_RUN: touch " + marker.string());
        fs::path request;
        ASSERT_TRUE(test::eventually(
            [&] {
                std::error_code ec;
                for (fs::directory_iterator it(data / "perms", ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".json") request = it->path();
                return !request.empty();
            },
            std::chrono::seconds(60)))
            << tmux.screen(pane) << slurp(api.log);
        auto req = json::parse(slurp(request));
        ASSERT_TRUE(req.ok());
        EXPECT_EQ((*req)["tool_name"], "Bash");
        EXPECT_EQ((*req)["cwd"], project.string());
        auto tool_input = json::parse((*req)["tool_input"].get<std::string>());
        ASSERT_TRUE(tool_input.ok());
        EXPECT_EQ((*tool_input)["command"], "touch " + marker.string());

        // The program answers by renaming the decision into place; the
        // request is the hook's, which takes it back once it has the answer.
        const std::string id = request.stem().string();
        std::ofstream(data / "perm-answers" / ".decision") << c.decision;
        fs::rename(data / "perm-answers" / ".decision", data / "perm-answers" / (id + ".json"));

        const std::string told =
            "TOOL_RESULT " + json::compact(json::Value{{"content", c.result}, {"is_error", !c.runs}});
        ASSERT_TRUE(
            test::eventually([&] { return slurp(api.log).find(told) != std::string::npos; }, std::chrono::seconds(60)))
            << tmux.screen(pane) << slurp(api.log);
        EXPECT_EQ(fs::exists(marker), c.runs);
        EXPECT_FALSE(fs::exists(data / "perm-answers" / (id + ".json")));  // the hook took it
        // Claude Code tells the model before it redraws its screen, which a busy machine can hold back.
        EXPECT_TRUE(test::eventually(
            [&] { return tmux.shows(pane, c.runs ? "Allowed by PermissionRequest hook" : "Denied by PermissionRequest hook"); },
            std::chrono::seconds(60)))
            << tmux.screen(pane);
    }
    // Claude Code's PermissionRequest events reached the spool as well. Its
    // other hooks may still be writing there (as the empty temporary file
    // stands for, so that a reader which takes it fails every time): only
    // finished files are read.
    std::ofstream(data / "spool" / ".hook-still-writing.tmp").flush();
    std::size_t permission_events = 0;
    for (const auto& entry : fs::directory_iterator(data / "spool")) {
        if (!is_spool_event_file(entry.path())) continue;
        auto read = read_spool_file(real_disk, entry.path(), unix_now_ms());
        ASSERT_EQ(read.kind, SpoolRead::Kind::Event) << entry.path() << ": " << read.error.text();
        if (read.event.kind.name() == "PermissionRequest") ++permission_events;
    }
    EXPECT_EQ(permission_events, 2u);
    EXPECT_TRUE(fs::is_empty(data / "perms"));

    tmux.type(pane, "/exit");
    ::close(mark);
    std::error_code ec;
    fs::remove_all(root, ec);
}
