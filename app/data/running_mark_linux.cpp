#include "app/data/running_mark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool running_mark_held(const std::filesystem::path& data_dir) {
    const int fd = open_mark(data_dir / kRunningMarkFile, O_RDONLY);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the shared lock when it was taken
    return held;
}

}  // namespace tallyhand::app
