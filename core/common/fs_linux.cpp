#include "core/common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/common/text.hpp"

namespace tallyhand::disk {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_write_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

int open_for_write(const fs::path& path, fs::perms mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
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

Result<void, std::error_code> append_line(const fs::path& path, std::string_view line, fs::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return err(last_error());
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

// Writes `bytes` into a fresh file at `tmp` with `mode`. On failure whatever
// was made there is removed; a failed open made nothing of ours, and whatever
// stood at that name (a planted link) is not ours to delete.
std::error_code write_temp(const fs::path& tmp, std::string_view bytes, bool sync, fs::perms mode) {
    int fd = open_for_write(tmp, mode);
    if (fd < 0) return last_error();
    if (auto e = fill_and_close(fd, bytes, mode, sync)) {
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

fs::path next_temp_path(const fs::path& target) {
    return atomic_temp_path(target, static_cast<long>(::getpid()), g_write_counter.fetch_add(1));
}

}  // namespace

Result<fs::path, std::error_code> write_temp_sibling(const fs::path& target, std::string_view bytes) {
    fs::path tmp = next_temp_path(target);
    if (auto e = write_temp(tmp, bytes, true, kOwnerReadWrite)) return err(e);
    return tmp;
}

Result<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                           const ReplaceOptions& options) {
    if (options.make_parents) {
        fs::path parent = target.parent_path();
        if (parent.empty()) parent = ".";
        if (auto e = make_private_dirs(parent)) return err(e);
    }
    const fs::path tmp = options.temp_name ? options.temp_name(target) : next_temp_path(target);
    if (auto e = write_temp(tmp, bytes, options.sync, options.mode)) return err(e);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto e = last_error();
        ::unlink(tmp.c_str());
        return err(e);
    }
    return {};
}

Result<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    return replace_file(target, bytes);
}

}  // namespace tallyhand::disk
