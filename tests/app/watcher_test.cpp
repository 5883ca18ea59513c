/*
 * Follows folder events on their way to debounced changes, from the bare timing rules up to the
 * real folder watcher. The debouncer runs on a virtual clock, so its delivery times are checked to
 * the millisecond; the event filter, the debounce thread and the whole watch are tested through
 * channels. Closing one end of a channel is how these parts stop one another, so several tests
 * reset an end on purpose.
 */
#include "app/data/watcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/fake/fake_folder_watch.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::FolderEvent;
using platform::FolderEventKind;

namespace {

// Drives the debouncer as its thread does, on a virtual clock in 1 ms steps:
// raw changes arrive at their times; returns what was delivered, and when.
std::vector<std::pair<std::uint64_t, std::vector<FolderChange>>> simulate(
    const std::vector<std::pair<std::uint64_t, RawChange>>& arrivals, std::uint64_t until_ms) {
    Debouncer d(kWatchQuietPeriod);
    std::vector<std::pair<std::uint64_t, std::vector<FolderChange>>> out;
    // Arrivals must be sorted by time: one earlier than its predecessor would never match t and
    // would hold up all after it. Changes are added before due() is asked, so one arriving right
    // at a deadline goes out with that batch.
    std::size_t next = 0;
    for (std::uint64_t t = 0; t <= until_ms; ++t) {
        while (next < arrivals.size() && arrivals[next].first == t) d.add(arrivals[next++].second, t);
        if (d.due(t)) out.emplace_back(t, d.take());
    }
    return out;
}

RawChange raw(const char* p) { return RawChange{p, false}; }
FolderChange path_change(const char* p) { return FolderChange{FolderChange::Kind::path, p}; }

}  // namespace

TEST(Debouncer, DeliversOnceAfterTheQuietPeriod) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint64_t, RawChange>> arrivals;
        std::uint64_t delivered_at;
        std::vector<FolderChange> items;
    };
    // Delivery comes 250 ms after the last change but at most 300 ms after the first. Changes at 0
    // and 40 go out at 40 + 250 = 290; changes at 0, 50 and 100 would be due at 350 and are held
    // to 300. Repeated paths, and repeated lost events, shrink to one item.
    const std::vector<Case> cases = {
        {"one file written three times", {{0, raw("a")}, {50, raw("a")}, {100, raw("a")}}, 300, {path_change("a")}},
        {"two files 100 ms apart", {{0, raw("a")}, {100, raw("b")}}, 300, {path_change("a"), path_change("b")}},
        {"two files 40 ms apart", {{0, raw("a")}, {40, raw("b")}}, 290, {path_change("a"), path_change("b")}},
        {"a lost event asks for a sweep before the paths",
         {{0, raw("a")}, {10, RawChange{{}, true}}, {20, RawChange{{}, true}}},
         270,
         {FolderChange{FolderChange::Kind::rescan, {}}, path_change("a")}},
    };
    for (const auto& c : cases) {
        auto got = simulate(c.arrivals, 8000);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].first, c.delivered_at) << c.what;
        auto items = got[0].second;
        // Puts a rescan ahead of the paths for the comparison; the sort is stable, so the paths
        // keep their delivered order.
        std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.kind > b.kind; });
        EXPECT_EQ(items, c.items) << c.what;
    }
}

// Writers that never leave the folder quiet for 250 ms: every path is still
// delivered once, at most 300 ms after it arrived.
TEST(Debouncer, ASteadyStreamIsDeliveredWithinTheMaximumWait) {
    // The steps are all below 250 ms, so while files keep coming only the maximum wait can trigger
    // a delivery. At 249 ms, f0 and f249 go out together at 300.
    for (std::uint64_t every : {1u, 7u, 40u, 120u, 200u, 249u}) {
        SCOPED_TRACE("a file every " + std::to_string(every) + " ms for 5 s");
        std::vector<std::pair<std::uint64_t, RawChange>> arrivals;
        std::map<std::string, std::uint64_t> arrived;
        for (std::uint64_t t = 0; t <= 5000; t += every) {
            const std::string name = "f" + std::to_string(t);
            arrivals.emplace_back(t, RawChange{name, false});
            arrived[name] = t;
        }
        std::map<std::string, std::uint64_t> delivered;
        for (const auto& [at, items] : simulate(arrivals, 8000)) {
            for (const auto& item : items) {
                EXPECT_TRUE(delivered.emplace(item.path.string(), at).second) << "twice: " << item.path;
                EXPECT_LE(at - arrived.at(item.path.string()), 300u) << item.path;
            }
        }
        EXPECT_EQ(delivered.size(), arrived.size());
    }
}

TEST(Debouncer, WaitsAnHourWhenIdleAndAtLeastOneMillisecond) {
    Debouncer d(kWatchQuietPeriod);
    EXPECT_EQ(d.wait(0), kWatchIdleWait);
    d.add(raw("a"), 1000);
    EXPECT_EQ(d.wait(1000), 250ms);
    EXPECT_EQ(d.wait(1249), 1ms);
    // At the deadline and after it the wait stays at 1 ms instead of reaching zero or wrapping
    // round. Asking changes nothing: the batch is still there for due() and take().
    EXPECT_EQ(d.wait(1250), 1ms);
    EXPECT_EQ(d.wait(9000), 1ms);  // a deadline long past
    EXPECT_TRUE(d.due(1250));
    EXPECT_EQ(d.take().size(), 1u);
    // Taking the batch also ends the collecting, so the next wait is the idle one and a second
    // take() comes back empty.
    EXPECT_FALSE(d.collecting());
    EXPECT_EQ(d.wait(1250), kWatchIdleWait);
    EXPECT_TRUE(d.take().empty());
}

TEST(ForwardChangedPaths, PassesChangesAndDropsRemovalsAndFolders) {
    struct Case {
        const char* what;
        FolderEvent event;
        std::vector<std::string> sent;  // "<rescan>" for a sweep request
    };
    // An overflow or a broken watch carries no path and may mean missed changes, so it becomes a
    // request to sweep. The true in the "new folder" row marks the path as a folder, which is why
    // this create is dropped.
    const std::vector<Case> cases = {
        {"created file", {FolderEventKind::create, {"/w/a.json"}}, {"/w/a.json"}},
        {"written file", {FolderEventKind::modify, {"/w/a.json"}}, {"/w/a.json"}},
        {"both names of a rename",
         {FolderEventKind::rename, {"/w/old.json", "/w/new.json"}},
         {"/w/old.json", "/w/new.json"}},
        {"other kinds pass", {FolderEventKind::other, {"/w/x"}}, {"/w/x"}},
        {"removal", {FolderEventKind::remove, {"/w/a.json"}}, {}},
        {"access", {FolderEventKind::access, {"/w/a.json"}}, {}},
        {"new folder", {FolderEventKind::create, {"/w/sub"}, true}, {}},
        {"overflow", {FolderEventKind::overflow, {}}, {"<rescan>"}},
        {"broken watch", {FolderEventKind::error, {}, false, "gone"}, {"<rescan>"}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_channel<RawChange>();
        forward_changed_paths(c.event, tx);
        // Closes the channel, so that the loop below ends once the queue is empty instead of
        // waiting for more.
        tx.reset();
        std::vector<std::string> sent;
        while (auto r = rx.recv()) sent.push_back(r->rescan ? "<rescan>" : r->path.string());
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

TEST(WatchFolder, CreatesTheFolderAndDeliversDebouncedPaths) {
    test::TempDir dir;
    platform::fake::FakeFolderWatcher watcher;
    const fs::path folder = dir / "a" / "b" / "perms";
    auto stream = watch_folder(watcher, folder);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // Taken before the first event, so a slow machine can only lengthen the measured time and the
    // lower bound holds. The last wait of 400 ms is longer than the maximum of 300, so a second
    // delivery would show up in it.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(watcher.emit(folder, {FolderEventKind::modify, {folder / "x.json"}}));
    auto got = stream->changes.recv_for(5s);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(got.value->path, folder / "x.json");
    EXPECT_GE(waited, kWatchQuietPeriod);
    // Three writes, one delivery.
    EXPECT_EQ(stream->changes.recv_for(400ms).status, RecvStatus::timeout);
}

TEST(WatchFolder, DroppingTheWatchDeliversWhatWasPendingThenCloses) {
    test::TempDir dir;
    platform::fake::FakeFolderWatcher watcher;
    auto stream = watch_folder(watcher, dir.path());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(watcher.emit(dir.path(), {FolderEventKind::create, {dir / "p.json"}}));
    // Ends the raw side. The debounce thread passes on what it has collected and then closes its
    // output, so the last receive reports closed, not a timeout.
    stream->watch.reset();
    EXPECT_FALSE(watcher.watching(dir.path()));
    auto got = stream->changes.recv_for(5s);
    ASSERT_EQ(got.status, RecvStatus::value);
    EXPECT_EQ(got.value->path, dir / "p.json");
    EXPECT_EQ(stream->changes.recv_for(5s).status, RecvStatus::closed);
}

// Each folder's debounce thread shows the folder in its name as the system
// keeps it (15 bytes), so the threads of the spool and the prompt folders
// tell apart in a process listing.
TEST(WatchFolder, EachDebounceThreadIsNamedForItsFolder) {
    const auto thread_names = [] {
        std::multiset<std::string> names;
        std::error_code ec;
        // Each entry is one thread of this process. With the error code, a folder that can't be
        // opened gives an empty set instead of an exception.
        for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
            std::ifstream in(e.path() / "comm");
            std::string name;
            std::getline(in, name);
            names.insert(name);
        }
        return names;
    };
    test::TempDir dir;
    platform::fake::FakeFolderWatcher watcher;
    const std::pair<const char*, const char*> cases[] = {
        {"spool", "watch-spool"}, {"perms", "watch-perms"}, {"answers", "watch-answers"}};
    // Keeps the streams, and so their watches and threads, alive until the names have been read.
    std::vector<FolderWatchStream> streams;
    for (const auto& [folder, shown] : cases) {
        EXPECT_EQ(debounce_thread_os_name(dir / folder), shown);
        auto stream = watch_folder(watcher, dir / folder);
        ASSERT_TRUE(stream) << stream.error();
        streams.push_back(std::move(*stream));
    }
    for (const auto& [folder, shown] : cases)
        EXPECT_TRUE(test::eventually([&, shown = shown] { return thread_names().count(shown) >= 1; })) << shown;
    // A long folder name is cut to what the system keeps; a trailing slash
    // still names the folder.
    EXPECT_EQ(debounce_thread_os_name(dir / "perm-answers-folder"), "watch-perm-answ");
    // The last component of this path is empty, so the name comes from the one before. In the cut
    // name above, "watch-" takes 6 of the 15 bytes and leaves 9 for "perm-answ".
    EXPECT_EQ(debounce_thread_os_name(dir / "perms" / ""), "watch-perms");
}

TEST(WatchFolder, WatcherFailureIsReturned) {
    test::TempDir dir;
    platform::fake::FakeFolderWatcher watcher;
    watcher.fail_with("cannot watch: No space left on device (os error 28)");
    auto stream = watch_folder(watcher, dir / "answers");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "cannot watch: No space left on device (os error 28)");
}

TEST(WatchFolder, FolderThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    platform::fake::FakeFolderWatcher watcher;
    // The parent is a regular file, so the folder can't be made, and no watch may be started for
    // it.
    auto stream = watch_folder(watcher, dir / "file" / "sub");
    ASSERT_FALSE(stream);
    EXPECT_EQ(watcher.watches_started(), 0);
}

// The real facility: what reaches the caller from ordinary file work.
TEST(WatchFolder, RealInotifyReportsWritesAndRenamesButNotRemovalsOrSubfolders) {
    test::TempDir dir;
    const fs::path folder = dir / "spool";
    auto stream = watch_folder(platform::system_folder_watcher(), folder);
    ASSERT_TRUE(stream) << stream.error();

    // Collects until nothing comes for 900 ms, well beyond the maximum wait of 300, so no batch
    // spills into the next drain. Counting by name shows a path delivered twice.
    auto drain = [&] {
        std::map<std::string, int> seen;
        for (;;) {
            auto got = stream->changes.recv_for(900ms);
            if (got.status != RecvStatus::value) return seen;
            ++seen[got.value->kind == FolderChange::Kind::rescan ? "<rescan>" : got.value->path.filename().string()];
        }
    };

    // A writer's usual hand-over: temporary name, then a rename.
    test::write_file(folder / ".a.tmp", "{}");
    fs::rename(folder / ".a.tmp", folder / "a.json");
    { std::ofstream(folder / "b.json") << "1"; }
    // The temporary name is reported although the file is gone by then, so a consumer must cope
    // with paths that no longer exist.
    EXPECT_EQ(drain(), (std::map<std::string, int>{{".a.tmp", 1}, {"a.json", 1}, {"b.json", 1}}));

    fs::remove(folder / "a.json");
    fs::create_directory(folder / "sub");
    test::write_file(folder / "sub" / "c.json", "{}");
    EXPECT_EQ(drain(), (std::map<std::string, int>{}));

    // Dropping the watch ends the stream.
    stream->watch.reset();
    EXPECT_EQ(stream->changes.recv_for(5s).status, RecvStatus::closed);
}

TEST(DebouncePaths, EndsAtTheFirstFlushAfterTheConsumerLeft) {
    auto [raw_tx, raw_rx] = make_channel<RawChange>();
    auto [out_tx, out_rx] = make_channel<FolderChange>();
    // With the receiver gone, sending fails, but the thread notices only when it flushes; that is
    // why one raw change is sent below.
    out_rx.reset();
    std::thread t([rx = std::move(raw_rx), tx = std::move(out_tx)]() mutable {
        debounce_paths(std::move(rx), std::move(tx), 20ms, SteadyClock::instance());
    });
    // The raw side stays open: only the failed flush can end the thread.
    ASSERT_TRUE(raw_tx.send(raw("a")));
    t.join();
    EXPECT_FALSE(raw_tx.receiver_alive());
}

// The thread itself under a stream that never pauses for the quiet period:
// paths come out while the stream still runs, not after it stops.
TEST(DebouncePaths, DeliversWhileAStreamStillRuns) {
    auto [raw_tx, raw_rx] = make_channel<RawChange>();
    auto [out_tx, out_rx] = make_channel<FolderChange>();
    std::thread t([rx = std::move(raw_rx), tx = std::move(out_tx)]() mutable {
        debounce_paths(std::move(rx), std::move(tx), kWatchQuietPeriod, SteadyClock::instance());
    });
    std::size_t during = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    // A new name comes about every 20 ms, so 250 ms of quiet is not expected and the maximum wait
    // has to do the flushing.
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        ASSERT_TRUE(raw_tx.send(RawChange{"f" + std::to_string(i), false}));
        std::this_thread::sleep_for(20ms);
        while (out_rx.recv_for(0ms).status == RecvStatus::value) ++during;
    }
    // Closing the input lets the thread finish, which the join needs. What it flushes now isn't
    // counted, so the count covers only the running stream.
    raw_tx.reset();
    t.join();
    EXPECT_GT(during, 0u);
}
