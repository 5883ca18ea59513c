// The real Claude Code, interactive in a pane of a private tmux server, talking
// to the stand-in model API: the compact action finds the session's pane (its
// registry file names it), types "/compact" and Enter, and the transcript
// shows the command and the compaction it ran. A wake first gives it a
// conversation to compact.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/engine/maintenance.hpp"
#include "app/terminal/session_jump.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "platform/linux/terminal_linux.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/e2e/claude_run.hpp"
#include "tests/support/linux/tmux_fixture.hpp"

using namespace tallyhand;
using tallyhand::test::eventually;
using tallyhand::test::ModelApi;
using tallyhand::test::slurp;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "sk-ant-e2e-stand-in-key-0123456789";

// The session's registry file once it names its pane: (pid, session id).
std::optional<std::pair<std::uint32_t, std::string>> registered(const fs::path& sessions) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sessions, ec)) {
        if (e.path().extension() != ".json") continue;
        auto doc = json::parse(slurp(e.path()));
        if (!doc || !doc->is_object() || !doc->contains("tmux") || !doc->contains("sessionId")) continue;
        return std::pair{(*doc)["pid"].get<std::uint32_t>(), (*doc)["sessionId"].get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace

// The real Claude Code started interactively in the pane of a new tmux
// session, at its prompt, with its registry entry written.
struct Interactive {
    explicit Interactive(test::TmuxFixture& t) : t(t), api(t.dir()) {}
    // Empty when all went well, else what went wrong.
    std::string start() {
        for (const auto& d : {config, home, project}) fs::create_directories(d);
        // Onboarding done, the folder trusted and the key from the environment
        // approved, so the session starts straight at its prompt.
        test::write_file(config / ".claude.json",
                         R"({"hasCompletedOnboarding": true, "projects": {")" + project.string() +
                             R"(": {"hasTrustDialogAccepted": true}}, "customApiKeyResponses": {"approved": [")" +
                             kKey.substr(kKey.size() - 20) + R"("], "rejected": []}})");
        if (api.port <= 0) return slurp(api.log);
        // Only the stand-in API is reachable; the pane's TMUX variables pass
        // through so that Claude Code records its pane.
        const std::string env =
            "cd " + core::sh_quote(project.string()) +
            " && exec env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + core::sh_quote(home.string()) +
            " TERM=tmux-256color TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" CLAUDE_CONFIG_DIR=" +
            core::sh_quote(config.string()) + " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(api.port) +
            " ANTHROPIC_API_KEY=" + kKey +
            " DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"
            " HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1,localhost " +
            core::sh_quote((test::kE2eDir / "node_modules" / ".bin" / "claude").string());
        pane = t.new_session("work", {"/bin/sh", "-c", env});
        if (pane.empty()) return "no pane";
        if (!eventually([&] { return (session = registered(config / "sessions")).has_value(); },
                        std::chrono::seconds(60)))
            return t.capture(pane);
        // Its input box is drawn: keys typed now are read.
        if (!eventually([&] { return t.capture(pane).find("\xe2\x9d\xaf") != std::string::npos; },
                        std::chrono::seconds(60)))
            return t.capture(pane);
        return {};
    }

    test::TmuxFixture& t;
    fs::path config = t.dir() / "claude", home = t.dir() / "home", project = t.dir() / "project";
    ModelApi api;
    std::string pane;
    std::optional<std::pair<std::uint32_t, std::string>> session;
};

TEST(ClaudeCodeInTmux, CompactActionTypesTheCommandIntoTheSession) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    test::TmuxFixture t;
    ASSERT_TRUE(t.available());
    Interactive claude(t);
    const std::string trouble = claude.start();
    ASSERT_EQ(trouble, "");
    const auto& config = claude.config;
    const auto& project = claude.project;
    const auto& pane = claude.pane;
    const auto& session = claude.session;
    const auto& api = claude.api;

    auto options = t.options();
    options.registry_dir = config / "sessions";
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    auto host = std::make_shared<platform::TmuxHost>(options, std::make_shared<platform::LinuxLauncher>(), processes);
    test::TerminalRig rig({}, host, processes);
    rig.ctx->terminal->sleep = app::TerminalServices::sleep_for;
    rig.add_session(session->second, session->first, "project", project.string());

    // projects/<the folder with its separators replaced>/<session id>.jsonl
    auto transcript = [&] {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(config / "projects", ec)) {
            if (e.path().filename() == session->second + ".jsonl") return slurp(e.path());
        }
        return std::string();
    };
    auto shows = [&](std::string_view what) { return transcript().find(what) != std::string::npos; };

    // A conversation to compact: the wake's prompt and the model's answer.
    auto woke = app::run_session_action(*rig.ctx, "wake", session->second);
    ASSERT_TRUE(woke) << woke.error();
    ASSERT_TRUE(eventually([&] { return shows("(keep-alive: reply OK)") && shows("Hello from the stand-in model."); },
                           std::chrono::seconds(90)))
        << t.capture(pane) << "\n---\n"
        << slurp(api.log);
    ASSERT_TRUE(eventually([&] { return t.capture(pane).find("Hello from the stand-in model.") != std::string::npos; },
                           std::chrono::seconds(30)));

    auto typed = app::run_session_action(*rig.ctx, "compact", session->second);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(*typed, "typed");
    EXPECT_TRUE(eventually([&] { return shows("<command-name>/compact</command-name>") && shows("compact_boundary"); },
                           std::chrono::seconds(90)))
        << t.capture(pane) << "\n---\n"
        << slurp(api.log);
    EXPECT_NE(t.capture(pane).find("/compact"), std::string::npos);
}

// The engine's liveness pass on the real session: alive while its process
// runs; after `kill -9` dead in the next pass, and in Recently closed once the
// retirement delay has passed on the table's clock.
TEST(ClaudeCodeInTmux, AKilledSessionIsDeadInOneTickAndClosedAfterTheDelay) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    test::TmuxFixture t;
    ASSERT_TRUE(t.available());
    Interactive claude(t);
    const std::string trouble = claude.start();
    ASSERT_EQ(trouble, "");
    const auto [pid, id] = *claude.session;

    test::TickRig rig;
    auto processes = std::make_shared<platform::LinuxProcessControl>();
    rig.add_row(id, pid, "Real session");
    auto services = rig.services();
    services.processes = processes;
    services.registry_dir = claude.config / "sessions";
    services.load_registry = [](const fs::path& folder) { return core::load_registry(disk::RealDisk(), folder); };
    app::MaintenanceTick tick(rig.ctx, services);
    auto name = processes->info(pid);
    ASSERT_TRUE(name);
    EXPECT_TRUE(core::is_claude_process_name(name->name)) << name->name;
    EXPECT_TRUE(tick.liveness_pass(app::take_process_table(*processes)).empty());

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return processes->has_exited(pid); }));
    EXPECT_EQ(tick.liveness_pass(app::take_process_table(*processes)), std::vector<std::string>{id});
    EXPECT_EQ(rig.row(id)->status, core::Status::Dead);
    rig.clock.advance(app::kRetirementDelayMs);
    tick.liveness_pass(app::take_process_table(*processes));
    EXPECT_FALSE(rig.row(id));
    rig.ctx->store.see([&](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 1u);
        EXPECT_EQ(store.closed[0].id, id);
    });
}
