/*
 * Writes small files by filling a temporary sibling first and then giving it the final name, and
 * also reads, removes and prepares folders. Both writers go through write_temp, then part ways:
 * write_private renames over the target, while create_private_exclusive links and so refuses an
 * existing name. Most failures are worded from errno, so errno_text has to run before another
 * system call changes it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tallyhand::platform::files {
namespace fs = std::filesystem;

std::string errno_text(std::string_view what) {
    // Copied first, because building the string may itself change errno.
    int e = errno;
    return std::string(what) + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

Result<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    // An error here is dropped: if the parent is still missing, mkdir fails next and reports it.
    if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text("could not create " + dir.string()));
    // EEXIST also covers a plain file of that name, so the type is checked.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return err(errno_text("could not inspect " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a folder.");
    return {};
}

namespace {

std::atomic<unsigned> g_tmp_counter{0};

// In the target's own folder, since rename and link work only within one file system. Process id
// and counter keep names apart: notes.txt becomes .notes.txt.tmp-812-0, then .notes.txt.tmp-812-1.
fs::path temp_sibling(const fs::path& path) {
    return path.parent_path() /
           ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
            std::to_string(g_tmp_counter.fetch_add(1)));
}

Result<void> write_fd(int fd, std::string_view bytes, const fs::path& path) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text("could not write " + path.string()));
        }
        off += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the name is switched, or a crash could leave the final
    // name on an incomplete file.
    if (::fsync(fd) != 0) return err(errno_text("could not flush " + path.string()));
    return {};
}

// Writes a fresh temporary sibling and returns its path.
Result<fs::path> write_temp(const fs::path& path, std::string_view bytes) {
    fs::path tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return err(errno_text("could not create " + tmp.string()));
    auto w = write_fd(fd, bytes, tmp);
    ::close(fd);
    if (!w) {
        ::unlink(tmp.c_str());
        return err(w.error());
    }
    return tmp;
}

}  // namespace

Result<void> write_private(const fs::path& path, std::string_view bytes) {
    auto tmp = write_temp(path, bytes);
    if (!tmp) return err(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        auto e = errno_text("could not replace " + path.string());
        ::unlink(tmp->c_str());
        return err(e);
    }
    return {};
}

Result<bool> create_private_exclusive(const fs::path& path, std::string_view bytes) {
    auto tmp = write_temp(path, bytes);
    if (!tmp) return err(tmp.error());
    // link() never replaces an existing name, so of two racing creators exactly
    // one wins and the other reads the winner's file.
    int rc = ::link(tmp->c_str(), path.c_str());
    // The unlink below may overwrite errno, so link's value is kept and put back before errno_text
    // reads it.
    int e = errno;
    ::unlink(tmp->c_str());
    if (rc == 0) return true;
    if (e == EEXIST) return false;
    errno = e;
    return err(errno_text("could not create " + path.string()));
}

Result<std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(errno_text("could not open " + path.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string.
    if (in.bad()) return err("could not read " + path.string());
    return ss.str();
}

Result<void> remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(errno_text("could not remove " + path.string()));
    return {};
}

}  // namespace tallyhand::platform::files
