#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/common/thread.hpp"
#include "platform/linux/folder_watch_linux.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

namespace {

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

FolderEvent event_of(const fs::path& folder, const inotify_event& ev) {
    FolderEvent out;
    out.folder = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_Q_OVERFLOW) {
        out.kind = FolderEventKind::overflow;
        return out;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        out.kind = FolderEventKind::error;
        out.error = "the watched folder was removed, moved or unmounted";
        return out;
    }
    if (ev.mask & IN_CREATE) {
        out.kind = FolderEventKind::create;
    } else if (ev.mask & IN_CLOSE_WRITE) {
        out.kind = FolderEventKind::modify;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
        out.kind = FolderEventKind::rename;
    } else if (ev.mask & IN_DELETE) {
        out.kind = FolderEventKind::remove;
    } else {
        out.kind = FolderEventKind::other;
    }
    if (ev.len > 0) out.paths.push_back(folder / std::string(ev.name));
    return out;
}

class InotifyWatch final : public FolderWatch {
public:
    InotifyWatch(int fd, int stop_fd, fs::path folder, FolderEventHandler handler)
        : fd_(fd), stop_fd_(stop_fd), folder_(std::move(folder)), handler_(std::move(handler)) {}

    Result<void> start() {
        auto t = spawn_named("tallyhand-folder-watch", [this] { run(); });
        if (!t) return err(t.error());
        reader_ = std::move(*t);
        return {};
    }

    ~InotifyWatch() override {
        const std::uint64_t one = 1;
        // The reader leaves its poll on this; a failed write would leave it
        // waiting forever, so retry interruptions.
        while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
        ::close(stop_fd_);
        handler_ = nullptr;
    }

private:
    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler_(FolderEvent{FolderEventKind::error, {}, false, "poll failed: " + os_text(errno)});
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler_(FolderEvent{FolderEventKind::error, {}, false, "reading the watch failed: " + os_text(errno)});
                return;
            }
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handler_(event_of(folder_, *ev));
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    int fd_;
    int stop_fd_;
    fs::path folder_;
    FolderEventHandler handler_;
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> InotifyFolderWatcher::watch(const fs::path& folder, FolderEventHandler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return err("cannot create a folder watch: " + os_text(errno));
    if (::inotify_add_watch(fd, folder.c_str(), kMask) < 0) {
        const int e = errno;
        ::close(fd);
        return err("cannot watch " + folder.string() + ": " + os_text(e));
    }
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        const int e = errno;
        ::close(fd);
        return err("cannot create a folder watch: " + os_text(e));
    }
    auto w = std::make_unique<InotifyWatch>(fd, stop_fd, folder, std::move(handler));
    if (auto r = w->start(); !r) return err("cannot start the folder watch thread: " + r.error());
    return std::unique_ptr<FolderWatch>(std::move(w));
}

FolderWatcher& system_folder_watcher() {
    static InotifyFolderWatcher watcher;
    return watcher;
}

}  // namespace tallyhand::platform
