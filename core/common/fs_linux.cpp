#include "core/common/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "core/common/text.hpp"

namespace tallyhand::disk {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_write_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

// A temporary name is asked for again this often when each is taken.
constexpr int kTempNameTries = 8;

// Opens `path` for writing, made when missing; one that was there already
// must be this user's own (`mine`) before anything is written into it.
int open_for_write(const fs::path& path, fs::perms mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return fd;
    if (auto refused = mine(fd)) {
        ::close(fd);
        errno = refused.value();
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A number nobody can foretell: from the system's random source, or, where
// it cannot give one, from the clock and the write count (O_EXCL still
// keeps a planted file from being written through; it is only a name).
std::uint64_t unforeseeable(std::uint64_t count) {
    std::uint64_t n = 0;
    if (::getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now * 0x9e3779b97f4a7c15ULL ^ count;
}

// Sets the mode, writes every byte, flushes (when asked) and closes `fd`
// (closed on every path). The mode is set on the open handle so a file that
// was already there, or a umask that strips bits, cannot leave other
// permissions behind.
std::error_code fill_and_close(int fd, std::string_view bytes, fs::perms mode, bool sync) {
    auto fail = [fd](std::error_code e) {
        ::close(fd);
        return e;
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(last_error());
    if (auto w = write_all(fd, bytes); !w) return fail(w.error());
    if (sync && ::fsync(fd) != 0) return fail(last_error());
    if (::close(fd) != 0) return last_error();
    return {};
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last_error());
        }
        if (n == 0) return err(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, std::error_code> append_whole(int fd, std::string_view line) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    auto w = write_all(fd, line);
    if (!w && end >= 0) {
        const std::error_code why = w.error();
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > end) (void)::ftruncate(fd, end);
        return err(why);
    }
    return w;
}

std::error_code mine(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
    if (st.st_nlink != 1) return std::make_error_code(std::errc::too_many_links);
    return {};
}

Result<void, std::error_code> append_line(const fs::path& path, std::string_view line, fs::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    static_cast<mode_t>(mode));
    if (fd < 0) return err(last_error());
    if (auto refused = mine(fd)) {
        ::close(fd);
        return err(refused);
    }
    auto w = append_whole(fd, line);
    if (::close(fd) != 0 && w) return err(last_error());
    return w;
}

std::error_code make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto e = make_private_dirs(parent)) return e;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

OwnFolder own_folder(int dir_fd) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return {OwnFolder::Refusal::unreadable, 0, last_error()};
    if (st.st_uid != ::geteuid()) return {OwnFolder::Refusal::other_user, static_cast<unsigned>(st.st_uid), {}};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {OwnFolder::Refusal::open_to_others, static_cast<unsigned>(st.st_uid), {}};
    return {OwnFolder::Refusal::none, static_cast<unsigned>(st.st_uid), {}};
}

Result<void, std::error_code> write_synced(const fs::path& path, std::string_view bytes, fs::perms mode) {
    int fd = open_for_write(path, mode);
    if (fd < 0) return err(last_error());
    if (auto e = fill_and_close(fd, bytes, mode, true)) return err(e);
    return {};
}

fs::path atomic_temp_path(const fs::path& target, long pid, std::uint64_t counter) {
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) name = "tallyhand";
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    std::string tmp;
    tmp.reserve(name.size() + 48);
    tmp.append(".")
        .append(name)
        .append(".tmp-")
        .append(std::to_string(pid))
        .append("-")
        .append(std::to_string(counter));
    return parent / tmp;
}

std::uint64_t atomic_write_count() { return g_write_counter.load(); }

namespace {

fs::path next_temp_path(const fs::path& target) {
    return atomic_temp_path(target, static_cast<long>(::getpid()), unforeseeable(g_write_counter.fetch_add(1)));
}

// Makes a fresh file for the temporary sibling of `target` in the folder
// `dir_fd` (AT_FDCWD: as named), under a name of `options` or a random one,
// and writes `bytes` into it. Only a file made here and now is written: a
// name that is taken (a planted file, a link) is left as it is and another
// asked for. On failure whatever was made is removed.
Result<fs::path, std::error_code> write_temp(int dir_fd, const fs::path& target, std::string_view bytes,
                                             const ReplaceOptions& options) {
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        const fs::path tmp = options.temp_name ? options.temp_name(target) : next_temp_path(target);
        const int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                static_cast<mode_t>(options.mode));
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return err(last_error());
        }
        if (auto e = fill_and_close(fd, bytes, options.mode, options.sync)) {
            ::unlinkat(dir_fd, tmp.c_str(), 0);
            return err(e);
        }
        return tmp;
    }
    return err(std::make_error_code(std::errc::file_exists));
}

Result<void, std::error_code> replace_in(int dir_fd, const fs::path& target, std::string_view bytes,
                                         const ReplaceOptions& options) {
    auto tmp = write_temp(dir_fd, target, bytes, options);
    if (!tmp) return err(tmp.error());
    if (::renameat(dir_fd, tmp->c_str(), dir_fd, target.c_str()) != 0) {
        auto e = last_error();
        ::unlinkat(dir_fd, tmp->c_str(), 0);
        return err(e);
    }
    return {};
}

}  // namespace

Result<fs::path, std::error_code> write_temp_sibling(const fs::path& target, std::string_view bytes) {
    return write_temp(AT_FDCWD, target, bytes, ReplaceOptions{});
}

Result<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                           const ReplaceOptions& options) {
    if (options.make_parents) {
        fs::path parent = target.parent_path();
        if (parent.empty()) parent = ".";
        if (auto e = make_private_dirs(parent)) return err(e);
    }
    return replace_in(AT_FDCWD, target, bytes, options);
}

Result<void, std::error_code> replace_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                              const ReplaceOptions& options) {
    return replace_in(dir_fd, fs::path(name), bytes, options);
}

Result<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    return replace_file(target, bytes);
}

}  // namespace tallyhand::disk
