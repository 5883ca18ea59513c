// The person's inotify instances all taken, as on a busy desktop where the
// browser, the editor and every Claude Code share them: the real Claude Code
// in tmux asks to run a command, and its permission prompt still reaches the
// program's page through the real hook script and helper, and Allow from the
// page still runs the command.
//
// Each test runs in a user namespace of its own (it starts itself again under
// `unshare -Ur`), so only that namespace's budget is used up: the test sets
// the budget, and takes what is left of it itself at the moment the case
// names.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// Set in the copy of the test program that runs inside the namespace.
constexpr const char* kInside = "TALLYHAND_TEST_OWN_USER_NAMESPACE";
// The namespace's budget: room for the world to start in.
constexpr int kBudget = 48;

bool inside() {
    const char* v = std::getenv(kInside);
    return v && std::string(v) == "1";
}

// Runs the current test again in a user namespace of its own; its exit status.
int run_in_own_namespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kInside, "1", 1);
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_FILTER");
        ::execlp("unshare", "unshare", "-Ur", self, filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every instance the namespace has left, held until this goes.
class Holder {
public:
    ~Holder() {
        for (int fd : fds_) ::close(fd);
    }
    // Takes them all; the error that stopped it.
    int take() {
        for (;;) {
            const int fd = ::inotify_init1(IN_CLOEXEC);
            if (fd < 0) return errno;
            fds_.push_back(fd);
        }
    }

private:
    std::vector<int> fds_;
};

class InotifyBudget : public test::InteractiveTest {
protected:
    // Claude Code with our permission hook in manual permission mode.
    void prepare_session(const std::string& name) {
        std::ofstream budget("/proc/sys/user/max_inotify_instances");
        budget << kBudget << std::endl;
        ASSERT_TRUE(budget.good()) << "the namespace's budget could not be set";
        ASSERT_NO_FATAL_FAILURE(prepare(name, /*permission_hook=*/true));
        project_ = folders().project(name + "-project");
        auto settings = core::read_settings(test::real_disk, folders().claude() / "settings.json");
        ASSERT_TRUE(settings.ok());
        (*settings)["permissions"]["defaultMode"] = "default";
        ASSERT_TRUE(core::write_settings(folders().claude() / "settings.json", *settings, std::nullopt).ok());
    }
    void open_claude(const test::TmuxServer& tmux) {
        pane_ = tmux.new_window(claude_command(project_));
        ASSERT_TRUE(tmux.claude_ready(pane_)) << tmux.screen(pane_);
    }
    void take_the_rest() {
        // Too many open files: the limit of the person's instances, not of descriptors.
        ASSERT_EQ(holder_.take(), EMFILE);
        ASSERT_LT(::inotify_init1(IN_CLOEXEC), 0);
    }
    // Claude Code asks to run a command; its prompt reaches the page and
    // Allow from the page runs it.
    void prompt_answered_from_the_page() {
        const fs::path ran = project_ / "ran";
        const std::string command = "echo ran >> " + ran.string();
        ASSERT_TRUE(tmux().type(pane_, "PLEASE_RUN: " + command)) << tmux().screen(pane_);
        std::string id;
        ASSERT_TRUE(test::eventually([&] {
            const auto perm = test::perm_for(popup().state(), command);
            if (perm.is_object()) id = perm.value("id", "");
            return !id.empty();
        })) << popup().state().dump()
            << tmux().screen(pane_) << program().log();
        auto allowed = popup().invoke("answer_perm", {{"permId", id}, {"decision", "allow"}});
        ASSERT_TRUE(allowed.value("ok", false)) << allowed.dump();
        EXPECT_TRUE(test::eventually([&] { return test::slurp(ran) == "ran\n"; }))
            << tmux().screen(pane_) << program().log();
    }

    fs::path project_;
    std::string pane_;
    Holder holder_;
};

// Taken while everything runs: the hook's helper finds no instance left.
TEST_F(InotifyBudget, TakenWhileTheProgramRunsThePromptStillReachesThePage) {
    if (!inside()) {
        EXPECT_EQ(run_in_own_namespace(), 0) << "the test in its own user namespace failed (its output is above)";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(prepare_session("budget_running"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_claude(tmux()));
    ASSERT_NO_FATAL_FAILURE(take_the_rest());
    ASSERT_NO_FATAL_FAILURE(prompt_answered_from_the_page());
}

// Taken before the program starts: it watches none of its folders, and still
// takes the prompt through its rescans.
TEST_F(InotifyBudget, TakenBeforeTheProgramStartsThePromptStillReachesThePage) {
    if (!inside()) {
        EXPECT_EQ(run_in_own_namespace(), 0) << "the test in its own user namespace failed (its output is above)";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(prepare_session("budget_before"));
    ASSERT_NO_FATAL_FAILURE(start([&](const test::TmuxServer& tmux) {
        ASSERT_NO_FATAL_FAILURE(open_claude(tmux));
        ASSERT_NO_FATAL_FAILURE(take_the_rest());
    }));
    EXPECT_TRUE(program().logged("perms watcher failed to start")) << program().log();
    ASSERT_NO_FATAL_FAILURE(prompt_answered_from_the_page());
}

}  // namespace
