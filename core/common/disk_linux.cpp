// This machine's files behind the disk interface: POSIX calls, links never
// followed when listing, reads opened with O_NONBLOCK so a FIFO cannot hang
// the reader, and writes through the one atomic writer. An entry of a folder
// the disk holds is reached relative to the folder's descriptor (openat and
// friends), never by the folder's name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"

namespace tallyhand::disk {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    if (S_ISSOCK(mode)) return EntryKind::socket;
    return EntryKind::other;
}

std::int64_t mtime_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The user a process runs as does not change while it runs (the program never
// switches), and the answer is wanted for every file looked at: asked once.
uid_t own_uid() {
    static const uid_t uid = ::geteuid();
    return uid;
}

EntryInfo facts_of(std::string name, const struct stat& st) {
    EntryInfo e{std::move(name), kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), mtime_of(st)};
    e.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    e.links = static_cast<std::uint64_t>(st.st_nlink);
    e.own = st.st_uid == own_uid();
    e.root = st.st_uid == 0;
    e.file_id = static_cast<std::uint64_t>(st.st_ino);
    e.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return e;
}

class FdFile final : public ReadableFile {
public:
    FdFile(int fd, const struct stat& st)
        : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)), mtime_(mtime_of(st)) {}
    ~FdFile() override { ::close(fd_); }
    FdFile(const FdFile&) = delete;
    FdFile& operator=(const FdFile&) = delete;

    std::uint64_t size() const override { return size_; }
    std::int64_t mtime_ns() const override { return mtime_; }
    Result<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> buf) override {
        for (;;) {
            ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return err(last_error());
        }
    }

private:
    int fd_;
    std::uint64_t size_;
    std::int64_t mtime_;
};

}  // namespace

namespace {

// Lists `dir`; `facts` asks for each entry's size and time, otherwise the
// kind the folder itself records is enough and only an entry of unknown kind
// is looked at.
Result<std::vector<EntryInfo>, std::error_code> list_dir(int at, const fs::path& dir, bool facts) {
    int dfd = ::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return err(last_error());
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        auto e = last_error();
        ::close(dfd);
        return err(e);
    }
    std::vector<EntryInfo> out;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        if (!facts && de->d_type != DT_UNKNOWN) {
            EntryKind kind = de->d_type == DT_REG    ? EntryKind::regular
                             : de->d_type == DT_DIR  ? EntryKind::directory
                             : de->d_type == DT_LNK  ? EntryKind::symlink
                             : de->d_type == DT_SOCK ? EntryKind::socket
                                                     : EntryKind::other;
            out.push_back({std::string(name), kind, 0, 0});
        } else {
            struct stat st {};
            if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            EntryInfo e = facts_of(std::string(name), st);
            if (!facts) {
                e.size = 0;
                e.mtime_ns = 0;
            }
            out.push_back(std::move(e));
        }
        errno = 0;
    }
    auto e = errno != 0 ? last_error() : std::error_code{};
    ::closedir(d);
    if (e) return err(e);
    return out;
}

}  // namespace

// The folders this disk holds, by the path they were held at. A folder held
// again keeps its earlier descriptor open (retired) for the disk's life, so
// a route handed out never comes to name another open file.
struct RealDisk::Holds {
    struct Held {
        int fd = -1;
        std::string route;  // "/proc/self/fd/<fd>"
        explicit Held(int f) : fd(f), route("/proc/self/fd/" + std::to_string(f)) {}
        ~Held() { ::close(fd); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
    };
    // Where one operation goes: a held folder's descriptor and a name in it,
    // or the path as named (`AT_FDCWD`).
    struct At {
        std::shared_ptr<const Held> held;
        int fd = AT_FDCWD;
        fs::path name;
    };

    static fs::path key(const fs::path& p) {
        std::string s = p.lexically_normal().string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return fs::path(std::move(s));
    }

    std::shared_ptr<const Held> folder(const fs::path& dir) const {
        if (!any.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard lk(mu);
        auto it = by_dir.find(key(dir));
        return it == by_dir.end() ? nullptr : it->second;
    }

    At at(const fs::path& path) const {
        if (!any.load(std::memory_order_acquire)) return {nullptr, AT_FDCWD, path};
        const fs::path p = key(path);
        const fs::path name = p.filename();
        if (name.empty() || name == "." || name == "..") return {nullptr, AT_FDCWD, path};
        auto held = folder(p.parent_path());
        if (!held) return {nullptr, AT_FDCWD, path};
        return {held, held->fd, name};
    }

    void put(const fs::path& dir, int fd) {
        auto held = std::make_shared<const Held>(fd);
        std::lock_guard lk(mu);
        auto& slot = by_dir[key(dir)];
        if (slot) retired.push_back(std::move(slot));
        slot = std::move(held);
        any.store(true, std::memory_order_release);
    }

    mutable std::mutex mu;
    std::atomic<bool> any{false};
    std::map<fs::path, std::shared_ptr<const Held>> by_dir;
    std::vector<std::shared_ptr<const Held>> retired;
};

RealDisk::RealDisk() : holds_(std::make_unique<Holds>()) {}
RealDisk::~RealDisk() = default;

Result<std::vector<EntryInfo>, std::error_code> RealDisk::list(const fs::path& dir) const {
    if (auto held = holds_->folder(dir)) return list_dir(held->fd, ".", true);
    const auto at = holds_->at(dir);
    return list_dir(at.fd, at.name, true);
}

Result<std::vector<EntryInfo>, std::error_code> RealDisk::list_kinds(const fs::path& dir) const {
    if (auto held = holds_->folder(dir)) return list_dir(held->fd, ".", false);
    const auto at = holds_->at(dir);
    return list_dir(at.fd, at.name, false);
}

Result<EntryInfo, std::error_code> RealDisk::stat(const fs::path& path) const {
    const auto at = holds_->at(path);
    struct stat st {};
    if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(last_error());
    return facts_of(path.filename().string(), st);
}

// Opens a regular file without blocking; with `own`, without following a
// link and only a file `untrusted` takes. Checked on what was opened, so
// nothing swapped in after a look at the path can pass.
static Result<std::unique_ptr<ReadableFile>, std::error_code> open_regular(int dir_fd, const fs::path& path, bool own) {
    int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (own ? O_NOFOLLOW : 0));
    if (fd < 0) return err(last_error());
    struct stat st {};
    std::error_code refused;
    if (::fstat(fd, &st) != 0) {
        refused = last_error();
    } else if (own) {
        refused = untrusted(facts_of({}, st));
    } else if (!S_ISREG(st.st_mode)) {
        refused = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    }
    if (refused) {
        ::close(fd);
        return err(refused);
    }
    return std::unique_ptr<ReadableFile>(std::make_unique<FdFile>(fd, st));
}

Result<std::unique_ptr<ReadableFile>, std::error_code> RealDisk::open_read(const fs::path& path) const {
    const auto at = holds_->at(path);
    return open_regular(at.fd, at.name, false);
}

Result<std::unique_ptr<ReadableFile>, std::error_code> RealDisk::open_own(const fs::path& path) const {
    const auto at = holds_->at(path);
    return open_regular(at.fd, at.name, true);
}

Result<void, std::error_code> RealDisk::remove(const fs::path& path) {
    const auto at = holds_->at(path);
    if (::unlinkat(at.fd, at.name.c_str(), 0) != 0) return err(last_error());
    return {};
}

Result<void, std::error_code> RealDisk::rename(const fs::path& from, const fs::path& to) {
    const auto a = holds_->at(from);
    const auto b = holds_->at(to);
    if (::renameat(a.fd, a.name.c_str(), b.fd, b.name.c_str()) != 0) return err(last_error());
    return {};
}

Result<void, std::error_code> RealDisk::replace(const fs::path& target, std::string_view bytes) {
    const auto at = holds_->at(target);
    if (at.held) return replace_file_at(at.fd, at.name.string(), bytes);
    return write_atomic(target, bytes);
}

Result<void, std::error_code> RealDisk::make_dirs(const fs::path& dir) {
    if (holds_->folder(dir)) return {};
    const auto at = holds_->at(dir);
    if (at.held) {
        if (::mkdirat(at.fd, at.name.c_str(), 0700) != 0 && errno != EEXIST) return err(last_error());
        struct stat st {};
        if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(last_error());
        if (!S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::not_a_directory));
        return {};
    }
    if (auto e = make_private_dirs(dir)) return err(e);
    return {};
}

Result<Room, std::error_code> RealDisk::room(const fs::path& path) const {
    struct statvfs st {};
    auto held = holds_->folder(path);
    if (!held) held = holds_->at(path).held;
    const int rc = held ? ::fstatvfs(held->fd, &st) : ::statvfs(path.c_str(), &st);
    if (rc != 0) return err(std::error_code(errno, std::generic_category()));
    Room room;
    // What a writer without privileges may still use: the blocks and inodes
    // kept for the administrator are not the person's.
    room.bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    if (st.f_files > 0) room.files = static_cast<std::uint64_t>(st.f_favail);
    return room;
}

namespace {

// Opens the folder at the name `name` of the folder `at` (AT_FDCWD: the path
// as named), without following a link unless asked, making a private one
// when nothing stands there.
Result<int, std::error_code> open_folder_at_name(int at, const fs::path& name, bool follow_link) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
    int fd = ::openat(at, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return err(last_error());
        fd = ::openat(at, name.c_str(), flags);
    }
    if (fd >= 0) return fd;
    const std::error_code e = last_error();
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return err(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        if (!S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::not_a_directory));
    }
    return err(e);
}

}  // namespace

Result<void, std::error_code> RealDisk::hold_folder(const fs::path& dir, bool follow_link) {
    const auto at = holds_->at(dir);
    auto opened = open_folder_at_name(at.fd, at.name, follow_link);
    if (!opened) return err(opened.error());
    const int fd = *opened;
    auto refuse = [fd](std::error_code e) -> Result<void, std::error_code> {
        ::close(fd);
        return err(e);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(last_error());
    if (!S_ISDIR(st.st_mode)) return refuse(std::make_error_code(std::errc::not_a_directory));
    if (st.st_uid != own_uid()) return refuse(std::make_error_code(std::errc::operation_not_permitted));
    // Through the descriptor, so it is this very folder that is closed. An
    // access list's entries count for no more than its mask, which these
    // group bits are.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, 0700) != 0) return refuse(last_error());
    holds_->put(dir, fd);
    return {};
}

std::optional<EntryInfo> RealDisk::held_folder(const fs::path& dir) const {
    auto held = holds_->folder(dir);
    if (!held) return std::nullopt;
    struct stat st {};
    if (::fstat(held->fd, &st) != 0) return std::nullopt;
    return facts_of(dir.filename().string(), st);
}

fs::path RealDisk::reach(const fs::path& path) const {
    if (auto held = holds_->folder(path)) return held->route;
    const auto at = holds_->at(path);
    if (at.held) return fs::path(at.held->route) / at.name;
    return path;
}

}  // namespace tallyhand::disk
