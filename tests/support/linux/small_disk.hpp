#pragma once
// A small file system of the test's own: a tmpfs of a few pages, mounted in a
// mount namespace of a child process, so it goes with that process however
// the test ends and the machine's mounts never change. The body runs in the
// child, which can then fill the disk for real (the kernel's own ENOSPC,
// with the partial writes that come before it).
//
// As root the child needs only a mount namespace; any other user gets a user
// namespace too, as its root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tallyhand::test {

namespace small_disk_detail {

inline bool write_proc(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return out.good();
}

// Enters a mount namespace of its own (and a user namespace when not root).
inline std::string enter_own_mounts() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user into its namespace";
    }
    // Nothing mounted here reaches the machine's mounts.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return {};
}

}  // namespace small_disk_detail

// Runs `body` in a child process with a tmpfs of `bytes` mounted on `at` (an
// existing, empty folder). `body` returns what went wrong, empty when
// nothing did; so does this, with the child's own troubles added.
inline std::string on_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                 const std::function<std::string(const std::filesystem::path&)>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string said = small_disk_detail::enter_own_mounts();
        if (said.empty() &&
            ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=0700").c_str()) != 0)
            said = std::string("mounting a tmpfs: ") + std::strerror(errno);
        if (said.empty()) said = body(at);
        for (std::size_t off = 0; off < said.size();) {
            const ssize_t n = ::write(out[1], said.data() + off, said.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::string("fork: ") + std::strerror(errno);
    }
    std::string said;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            said.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += " (the process with the small disk ended with status " + std::to_string(status) + ")";
    return said;
}

}  // namespace tallyhand::test
