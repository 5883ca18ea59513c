// The person's inotify instances all taken, as on a busy desktop where the
// browser, the editor and every Claude Code share them: the real Claude Code
// in tmux asks to run a command, and its permission prompt still reaches the
// program's page through the real hook script and helper, and Allow from the
// page still runs the command.
//
// Each test runs in a user namespace of its own (it starts itself again under
// `unshare -Ur`) and sets that namespace's budget. The kernel charges what the
// namespace makes to the real user as well (tests/support/linux/
// user_namespace.hpp), so the budget is small, room for the world to start in
// and a few more, and the test holds only those few at the moment the case
// names. From outside, the test counts what its namespace holds all along:
// never more than that budget, and nothing once it is over.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"
#include "tests/support/linux/user_namespace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

// The most a test may take of the real user's instances (128 by default)
// while it runs, beside the person's desktop and the other tests.
constexpr int kMostOfTheUsers = 8;
// The namespace's budget: what the world uses (the program, Claude Code, the
// hook helpers while they wait, the stand-in model API), with room for a
// few more, which the test takes.
constexpr int kBudget = kMostOfTheUsers;

// Runs the current test in its own namespace, and counts from outside what
// the namespace takes of the real user's instances while it runs and after.
void run_in_own_namespace_and_count() {
    std::string ns;
    int most = 0;
    const int status = test::rerun_in_own_user_namespace([&](pid_t child) {
        if (ns.empty()) {
            // Once `unshare` has made it, the child is in the namespace.
            const auto now = test::user_namespace_of(child);
            if (now != test::user_namespace_of(::getpid())) ns = now;
        }
        most = std::max(most, test::inotify_instances_in(ns));
    });
    std::printf("the test's namespace held at most %d inotify instances of the real user's\n", most);
    EXPECT_EQ(status, 0) << "the test in its own user namespace failed (its output is above)";
    ASSERT_FALSE(ns.empty()) << "the test's user namespace was never seen from outside";
    EXPECT_GT(most, 0) << "no instance of the namespace was ever counted from outside";
    EXPECT_LE(most, kMostOfTheUsers) << "the test took more of the real user's inotify instances than it may";
    // The namespace's last processes (Claude Code, the program) may still be
    // ending as the test's own process has.
    EXPECT_TRUE(test::eventually([&] { return test::inotify_instances_in(ns) == 0; }))
        << "processes of the test's namespace still hold " << test::inotify_instances_in(ns) << " instances";
}

class InotifyBudget : public test::InteractiveTest {
protected:
    // Claude Code with our permission hook in manual permission mode.
    void prepare_session(const std::string& name) {
        ASSERT_TRUE(test::set_inotify_budget(kBudget)) << "the namespace's budget could not be set";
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
    // Takes what the namespace has left, at most the budget's few.
    void take_the_rest() {
        // Too many open files: the limit of the person's instances, not of descriptors.
        ASSERT_EQ(holder_.take(kBudget), EMFILE);
        ASSERT_LT(::inotify_init1(IN_CLOEXEC), 0);
        ASSERT_GT(holder_.held(), 0) << "the world took the whole budget: there was nothing left to take";
        std::printf("the world held %d of the namespace's %d inotify instances; the test took the other %d\n",
                    kBudget - holder_.held(), kBudget, holder_.held());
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
    test::InotifyHolder holder_;
};

// Taken while everything runs: the hook's helper finds no instance left.
TEST_F(InotifyBudget, TakenWhileTheProgramRunsThePromptStillReachesThePage) {
    if (!test::in_own_user_namespace()) return run_in_own_namespace_and_count();
    ASSERT_NO_FATAL_FAILURE(prepare_session("budget_running"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_claude(tmux()));
    ASSERT_NO_FATAL_FAILURE(take_the_rest());
    ASSERT_NO_FATAL_FAILURE(prompt_answered_from_the_page());
}

// Taken before the program starts: it watches none of its folders, and still
// takes the prompt through its rescans.
TEST_F(InotifyBudget, TakenBeforeTheProgramStartsThePromptStillReachesThePage) {
    if (!test::in_own_user_namespace()) return run_in_own_namespace_and_count();
    ASSERT_NO_FATAL_FAILURE(prepare_session("budget_before"));
    ASSERT_NO_FATAL_FAILURE(start([&](const test::TmuxServer& tmux) {
        ASSERT_NO_FATAL_FAILURE(open_claude(tmux));
        ASSERT_NO_FATAL_FAILURE(take_the_rest());
    }));
    EXPECT_TRUE(program().logged("perms watcher failed to start")) << program().log();
    ASSERT_NO_FATAL_FAILURE(prompt_answered_from_the_page());
}

}  // namespace
