/*
 * Carries bytes between processes of one user over a Unix stream socket that stands as an entry in
 * a folder. Both ends open the folder once, have its ownership checked, and then reach the entry
 * through that descriptor. The listening side clears the name, binds, narrows the mode and
 * listens; the connecting side looks at the entry before it connects. Each end asks the kernel for
 * the uid of the other and hands out a stream only when it equals its own effective uid.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "platform/files.hpp"
#include "platform/local_channel.hpp"
#include "platform/log_target.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

namespace {

// Owns the connected descriptor, which stays open until the destructor. `shutdown` ends the
// connection but keeps the number taken, so a `read` blocked on another thread wakes with 0 and
// cannot end up on an unrelated file.
class UnixStream final : public LocalStream {
public:
    explicit UnixStream(int fd) : fd_(fd) {}
    ~UnixStream() override { ::close(fd_); }

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            // A connection ended by `shutdown` reads as its end.
            if (errno == ECONNRESET || errno == EPIPE) return std::size_t{0};
            return err(files::errno_text("could not read from the local channel"));
        }
    }

    // Returns once the kernel has taken all bytes: if `send` takes 4 of 10, the next round offers
    // the other 6. An error may come after a part was sent, and the caller is not told how much.
    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends
            // the whole process, instead of an error here.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(files::errno_text("could not write to the local channel"));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

// The folder as a descriptor, so the address is the same folder however
// long its path is, and whatever is put at that path later.
struct FolderHandle {
    int fd = -1;
    ~FolderHandle() {
        if (fd >= 0) ::close(fd);
    }
};

// The kernel follows /proc/self/fd/N to the open folder, so `folder_fd` must stay open until bind
// or connect has used the address. With descriptor 7 the prefix takes 16 bytes, so a name of 91
// bytes still fits the 108-byte sun_path: the last byte stays zero and ends the string.
bool make_address(int folder_fd, std::string_view name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The folder is this user's and no one else may change what is in it, so
// the channel's entry there can only be this user's own. None when so.
std::optional<std::string> folder_refusal(int folder_fd, const fs::path& folder, bool& other_user) {
    const disk::OwnFolder own = disk::own_folder(folder_fd);
    switch (own.refusal) {
        case disk::OwnFolder::Refusal::none:
            return std::nullopt;
        case disk::OwnFolder::Refusal::unreadable:
            errno = own.error.value();
            return files::errno_text("could not look at " + folder.string());
        case disk::OwnFolder::Refusal::other_user:
            other_user = true;
            return folder.string() + " belongs to uid " + std::to_string(own.owner);
        case disk::OwnFolder::Refusal::open_to_others:
            return folder.string() + " can be changed by other users";
    }
    return std::nullopt;
}

// On an accepted connection this is the uid the peer had when it connected; on a connecting
// socket, the one the listener had when it called listen. None when the kernel gives no answer,
// which both callers treat like another user.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

class UnixListener final : public LocalListener {
public:
    UnixListener(int fd, int folder_fd, std::string name) : fd_(fd), folder_fd_(folder_fd), name_(std::move(name)) {}
    // `close` goes first because it still needs both descriptors. No other thread may be inside
    // `accept` by now, as the descriptors it works on end here.
    ~UnixListener() override {
        close();
        ::close(fd_);
        ::close(folder_fd_);
    }

    // A refused or aborted connection does not reach the caller: the loop goes on until a peer of
    // this user arrives, the channel is closed or accepting fails.
    Result<std::unique_ptr<LocalStream>> accept() override {
        for (;;) {
            if (closed_) return err(std::string("the local channel is closed"));
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // `close` sets the flag before it shuts the socket down, so an `accept` woken that
                // way finds it set and reports the closing, not a stray errno.
                if (closed_) return err(std::string("the local channel is closed"));
                return err(files::errno_text("could not accept on the local channel"));
            }
            const auto uid = peer_uid(c);
            if (!uid || *uid != ::geteuid()) {
                log::warn(kPlatformLog, "refused a local channel connection of another user",
                          {{"uid", uid ? std::to_string(*uid) : std::string("unknown")}});
                ::close(c);
                continue;
            }
            return std::unique_ptr<LocalStream>(new UnixStream(c));
        }
    }

    void close() override {
        // Only the first call does the work. A later one, such as the destructor's, must not
        // unlink again: a newer listener may have its own entry at the name by then.
        if (closed_.exchange(true)) return;
        ::unlinkat(folder_fd_, name_.c_str(), 0);
        // Wakes an `accept` blocked on another thread.
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    int fd_;
    int folder_fd_;
    std::string name_;
    std::atomic<bool> closed_{false};
};

}  // namespace

// On success the listener takes over both descriptors; each failure return closes those opened so
// far. The caller must know beforehand that no other listener serves this name, because the entry
// is removed without asking.
Result<std::unique_ptr<LocalListener>> listen_local(const fs::path& folder, std::string_view name) {
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return err(files::errno_text("could not open " + folder.string()));
    bool other_user = false;
    if (auto refused = folder_refusal(folder_fd, folder, other_user)) {
        ::close(folder_fd);
        return err("the local channel needs a folder only this user can change: " + *refused);
    }
    sockaddr_un addr{};
    if (!make_address(folder_fd, name, addr)) {
        ::close(folder_fd);
        return err(std::string("the local channel's address is too long"));
    }
    // What a previous run left: the running lock says it is gone.
    ::unlinkat(folder_fd, std::string(name).c_str(), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::close(folder_fd);
        return err(files::errno_text("could not create the local channel"));
    }
    // Owner-only before anyone can connect. Not through the umask: that is
    // the whole process's, and a folder another thread makes meanwhile would
    // lose its owner's search permission. Until the change, the folder
    // (checked above) keeps everyone else out.
    const std::string entry(name);
    // Listening comes last: a connect is refused until then, so the mode is already narrowed when
    // the first peer can get in. The chain stops at the first failing step and leaves that step's
    // errno.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::fchmodat(folder_fd, entry.c_str(), S_IRUSR | S_IWUSR, 0) != 0 || ::listen(fd, 64) != 0) {
        // Built before the cleanup, whose calls may change errno.
        auto e = files::errno_text("could not listen at " + (folder / name).string());
        ::unlinkat(folder_fd, entry.c_str(), 0);
        ::close(fd);
        ::close(folder_fd);
        return err(std::move(e));
    }
    return std::unique_ptr<LocalListener>(new UnixListener(fd, folder_fd, std::string(name)));
}

// `nobody` means the folder or entry is missing or no one listens there, `other_user` that the
// folder, the entry or the listener is not this user's, and `failed` covers the rest.
Result<std::unique_ptr<LocalStream>, LocalConnectError> connect_local(const fs::path& folder, std::string_view name) {
    using Kind = LocalConnectError::Kind;
    FolderHandle dir;
    dir.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return err(LocalConnectError{Kind::nobody, "no folder"});
        return err(LocalConnectError{Kind::failed, files::errno_text("could not open " + folder.string())});
    }
    bool other_user = false;
    if (auto refused = folder_refusal(dir.fd, folder, other_user))
        return err(LocalConnectError{other_user ? Kind::other_user : Kind::failed, *refused});
    // What stands at the name, not where a link there leads.
    struct stat st {};
    if (::fstatat(dir.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return err(LocalConnectError{Kind::nobody, "nothing there"});
        return err(LocalConnectError{Kind::failed, files::errno_text("could not look at the local channel")});
    }
    if (!S_ISSOCK(st.st_mode)) return err(LocalConnectError{Kind::failed, "the local channel is not a socket"});
    if (st.st_uid != ::geteuid())
        return err(
            LocalConnectError{Kind::other_user, "the local channel belongs to uid " + std::to_string(st.st_uid)});
    sockaddr_un addr{};
    if (!make_address(dir.fd, name, addr))
        return err(LocalConnectError{Kind::failed, "the local channel's address is too long"});
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(LocalConnectError{Kind::failed, files::errno_text("could not create a socket")});
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        ::close(fd);
        // A socket entry outlives the process that bound it, so one left by a crash answers
        // ECONNREFUSED. ENOENT and ENOTSOCK mean the entry changed after the look above.
        if (e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK)
            return err(LocalConnectError{Kind::nobody, "nobody listens"});
        errno = e;
        return err(LocalConnectError{Kind::failed, files::errno_text("could not connect")});
    }
    // The entry's owner tells who made it; this tells who listens, and no stream is handed out
    // before it matches.
    const auto uid = peer_uid(fd);
    if (!uid || *uid != ::geteuid()) {
        ::close(fd);
        return err(LocalConnectError{
            Kind::other_user, "uid " + (uid ? std::to_string(*uid) : std::string("unknown")) + " listens there"});
    }
    return std::unique_ptr<LocalStream>(new UnixStream(fd));
}

}  // namespace tallyhand::platform
