// Claude Code's native install on this machine's real process table: a copy
// at share/claude/versions/2.1.346 started through a `claude` link is listed
// under its version number, and the tick, the kill and the wake must still
// take it for Claude Code.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/engine/maintenance.hpp"
#include "app/state/row_commands.hpp"
#include "platform/linux/process_linux.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

// A stand-in (a copy of sleep) placed as the native installer places Claude
// Code and started through a `claude` link to it; killed and reaped when the
// test ends, however it ends.
class NativeStandIn {
public:
    explicit NativeStandIn(const fs::path& root) {
        const fs::path copy = root / "share" / "claude" / "versions" / "2.1.346";
        fs::create_directories(copy.parent_path());
        fs::copy_file("/bin/sleep", copy);
        link_ = root / "bin" / "claude";
        fs::create_directories(link_.parent_path());
        fs::create_symlink(copy, link_);
        const std::string path = link_.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~NativeStandIn() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // The signal that ended it (reaped), or 0 while it runs.
    int ended_by() {
        int ended = 0;
        test::eventually([&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            pid_ = 0;
            ended = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            return true;
        });
        return ended;
    }

private:
    fs::path link_;
    pid_t pid_ = 0;
};

}  // namespace

TEST(NativeInstall, IsClaudeCodeForTheListingTheTickTheWakeAndTheKill) {
    test::TempDir dir;
    NativeStandIn claude(dir.path());
    ASSERT_GT(claude.pid(), 0u);
    platform::LinuxProcessControl processes;

    // How this machine shows it: the task name of the link, the executable of
    // the version (the exec may not have happened at the first look).
    std::optional<platform::ProcessEntry> info;
    test::eventually([&] {
        info = processes.info(claude.pid());
        return info && info->comm == "claude";
    });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "2.1.346");
    EXPECT_EQ(info->comm, "claude");
    EXPECT_TRUE(info->exe.ends_with("/share/claude/versions/2.1.346")) << info->exe;
    EXPECT_TRUE(platform::is_claude_code(*info));  // the wake's check

    // The tick: alive under its pid, and a closed session it runs is revived.
    test::TickRig rig;
    rig.add_row("live", claude.pid());
    core::RegistryEntry e;
    e.session_id = "closed";
    e.pid = claude.pid();
    e.updated_at = test::TickRig::kNow - 1'000;
    rig.registry = {e};
    rig.ctx->store.with(
        [](core::SessionStore& store) { core::add_tombstone(store, "closed", test::TickRig::kNow - 60'000); });
    auto services = rig.services();
    services.processes = std::make_shared<platform::LinuxProcessControl>();
    const auto table = take_process_table(*services.processes);
    EXPECT_TRUE(runs_claude_code(table, claude.pid()));
    MaintenanceTick tick(rig.ctx, services);
    tick.run();
    EXPECT_NE(rig.row("live")->status, core::Status::Dead);
    EXPECT_TRUE(rig.row("closed"));
    // What a resume runs when no claude is on the search path.
    EXPECT_EQ(rig.ctx->terminal_tables->program_of("live"), std::optional<std::string>(info->exe));

    // Followed from one tick to the next, the process keeps its start time:
    // a row that names the pid with another start time is another process's.
    rig.add_row("reused", claude.pid());
    rig.edit("reused", [&](auto& r) { r.claude_started = info->created_at + 1; });
    rig.edit("live", [&](auto& r) { r.claude_started = info->created_at; });
    tick.run();
    EXPECT_EQ(rig.row("reused")->status, core::Status::Dead);
    EXPECT_NE(rig.row("live")->status, core::Status::Dead);

    // The kill: the listing names it like Claude Code, so it is ended.
    auto shell = platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value();
    AppState cache;
    ASSERT_TRUE(edit_cached_ui_state(cache, [&](UiState& s) {
        SessionRow r;
        r.id = "live";
        r.pid = claude.pid();
        s.sessions = {r};
    }));
    RowCommandEnv env;
    env.processes = &processes;
    ASSERT_TRUE(kill_agent_process(cache, shell.handle(), env, "live"));
    EXPECT_EQ(claude.ended_by(), SIGKILL);
}
