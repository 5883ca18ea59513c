#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/state/row_commands.hpp"
#include "app/shared/shared_ctx.hpp"
#include "platform/linux/process_linux.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

// A child running `sleep` under the executable name `name`.
pid_t start_named_sleeper(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
}

// The child's end: the signal that ended it, or 0 while it still runs after `limit`.
int ended_by(pid_t pid, std::chrono::milliseconds limit = test::kPatience) {
    int ended = 0;
    test::eventually(
        [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid) return false;
            ended = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            return true;
        },
        limit);
    return ended;
}

}  // namespace

// The cached row's pid is checked against a fresh process listing: a process
// that is not named like Claude Code (the pid was reused) is left alone.
TEST(KillSession, EndsOnlyAProcessNamedLikeClaudeCode) {
    test::TempDir dir;
    platform::LinuxProcessControl processes;
    struct Case {
        const char* exe;
        bool killed;
    };
    for (const Case c : {Case{"claude", true}, Case{"sleep", false}}) {
        const pid_t child = start_named_sleeper(dir.path(), c.exe);
        ASSERT_GT(child, 0);
        auto shell = platform::ShellBuilder(platform::AppContext{}).serve_pages(false).build().value();
        AppState cache;
        ASSERT_TRUE(edit_cached_ui_state(cache, [&](UiState& s) {
            SessionRow r;
            r.id = "s1";
            r.pid = static_cast<std::uint32_t>(child);
            s.sessions = {r};
        }));
        RowCommandEnv env;
        env.processes = &processes;
        test::LogCapture logs;
        ASSERT_TRUE(kill_agent_process(cache, shell.handle(), env, "s1"));
        EXPECT_TRUE(get_ui_state(cache).state->sessions.empty()) << c.exe;
        if (c.killed) {
            EXPECT_EQ(ended_by(child), SIGKILL);
            EXPECT_TRUE(logs.contains({"killed agent process (§38)", "s1"}));
        } else {
            // A refusal sends nothing, so there is no event to wait for: the
            // process must still run a while later.
            EXPECT_EQ(ended_by(child, std::chrono::seconds(2)), 0) << "an unrelated process must survive";
            EXPECT_TRUE(logs.contains({"kill_session command failed", "not Claude Code"}));
            ::kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
}
