#include "app/data/running_mark.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/hooks_config.hpp"
#include "platform/linux/single_instance_linux.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::TempDir;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The test the POSIX hook script makes when its helper is missing: util-linux
// flock, shared and never waiting (exit 1 when the mark is held).
int shell_probe(const fs::path& data) {
    const std::string cmd = "flock -n -s " + core::sh_quote((data / kRunningMarkFile).string()) + " true";
    return WEXITSTATUS(std::system(cmd.c_str()));
}

}  // namespace

// The single-instance claim is what holds the mark.
struct Claim {
    explicit Claim(const fs::path& data)
        : instance("app", data, runtime.path(), {kRunningMarkFile, own_name("running.socket")}) {
        fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    }
    TempDir runtime;
    platform::UnixSocketInstance instance;
    Result<platform::InstanceRole> claim() { return instance.claim({{"tallyhand"}, "/"}, nullptr); }
};

TEST(RunningMark, HeldWhileTheHolderLivesAndSeenByOtherProcesses) {
    TempDir d;
    EXPECT_FALSE(running_mark_held(d.path()));  // no file yet
    {
        Claim mark(d.path());
        ASSERT_EQ(*mark.claim(), platform::InstanceRole::primary);
        EXPECT_TRUE(running_mark_held(d.path()));
        EXPECT_EQ(shell_probe(d.path()), 1);
        // A probe that found the mark free never keeps the holder out.
        EXPECT_TRUE(running_mark_held(d.path()));
        EXPECT_EQ(fs::status(d / kRunningMarkFile).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(running_mark_held(d.path()));
    EXPECT_EQ(shell_probe(d.path()), 0);
    // Probes do not keep the next holder out either.
    Claim again(d.path());
    EXPECT_EQ(*again.claim(), platform::InstanceRole::primary);
}

TEST(RunningMark, OnlyARegularFileCounts) {
    TempDir d;
    ASSERT_EQ(::mkfifo((d / kRunningMarkFile).c_str(), 0600), 0);
    EXPECT_FALSE(running_mark_held(d.path()));  // and it did not block on the FIFO
    // Nor can a start claim it: it cannot tell whether another copy runs.
    auto fifo = Claim(d.path()).claim();
    ASSERT_FALSE(fifo.ok());
    EXPECT_NE(fifo.error().find((d / kRunningMarkFile).string()), std::string::npos) << fifo.error();
    fs::remove(d / kRunningMarkFile);
    fs::create_symlink(d / "elsewhere", d / kRunningMarkFile);
    EXPECT_FALSE(Claim(d.path()).claim().ok());
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
}

// The real program holds the mark for its whole run, and a killed program
// leaves none behind.
TEST(RunningMark, TheProgramHoldsItAndDeathDropsIt) {
    TempDir d;
    const std::string data = "TALLYHAND_DATA_DIR=" + d.path().string();
    const std::string xdg_data = "XDG_DATA_HOME=" + (d / "xdg-data").string();
    const std::string xdg_config = "XDG_CONFIG_HOME=" + (d / "xdg-config").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.rfind("TALLYHAND_", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0)
            continue;
        env_text.emplace_back(v);
    }
    env_text.push_back(data);
    env_text.push_back(xdg_data);
    env_text.push_back(xdg_config);
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = TALLYHAND_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    const bool held = test::eventually([&] { return running_mark_held(d.path()); });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(held) << "the program never held the mark";
    EXPECT_FALSE(running_mark_held(d.path()));
}
