#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/common/thread.hpp"
#include "platform/linux/folder_watch_linux.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReaderName = "tallyhand-folder-watch";

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// A file's first read: the kernel ends the watch itself after it.
constexpr std::uint32_t kFirstReadMask = IN_ACCESS | IN_ONESHOT | IN_DELETE_SELF | IN_MOVE_SELF;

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
    if (ev.mask & IN_ACCESS) {
        out.kind = FolderEventKind::access;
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

}  // namespace

struct InotifyFolderWatcher::Shared {
    // One watch as its owner holds it. Several may share a kernel watch (the
    // same folder watched twice): the kernel gives one descriptor per folder
    // and instance.
    struct Entry {
        fs::path folder;
        FolderEventHandler handler;
        int wd = -1;          // -1 once the kernel or the owner ended the watch
        bool alive = true;    // false once its owner let it go
        bool broken = false;  // its handler was told the watch broke
    };
    using Entries = std::vector<std::shared_ptr<Entry>>;

    std::mutex mu;
    std::condition_variable handler_done;
    int fd = -1;
    int wake = -1;  // written once, to stop the reader
    std::thread reader;
    std::thread::id reader_id;
    bool reader_running = false;
    bool stopping = false;
    std::unordered_map<int, Entries> by_wd;
    // The entry whose handler the reader is running.
    std::shared_ptr<Entry> running;

    ~Shared() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    void run() {
        int watched = -1, woken = -1;
        {
            std::lock_guard lk(mu);
            watched = fd;
            woken = wake;
        }
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{watched, POLLIN, 0}, {woken, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return give_up("poll failed: " + os_text(errno));
            }
            if (fds[1].revents) {
                std::lock_guard lk(mu);
                if (stopping) return;
            }
            if (fds[0].revents & (POLLERR | POLLNVAL)) return give_up("the watch instance failed");
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(watched, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return give_up("reading the watch failed: " + os_text(errno));
            }
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (!handle(*ev)) return;
            }
        }
    }

    // False once the watcher is stopping.
    bool handle(const inotify_event& ev) {
        Entries to;
        {
            std::lock_guard lk(mu);
            if (stopping) return false;
            if (ev.mask & IN_Q_OVERFLOW) {
                // One queue serves every folder: any of them may have lost events.
                for (const auto& [wd, entries] : by_wd) to.insert(to.end(), entries.begin(), entries.end());
            } else {
                auto it = by_wd.find(ev.wd);
                // A watch its owners ended, whose last events were still queued.
                if (it == by_wd.end()) return true;
                to = it->second;
                if (ev.mask & IN_IGNORED) {
                    // The kernel dropped it (the folder went): its number may come back for another.
                    for (const auto& e : it->second) e->wd = -1;
                    by_wd.erase(it);
                }
            }
        }
        for (const auto& e : to) {
            FolderEvent event = event_of(e->folder, ev);
            if (event.kind == FolderEventKind::error) {
                std::lock_guard lk(mu);
                // A removed folder reports itself, then the end of its watch: told once.
                if (e->broken) continue;
                e->broken = true;
            }
            call(e, event);
        }
        return true;
    }

    void call(const std::shared_ptr<Entry>& e, const FolderEvent& event) {
        {
            std::lock_guard lk(mu);
            if (!e->alive) return;
            running = e;
        }
        e->handler(event);
        {
            std::lock_guard lk(mu);
            running = nullptr;
        }
        handler_done.notify_all();
    }

    // The instance itself failed: every watch hears that it broke, and the
    // next watch asked for makes a new instance.
    void give_up(const std::string& why) {
        Entries all;
        {
            std::lock_guard lk(mu);
            for (auto& [wd, entries] : by_wd) {
                for (const auto& e : entries) e->wd = -1;
                all.insert(all.end(), entries.begin(), entries.end());
            }
            by_wd.clear();
        }
        for (const auto& e : all) {
            {
                std::lock_guard lk(mu);
                if (e->broken) continue;
                e->broken = true;
            }
            call(e, FolderEvent{FolderEventKind::error, {}, false, why});
        }
        std::lock_guard lk(mu);
        ::close(fd);
        fd = -1;
        // The last thing the reader does under the lock: a later watch may join it while holding it.
        reader_running = false;
    }

    // One watch on the instance, made (with the reader) when there is none.
    // Watches `path`; the events name the entries of `label`.
    Result<std::unique_ptr<FolderWatch>> add(const std::shared_ptr<Shared>& self, const fs::path& path,
                                             const fs::path& label,
                                             std::uint32_t mask, FolderEventHandler handler);
};

namespace {

class InotifyWatch final : public FolderWatch {
public:
    using Shared = InotifyFolderWatcher::Shared;
    InotifyWatch(std::shared_ptr<Shared> shared, std::shared_ptr<Shared::Entry> entry)
        : shared_(std::move(shared)), entry_(std::move(entry)) {}

    ~InotifyWatch() override {
        FolderEventHandler dropped;  // destroyed after the lock is let go
        Shared& s = *shared_;
        std::unique_lock lk(s.mu);
        entry_->alive = false;
        if (entry_->wd >= 0) {
            if (auto it = s.by_wd.find(entry_->wd); it != s.by_wd.end()) {
                std::erase(it->second, entry_);
                if (it->second.empty()) {
                    ::inotify_rm_watch(s.fd, entry_->wd);
                    s.by_wd.erase(it);
                }
            }
            entry_->wd = -1;
        }
        if (std::this_thread::get_id() == s.reader_id && s.reader_running) {
            // Inside a handler: nothing else runs meanwhile. A watch ending
            // itself keeps its handler until the call returns.
            if (s.running != entry_) dropped = std::move(entry_->handler);
            return;
        }
        s.handler_done.wait(lk, [&] { return s.running != entry_; });
        dropped = std::move(entry_->handler);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Shared::Entry> entry_;
};

}  // namespace

InotifyFolderWatcher::InotifyFolderWatcher() : shared_(std::make_shared<Shared>()) {}

InotifyFolderWatcher::~InotifyFolderWatcher() {
    Shared& s = *shared_;
    {
        std::lock_guard lk(s.mu);
        s.stopping = true;
    }
    if (s.wake >= 0) {
        const std::uint64_t one = 1;
        // The reader leaves its poll on this; a failed write would leave it
        // waiting forever, so interruptions are retried.
        while (::write(s.wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    if (s.reader.joinable()) s.reader.join();
}

Result<std::unique_ptr<FolderWatch>> InotifyFolderWatcher::Shared::add(const std::shared_ptr<Shared>& self,
                                                                       const fs::path& path, const fs::path& label,
                                                                       std::uint32_t mask,
                                                                       FolderEventHandler handler) {
    std::lock_guard lk(mu);
    if (!reader_running && reader.joinable()) {
        // The reader gave up on a failed instance; it takes the lock no more.
        if (std::this_thread::get_id() == reader_id) return err(std::string("cannot watch a folder from here now"));
        reader.join();
    }
    if (fd < 0) {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return err("cannot create a folder watch: " + os_text(errno));
    }
    if (wake < 0) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return err("cannot create a folder watch: " + os_text(errno));
    }
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) return err("cannot watch " + label.string() + ": " + os_text(errno));
    if (!reader_running) {
        auto t = spawn_named(kReaderName, [shared = this] { shared->run(); });
        if (!t) {
            if (!by_wd.contains(wd)) ::inotify_rm_watch(fd, wd);
            return err("cannot start the folder watch thread: " + t.error());
        }
        reader = std::move(*t);
        reader_id = reader.get_id();
        reader_running = true;
    }
    auto entry = std::make_shared<Entry>();
    entry->folder = label;
    entry->handler = std::move(handler);
    entry->wd = wd;
    by_wd[wd].push_back(entry);
    return std::unique_ptr<FolderWatch>(std::make_unique<InotifyWatch>(self, std::move(entry)));
}

Result<std::unique_ptr<FolderWatch>> InotifyFolderWatcher::watch(const fs::path& folder, FolderEventHandler handler) {
    return shared_->add(shared_, folder, folder, kMask, std::move(handler));
}

Result<std::unique_ptr<FolderWatch>> InotifyFolderWatcher::watch_through(const fs::path& folder, const fs::path& through,
                                                                         FolderEventHandler handler) {
    return shared_->add(shared_, through.empty() ? folder : through, folder, kMask, std::move(handler));
}

Result<std::unique_ptr<FolderWatch>> InotifyFolderWatcher::watch_first_read(const fs::path& file,
                                                                            FolderEventHandler handler) {
    return shared_->add(shared_, file, file, kFirstReadMask, std::move(handler));
}

FolderWatcher& system_folder_watcher() {
    // Never destroyed: no thread is joined on the way out, and a watch held
    // by another static may end after this one would have.
    static auto* watcher = new InotifyFolderWatcher;
    return *watcher;
}

}  // namespace tallyhand::platform
