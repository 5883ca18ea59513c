#pragma once
// A test that takes the person's inotify instances away runs again in a user
// namespace of its own (`unshare -Ur`), where it may set the budget
// (/proc/sys/user/max_inotify_instances) as that namespace's root.
//
// The kernel charges an instance made inside to the namespace AND to the
// same user in every namespace above it: a namespace's budget is a limit of
// its own on top of the real user's 128, not a budget beside it. What the
// test holds, the real user's other programs (an editor, a browser, the
// tests running beside it) cannot have meanwhile. So a test here sets a
// small budget and holds a fixed, small number of instances, never "all
// that is left".
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tallyhand::test {

// Set in the copy of the test program that runs inside the namespace.
inline constexpr const char* kOwnUserNamespace = "TALLYHAND_TEST_OWN_USER_NAMESPACE";

inline bool in_own_user_namespace() {
    const char* v = std::getenv(kOwnUserNamespace);
    return v && std::string(v) == "1";
}

// Runs the current test again in a user namespace of its own and returns its
// exit status (-1 when it could not be run). `meanwhile` runs every 200 ms
// while it does, outside the namespace, with the process that made it.
inline int rerun_in_own_user_namespace(const std::function<void(pid_t)>& meanwhile = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kOwnUserNamespace, "1", 1);
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_FILTER");
        ::execlp("unshare", "unshare", "-Ur", self, filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, meanwhile ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (done == 0) {
            meanwhile(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets the namespace's budget of inotify instances (inside it only).
inline bool set_inotify_budget(int instances) {
    std::ofstream budget("/proc/sys/user/max_inotify_instances");
    budget << instances << std::endl;
    return budget.good();
}

// The inotify instances among a process's open files.
inline int inotify_instances_of(pid_t pid) {
    int n = 0;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec).native() == "anon_inode:inotify") ++n;
    }
    return n;
}

// The user namespace a process is in ("user:[4026531837]"); empty when it
// cannot be read.
inline std::string user_namespace_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/user", ec).string();
}

// The inotify instances the processes of one user namespace hold, counted
// from outside it: what they take of their real user's budget. One instance
// open in several processes counts once: a child forked to start a program
// holds its parent's until its exec closes them.
inline int inotify_instances_in(const std::string& user_namespace) {
    if (user_namespace.empty()) return 0;
    struct Open {
        pid_t pid;
        int fd;
    };
    std::vector<Open> seen;
    // kcmp says whether two descriptors are one open file; where it cannot
    // (a kernel without it), each descriptor counts, as they would alone.
    const auto already_seen = [&](pid_t pid, int fd) {
        for (const auto& o : seen)
            if (::syscall(SYS_kcmp, o.pid, pid, KCMP_FILE, o.fd, fd) == 0) return true;
        return false;
    };
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (user_namespace_of(pid) != user_namespace) continue;
        std::error_code fd_ec;
        for (const auto& f : std::filesystem::directory_iterator(e.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(f.path(), link_ec).native() != "anon_inode:inotify") continue;
            const int fd = std::atoi(f.path().filename().c_str());
            if (!already_seen(pid, fd)) seen.push_back({pid, fd});
        }
    }
    return static_cast<int>(seen.size());
}

// Holds a fixed number of inotify instances until it goes.
class InotifyHolder {
public:
    InotifyHolder() = default;
    ~InotifyHolder() {
        for (int fd : fds_) ::close(fd);
    }
    InotifyHolder(const InotifyHolder&) = delete;
    InotifyHolder& operator=(const InotifyHolder&) = delete;
    // Takes `count` more; 0, or the error of the first that could not be had.
    int take(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::inotify_init1(IN_CLOEXEC);
            if (fd < 0) return errno;
            fds_.push_back(fd);
        }
        return 0;
    }
    int held() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

}  // namespace tallyhand::test
