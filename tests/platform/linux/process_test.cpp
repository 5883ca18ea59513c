#include "platform/linux/process_linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/linux/launch_linux.hpp"
#include "platform/linux/system_linux.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::platform {
namespace {

std::optional<ProcessEntry> find_pid(const std::vector<ProcessEntry>& list, std::uint32_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    if (it == list.end()) return std::nullopt;
    return *it;
}

TEST(ProcessControl, ListingFindsAChildUntilItExitsEvenBeforeItIsReaped) {
    LinuxProcessControl pc;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto pid = static_cast<std::uint32_t>(child);
    // exec has replaced the forked image once the name reads "sleep".
    std::optional<ProcessEntry> seen;
    test::eventually([&] {
        auto list = pc.list();
        EXPECT_TRUE(list.ok()) << list.error();
        seen = list.ok() ? find_pid(*list, pid) : std::nullopt;
        return seen && seen->name == "sleep";
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "sleep");
    EXPECT_EQ(seen->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(pc.has_exited(pid));

    ASSERT_TRUE(pc.terminate(pid, 0));
    // Not reaped yet: a zombie must already count as exited and drop out of the list.
    EXPECT_TRUE(test::eventually([&] { return pc.has_exited(pid); }));
    auto after = pc.list();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(find_pid(*after, pid));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(pc.has_exited(pid));
}

TEST(ProcessControl, ListsOurselvesWithOurParent) {
    LinuxProcessControl pc;
    auto list = pc.list();
    ASSERT_TRUE(list.ok());
    auto self = find_pid(*list, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(self->name, system_info().executable_path()->filename().string());
}

TEST(ProcessControl, OneProcessReadOnItsOwnMatchesTheListing) {
    LinuxProcessControl pc;
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto one = pc.info(self);
    ASSERT_TRUE(one);
    auto list = pc.list();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(find_pid(*list, self), one);
    EXPECT_FALSE(pc.info(0));
    EXPECT_FALSE(pc.info(0xFFFFFFFFu));
}

TEST(ProcessControl, IdsThatNameNoSingleProcessAreNeverSignalled) {
    LinuxProcessControl pc;
    // 0 is our own process group and 0xFFFFFFFF wraps to -1 (every process).
    for (std::uint32_t pid : {0u, 0xFFFFFFFFu, static_cast<std::uint32_t>(INT_MAX) + 1u}) {
        EXPECT_FALSE(pc.terminate(pid, 1)) << pid;
        EXPECT_TRUE(pc.has_exited(pid)) << pid;
    }
}

// What names a terminal program's window outside tmux: the start time (clock
// ticks after boot, never before the parent's) and the controlling terminal's
// device number (0 for a process on its own).
TEST(ProcessControl, StartTimeAndControllingTerminal) {
    LinuxProcessControl pc;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    struct stat st {};
    ASSERT_EQ(::stat(slave.c_str(), &st), 0);

    auto start = [&](bool with_terminal) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            // The first terminal a session leader opens becomes its own.
            if (with_terminal && ::open(slave.c_str(), O_RDWR) < 0) ::_exit(126);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return child;
    };
    const pid_t alone = start(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // three ticks of a 100 Hz clock
    const pid_t shown = start(true);
    ASSERT_GT(alone, 0);
    ASSERT_GT(shown, 0);
    std::optional<ProcessEntry> a, b;
    // Forking this large sanitizer process can take seconds on a loaded
    // machine; until the children have run exec they have no terminal yet.
    test::eventually([&] {
        a = pc.info(static_cast<std::uint32_t>(alone));
        b = pc.info(static_cast<std::uint32_t>(shown));
        return a && b && a->name == "sleep" && b->name == "sleep";
    });
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->name, "sleep");
    ASSERT_EQ(b->name, "sleep");
    auto self = pc.info(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_GT(self->created_at, 0u);
    EXPECT_GE(a->created_at, self->created_at);
    EXPECT_GT(b->created_at, a->created_at);
    EXPECT_EQ(a->terminal, 0u);
    EXPECT_EQ(b->terminal, static_cast<std::uint32_t>(st.st_rdev));
    // The listing says the same as a read of the one process. Read again:
    // the first read can land while the child is still inside its exec and
    // carry a field of the program it was before.
    auto list = pc.list();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(find_pid(*list, static_cast<std::uint32_t>(shown)), pc.info(static_cast<std::uint32_t>(shown)));
    for (pid_t p : {alone, shown}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    ::close(master);
}

// The stat line is read by hand: a name holding spaces and parentheses must
// not shift the fields after it, and the kernel's own threads are listed
// without a program file.
TEST(ProcessControl, OddNamesKeepTheirFieldsAndKernelThreadsHaveNoProgram) {
    LinuxProcessControl pc;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The raw system call: the sanitizer's own prctl takes a lock of its
        // thread list, which another thread of this program may have held at
        // the fork, and the child would wait for it for good.
        ::syscall(SYS_prctl, PR_SET_NAME, "x) (y 1 2 z", 0, 0, 0);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);  // a child that dies before it writes gives end of file
    pollfd got{ready[0], POLLIN, 0};
    const bool started = ::poll(&got, 1, 20'000) == 1;
    char c = 0;
    const bool named = started && ::read(ready[0], &c, 1) == 1;
    const auto self = pc.info(static_cast<std::uint32_t>(::getpid()));
    const auto odd = pc.info(static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ASSERT_TRUE(named) << "the child did not name itself within 20 s";
    ASSERT_TRUE(self && odd);
    EXPECT_EQ(odd->comm, "x) (y 1 2 z");
    EXPECT_EQ(odd->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(odd->terminal, self->terminal);
    EXPECT_GE(odd->created_at, self->created_at);
    EXPECT_EQ(odd->exe, self->exe);

    auto list = pc.list();
    ASSERT_TRUE(list.ok());
    // kthreadd, parent of every kernel thread, is process 2 where the
    // kernel's threads are visible at all (not inside a container's own
    // process namespace).
    if (const auto kthreadd = find_pid(*list, 2); kthreadd && kthreadd->comm == "kthreadd") {
        EXPECT_EQ(kthreadd->exe, "");
        EXPECT_EQ(kthreadd->name, "kthreadd");
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A process is read once and then followed until it ends: asking again holds
// one descriptor for it, not one per question, and lets it go once it ended
// or is no longer asked about.
TEST(ProcessControl, EndedProcessesAreToldApartFromRunningOnesAndReusedIds) {
    LinuxProcessControl pc;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    const auto pid = static_cast<std::uint32_t>(child);
    std::optional<ProcessEntry> seen;
    ASSERT_TRUE(test::eventually([&] {
        seen = pc.info(pid);
        return seen && seen->name == "sleep";
    }));
    const ProcessMark running{pid, seen->created_at};
    const ProcessMark reused{pid, seen->created_at + 1};  // the same id, another start: another process
    const ProcessMark never{0x7ffffff0u, 1};
    const ProcessMark no_id{0, seen->created_at};

    const std::size_t before = open_descriptors();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pc.ended_among({running, reused, never, no_id}), (std::set<ProcessMark>{reused, never, no_id}));
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_TRUE(pc.ended_among({}).empty());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(pc.ended_among({running}).empty());

    // Ended but not yet reaped is ended.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return pc.ended_among({running}) == std::set<ProcessMark>{running}; }));
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(pc.ended_among({running}), std::set<ProcessMark>{running});
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    reap.pid = 0;
    EXPECT_EQ(pc.ended_among({running}), std::set<ProcessMark>{running});
}

// The tick asks about the registry's processes, then about the table's: a
// Claude Code process is followed through both until it ends and not read
// again (what it showed when read is kept, even once it runs another program).
TEST(ProcessControl, AClaudeProcessIsFollowedThroughCallsAboutOthersUntilItEnds) {
    LinuxProcessControl pc;
    test::TempDir dir;
    const auto claude = dir.path() / "claude";
    std::filesystem::create_symlink("/bin/sh", claude);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(go[0], 0);
        ::execl(claude.c_str(), "claude", "-c", "read x; exec /bin/sleep 30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(go[0]);
    struct Reap {
        pid_t pid;
        int fd;
        ~Reap() {
            if (fd >= 0) ::close(fd);
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child, go[1]};
    const auto pid = static_cast<std::uint32_t>(child);
    auto comm_is = [&](const char* name) {
        return test::eventually([&] {
            auto e = pc.info(pid);
            return e && e->comm == name;
        });
    };
    ASSERT_TRUE(comm_is("claude"));
    auto first = pc.claude_among({pid});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->contains(pid));
    auto none = pc.claude_among({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_EQ(::write(go[1], "\n", 1), 1);
    ASSERT_TRUE(comm_is("sleep"));
    auto again = pc.claude_among({pid});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    reap.pid = 0;
    auto ended = pc.claude_among({pid});
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->empty());
}

TEST(SystemInfo, ReportsOurExecutableAndAClockThatCountsFromBoot) {
    const auto& si = system_info();
    auto exe = si.executable_path();
    ASSERT_TRUE(exe.ok());
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_EQ(*si.resource_dir(), exe->parent_path());
    EXPECT_EQ(si.current_pid(), static_cast<std::uint32_t>(::getpid()));
    auto a = si.uptime_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto b = si.uptime_ms();
    EXPECT_GE(b - a, 15u);
    EXPECT_GT(a, 0u);
}

}  // namespace
}  // namespace tallyhand::platform
