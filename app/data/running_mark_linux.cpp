#include "app/data/running_mark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/shared/log_target.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

namespace {

// Opens the mark file without following a link and without blocking on
// anything that is not a regular file. -1 with errno set on failure.
int open_mark(const std::filesystem::path& file, int flags) {
    const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

RunningMark::~RunningMark() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RunningMark> hold_running_mark(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kRunningMarkFile;
    auto fail = [&](int error) -> std::unique_ptr<RunningMark> {
        log::warn(kTarget, "could not hold the running mark; permission prompts will be answered in the terminal",
                  {{"path", file.string()}, {"error", std::string(std::strerror(error))}});
        return nullptr;
    };
    if (auto ec = disk::make_private_dirs(data_dir)) return fail(ec.value());
    const int fd = open_mark(file, O_RDWR | O_CREAT);
    if (fd < 0) return fail(errno);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= give_up) {
            ::close(fd);
            return fail(e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::make_unique<RunningMark>(fd);
}

bool running_mark_held(const std::filesystem::path& data_dir) {
    const int fd = open_mark(data_dir / kRunningMarkFile, O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the shared lock when it was taken
    return held;
}

}  // namespace tallyhand::app
