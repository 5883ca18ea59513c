// The folder watcher of this machine with as many folders as a busy person's
// sessions give it: one inotify instance and one reader thread for all of
// them, whatever happens to the watches.
#include "platform/linux/folder_watch_linux.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::size_t kFolders = 300;

// The inotify instances this process holds.
int inotify_instances() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

// The threads of this process whose name starts as the reader's does (the
// system keeps 15 characters of a name).
int reader_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        n += name.rfind("tallyhand-folde", 0) == 0;
    }
    return n;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// What each watch's handler was told, by folder number.
struct Seen {
    std::mutex mu;
    std::vector<std::vector<FolderEvent>> events = std::vector<std::vector<FolderEvent>>(kFolders);
    // Runs inside a handler before it records (to hold the reader up).
    std::function<void(std::size_t, const FolderEvent&)> before;

    FolderEventHandler handler(std::size_t i) {
        return [this, i](const FolderEvent& e) {
            if (before) before(i, e);
            std::lock_guard lk(mu);
            events[i].push_back(e);
        };
    }
    std::size_t count(std::size_t i, FolderEventKind kind, const std::string& name = {}) {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (const auto& e : events[i])
            n += e.kind == kind && (name.empty() || (!e.paths.empty() && e.paths[0].filename() == name));
        return n;
    }
    std::size_t total(std::size_t i) {
        std::lock_guard lk(mu);
        return events[i].size();
    }
};

struct Rig {
    TempDir dir;
    Seen seen;
    std::vector<fs::path> folders;
    std::vector<std::unique_ptr<FolderWatch>> watches;
    const int instances_before = inotify_instances();
    // Declared last: destroyed first, before the handlers' record goes.
    std::unique_ptr<InotifyFolderWatcher> watcher = std::make_unique<InotifyFolderWatcher>();

    Rig() {
        for (std::size_t i = 0; i < kFolders; ++i) {
            folders.push_back(dir / ("project-" + std::to_string(i)));
            fs::create_directory(folders.back());
        }
    }
    ~Rig() { watches.clear(); }
    ::testing::AssertionResult watch_all() {
        for (std::size_t i = 0; i < kFolders; ++i) {
            auto w = watcher->watch(folders[i], seen.handler(i));
            if (!w) return ::testing::AssertionFailure() << "folder " << i << ": " << w.error();
            watches.push_back(std::move(*w));
        }
        return ::testing::AssertionSuccess();
    }
    void refused() {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        none.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        auto w = watcher->watch(folders[0], seen.handler(0));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_FALSE(w);
        EXPECT_NE(w.error().find("Too many open files"), std::string::npos) << w.error();
    }
    bool written(std::size_t i, const std::string& name) {
        touch(folders[i] / name);
        return test::eventually([&] { return seen.count(i, FolderEventKind::modify, name) == 1; });
    }
};

TEST(InotifyFolderWatcher, ThreeHundredFoldersShareOneInstanceAndOneThread) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> run;
    };
    const std::vector<Case> cases = {
        {"add: each folder's change reaches its own handler, with its path",
         [](Rig& r) {
             for (std::size_t i : {0u, 150u, 299u}) EXPECT_TRUE(r.written(i, "s.jsonl")) << i;
             EXPECT_EQ(r.seen.total(1), 0u);
             EXPECT_EQ(r.seen.events[299][0].paths, std::vector<fs::path>{r.folders[299] / "s.jsonl"});
         }},
        {"remove: an ended watch hears nothing more, the others go on",
         [](Rig& r) {
             for (std::size_t i = 0; i < kFolders / 2; ++i) r.watches[i].reset();
             touch(r.folders[10] / "late.jsonl");
             // One queue, read in order: once the later change is told, the earlier one would have been.
             EXPECT_TRUE(r.written(200, "s.jsonl"));
             EXPECT_EQ(r.seen.total(10), 0u);
         }},
        {"a folder removed under its watch: told once, then watched afresh",
         [](Rig& r) {
             fs::remove(r.folders[42]);
             EXPECT_TRUE(test::eventually([&] { return r.seen.count(42, FolderEventKind::error) == 1; }));
             EXPECT_TRUE(r.written(43, "s.jsonl"));
             EXPECT_EQ(r.seen.count(42, FolderEventKind::error), 1u);
             fs::create_directory(r.folders[42]);
             r.watches[42].reset();
             auto again = r.watcher->watch(r.folders[42], r.seen.handler(42));
             ASSERT_TRUE(again) << again.error();
             r.watches[42] = std::move(*again);
             EXPECT_TRUE(r.written(42, "s.jsonl"));
         }},
        {"a lost-events report reaches every watch",
         [](Rig& r) {
             std::mutex mu;
             std::condition_variable cv;
             bool held = false, released = false;
             // The reader is held in a handler while one folder makes more
             // events than the queue keeps.
             r.seen.before = [&](std::size_t, const FolderEvent& e) {
                 if (e.paths.empty() || e.paths[0].filename() != "hold") return;
                 std::unique_lock lk(mu);
                 held = true;
                 cv.notify_all();
                 cv.wait(lk, [&] { return released; });
             };
             touch(r.folders[0] / "hold");
             {
                 std::unique_lock lk(mu);
                 ASSERT_TRUE(cv.wait_for(lk, test::kPatience, [&] { return held; }));
             }
             long queued = 16384;
             std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
             const fs::path a = r.folders[1] / "a", b = r.folders[1] / "b";
             touch(a);
             for (long i = 0; i <= queued / 2; ++i) {
                 fs::rename(a, b);
                 fs::rename(b, a);
             }
             {
                 std::lock_guard lk(mu);
                 released = true;
             }
             cv.notify_all();
             EXPECT_TRUE(test::eventually([&] {
                 for (std::size_t i = 0; i < kFolders; ++i)
                     if (r.seen.count(i, FolderEventKind::overflow) == 0) return false;
                 return true;
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        // First the person's instances are all taken (here: no descriptor may
        // be opened at all): refused with the system's reason, and the next
        // watch, once there is room, makes the instance.
        ASSERT_NO_FATAL_FAILURE(r.refused());
        ASSERT_TRUE(r.watch_all());
        c.run(r);
        EXPECT_EQ(inotify_instances(), r.instances_before + 1);
        EXPECT_EQ(reader_threads(), 1);
    }
    EXPECT_EQ(reader_threads(), 0);
}

// Watches ended from inside a handler (its own or another's) end at once;
// the folder may be watched again.
TEST(InotifyFolderWatcher, WatchesEndedFromInsideAHandlerEndWithoutWaiting) {
    TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    InotifyFolderWatcher watcher;
    std::mutex mu;
    std::unique_ptr<FolderWatch> a, b;
    int a_calls = 0;
    std::vector<std::string> b_names;
    auto on_b = [&](const FolderEvent& e) {
        std::lock_guard lk(mu);
        if (!e.paths.empty()) b_names.push_back(e.paths[0].filename().string());
    };
    auto wa = watcher.watch(dir / "a", [&](const FolderEvent&) {
        std::lock_guard lk(mu);
        ++a_calls;
        a.reset();  // itself
        b.reset();  // another
    });
    ASSERT_TRUE(wa) << wa.error();
    auto wb = watcher.watch(dir / "b", on_b);
    ASSERT_TRUE(wb) << wb.error();
    {
        std::lock_guard lk(mu);
        a = std::move(*wa);
        b = std::move(*wb);
    }
    touch(dir / "a" / "x");  // a creation and a close: the second is not told
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lk(mu);
        return !a && !b;
    }));
    touch(dir / "b" / "y");
    auto again = watcher.watch(dir / "b", on_b);
    ASSERT_TRUE(again) << again.error();
    touch(dir / "b" / "z");
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lk(mu);
        return b_names.size() == 2;
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(a_calls, 1);
    EXPECT_EQ(b_names, (std::vector<std::string>{"z", "z"}));
}

}  // namespace
}  // namespace tallyhand::platform
