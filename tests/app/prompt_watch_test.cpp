// The loop of the permission-request and answer threads when their folder
// watch cannot be had: the rescan takes every file meanwhile, the watch is
// asked for again, and the person is told once should the folder be unreadable
// too. Driven turn by turn on the rig's clock; the waits only move it.
#include <gtest/gtest.h>

#include "tests/app/prompt_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using platform::FolderEvent;
using platform::FolderEventKind;
using test::PromptRig;

// A rig on a real data folder (the watch makes its folder there) whose waits
// never block: an empty channel is the wait running out, a pause moves the clock.
struct LoopRig {
    test::TempDir tmp;
    PromptRig rig{tmp.path() / "data"};
    std::optional<AppAskHost> host;

    LoopRig() {
        rig.s.disk = std::make_shared<disk::RealDisk>();
        rig.s.receive = [](Receiver<FolderChange>& r, std::chrono::milliseconds) { return r.try_recv(); };
        rig.s.sleep = [this](std::chrono::milliseconds d) { rig.mono.advance(static_cast<std::uint64_t>(d.count())); };
        host.emplace(rig.ctx, rig.s);
    }
};

// A file left in a thread's folder, and whether the thread took it.
struct Left {
    fs::path path;
    std::function<bool()> taken;
};

// One thread's folder: how its loop is made, and a file the hook or a page
// would leave there.
struct Folder {
    const char* what;
    const char* name;
    PromptFolderWatch (*make)(std::shared_ptr<SharedCtx>, PromptServices);
    std::function<Left(LoopRig&, const std::string& tag)> leave;
    const char* watch_failed;
    const char* unreadable;
};

const std::vector<Folder>& folders() {
    static const std::vector<Folder> all = {
        {"a permission request", "perms", &perms_folder_watch,
         [](LoopRig& r, const std::string& tag) {
             const fs::path path = r.rig.data / "perms" / ("perm-" + tag + ".json");
             test::write_file(path, R"({"tool_name":"Bash","tool_input":"{\"command\":\"ls\"}","cwd":"/w/api"})");
             return Left{path, [&r, tag] {
                             for (const auto& p : r.rig.perms())
                                 if (p->id == "perm-" + tag) return true;
                             return false;
                         }};
         },
         "perms watcher failed to start", "Claude Code asks for permissions only in the terminal"},
        {"an answer", "answers", &answers_folder_watch,
         [](LoopRig& r, const std::string& tag) {
             auto ask = r.host->ask(AskRequest{.question = "Ship " + tag + "?"});
             const fs::path path = r.rig.data / "answers" / (ask.id + ".json");
             test::write_file(path, R"({"answer":"yes","kind":"text"})");
             return Left{path, [&r, id = ask.id] {
                             for (const auto& a : r.rig.asks())
                                 if (a->id == id) return false;
                             return true;
                         }};
         },
         "answers watcher failed to start", "the answers you give to agents' questions do not reach them"},
    };
    return all;
}

TEST(PromptFolderWatch, ARefusedWatchLeavesTheRescanTakingFilesAndIsAskedForAgain) {
    for (const auto& f : folders()) {
        SCOPED_TRACE(f.what);
        LoopRig r;
        test::LogCapture log;
        r.rig.watcher->fail_with("cannot create a folder watch: Too many open files (os error 24)");
        auto loop = f.make(r.rig.ctx, r.rig.s);
        loop.start();
        EXPECT_FALSE(loop.watching());
        EXPECT_TRUE(log.contains({f.watch_failed, "Too many open files"}));

        // Within the second's rescan.
        const Left first = f.leave(r, "1");
        const auto t0 = r.rig.mono.now_ms();
        while (!first.taken() && r.rig.mono.now_ms() - t0 <= kUnwatchedRescanMs) loop.turn();
        EXPECT_TRUE(first.taken()) << "not taken within " << kUnwatchedRescanMs << " ms";

        // The watch is asked for again, and then reports the files itself.
        while (!loop.watching() && r.rig.mono.now_ms() - t0 <= kWatchRetryMs + kUnwatchedRescanMs) loop.turn();
        ASSERT_TRUE(loop.watching());
        const fs::path folder = r.rig.data / f.name;
        EXPECT_TRUE(r.rig.watcher->watching(folder));
        const Left second = f.leave(r, "2");
        const auto t1 = r.rig.mono.now_ms();
        ASSERT_TRUE(r.rig.watcher->emit(folder, FolderEvent{FolderEventKind::create, {second.path}}));
        EXPECT_TRUE(test::eventually([&] {
            loop.turn();
            return second.taken();
        }));
        EXPECT_EQ(r.rig.mono.now_ms(), t1) << "taken by a timed rescan, not through the watch";
        for (const auto& t : r.rig.shown())
            EXPECT_EQ(t.builder.body.find(f.unreadable), std::string::npos) << "the folder could be read all along";
    }
}

// The folder can be neither watched nor read (a file stands in its place):
// the person hears of it once, with the reason, and the loop keeps trying.
TEST(PromptFolderWatch, AFolderNeitherWatchedNorReadIsToldOnce) {
    for (const auto& f : folders()) {
        SCOPED_TRACE(f.what);
        LoopRig r;
        test::LogCapture log;
        fs::create_directories(r.rig.data);
        test::write_file(r.rig.data / f.name, "not a folder");
        auto loop = f.make(r.rig.ctx, r.rig.s);
        loop.start();
        EXPECT_FALSE(loop.watching());
        for (int i = 0; i < 40; ++i) loop.turn();  // past a retry of the watch
        const auto shown = r.rig.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].builder.body.find(f.unreadable), std::string::npos) << shown[0].builder.body;
        EXPECT_NE(shown[0].builder.body.find("Not a directory"), std::string::npos) << shown[0].builder.body;
        EXPECT_EQ(r.rig.watcher->watches_started(), 0);

        // Once the folder is back, the watch comes back with it.
        fs::remove(r.rig.data / f.name);
        for (int i = 0; i < 40 && !loop.watching(); ++i) loop.turn();
        EXPECT_TRUE(loop.watching());
        EXPECT_TRUE(log.contains({"folder watch started again"}));
    }
}

}  // namespace
}  // namespace tallyhand::app
