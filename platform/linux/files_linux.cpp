/*
 * Creates private folders, writes whole files, creates a file once, reads a file to its end and
 * removes one. Each failure comes back as a value whose text carries the path, the system's
 * message and the error number. That number sits in errno, so it must be read or saved before
 * another system call can change it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/fs.hpp"

namespace tallyhand::platform::files {
namespace fs = std::filesystem;

std::string errno_text(std::string_view what) {
    // Read before anything else: building the strings below may itself change errno.
    int e = errno;
    return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

// An existing folder counts as success, so calling this twice is harmless. The stat afterwards
// tells a folder from a file of that name, since mkdir answers EEXIST for both.
Result<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    // A failure here is not reported by itself: the mkdir below then fails on the missing parent
    // and gives the reason.
    if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text("could not create " + dir.string()));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return err(errno_text("could not inspect " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a folder.");
    return {};
}

namespace {

// The same "<what>: <text> (os error N)" form as errno_text, for errors the
// shared writer hands back as values.
std::string error_text(std::string_view what, const std::error_code& ec) {
    return std::string(what) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

Result<void> write_private(const fs::path& path, std::string_view bytes) {
    auto w = disk::write_atomic(path, bytes);
    if (!w) return err(error_text("could not replace " + path.string(), w.error()));
    return {};
}

Result<bool> create_private_exclusive(const fs::path& path, std::string_view bytes) {
    auto tmp = disk::write_temp_sibling(path, bytes);
    if (!tmp) return err(error_text("could not create " + path.string(), tmp.error()));
    // link() never replaces an existing name, so of two racing creators exactly
    // one wins and the other reads the winner's file.
    int rc = ::link(tmp->c_str(), path.c_str());
    // Kept from link(), because the unlink() that follows may overwrite it. It goes back into
    // errno below for errno_text to read.
    int e = errno;
    ::unlink(tmp->c_str());
    if (rc == 0) return true;
    // Not a failure: false tells the caller that the name was already taken.
    if (e == EEXIST) return false;
    errno = e;
    return err(errno_text("could not create " + path.string()));
}

Result<std::string> read_all(const fs::path& path) {
    // Not through a stream: the C++ library opens without close-on-exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno_text("could not open " + path.string()));
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Getting past this line means end of file (0) or a real error; an interrupted read is
        // simply tried again.
        if (n < 0 && errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        if (n < 0) {
            errno = e;
            return err(errno_text("could not read " + path.string()));
        }
        return out;
    }
}

Result<void> remove_if_present(const fs::path& path) {
    // A file that is already gone is the wanted result, so ENOENT is a success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(errno_text("could not remove " + path.string()));
    return {};
}

}  // namespace tallyhand::platform::files
