// This machine's files behind the disk interface: POSIX calls, links never
// followed when listing, reads opened with O_NONBLOCK so a FIFO cannot hang
// the reader, and writes through the one atomic writer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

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
Result<std::vector<EntryInfo>, std::error_code> list_dir(const fs::path& dir, bool facts) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

Result<std::vector<EntryInfo>, std::error_code> RealDisk::list(const fs::path& dir) const {
    return list_dir(dir, true);
}

Result<std::vector<EntryInfo>, std::error_code> RealDisk::list_kinds(const fs::path& dir) const {
    return list_dir(dir, false);
}

Result<EntryInfo, std::error_code> RealDisk::stat(const fs::path& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(last_error());
    return facts_of(path.filename().string(), st);
}

// Opens a regular file without blocking; with `own`, without following a
// link and only a file `untrusted` takes. Checked on what was opened, so
// nothing swapped in after a look at the path can pass.
static Result<std::unique_ptr<ReadableFile>, std::error_code> open_regular(const fs::path& path, bool own) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (own ? O_NOFOLLOW : 0));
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
    return open_regular(path, false);
}

Result<std::unique_ptr<ReadableFile>, std::error_code> RealDisk::open_own(const fs::path& path) const {
    return open_regular(path, true);
}

Result<void, std::error_code> RealDisk::remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return err(last_error());
    return {};
}

Result<void, std::error_code> RealDisk::rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
    return {};
}

Result<void, std::error_code> RealDisk::replace(const fs::path& target, std::string_view bytes) {
    return write_atomic(target, bytes);
}

Result<void, std::error_code> RealDisk::make_dirs(const fs::path& dir) {
    if (auto e = make_private_dirs(dir)) return err(e);
    return {};
}

Result<Room, std::error_code> RealDisk::room(const fs::path& path) const {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return err(std::error_code(errno, std::generic_category()));
    Room room;
    // What a writer without privileges may still use: the blocks and inodes
    // kept for the administrator are not the person's.
    room.bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    if (st.f_files > 0) room.files = static_cast<std::uint64_t>(st.f_favail);
    return room;
}

}  // namespace tallyhand::disk
