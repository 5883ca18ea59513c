// The running sessions' transcripts through the facts their folder watches
// keep: the maintenance tick, the token tally and the desktop watch ask
// nothing of an unchanged transcript, read a grown one on their next pass when
// its watch tells of it, fall back to asking the disk where no watch vouches
// (none to be had, one that broke, the slow re-check), find a new session's
// transcript and its subagents' files, and forget what left.
#include <gtest/gtest.h>

#include <fstream>

#include "app/engine/desktop_watch.hpp"
#include "app/engine/engine_toasts.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/token_tally.hpp"
#include "app/history/transcript_facts.hpp"
#include "core/usage.hpp"
#include "platform/fake/fake_folder_watch.hpp"
#include "tests/app/tick_rig.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using platform::FolderEvent;
using platform::FolderEventKind;

std::string usage_line(const std::string& id, long long out) {
    return R"({"type":"assistant","timestamp":"2027-01-15T08:00:00.000Z","message":{"id":")" + id +
           R"(","model":"claude-x","usage":{"input_tokens":1,"output_tokens":)" + std::to_string(out) + "}}}\n";
}

const fs::path kProject = "/claude/projects/p";

struct FactsRig {
    test::TickRig rig;
    std::shared_ptr<platform::fake::FakeFolderWatcher> watcher = std::make_shared<platform::fake::FakeFolderWatcher>();
    ManualClock steady{5'000'000};
    MaintenanceTick tick{rig.ctx, rig.services()};
    TokenTally tally{rig.ctx, TokenTallyServices{[this] { return rig.settings; }, [] {}, {}}};
    DesktopWatch desktop{rig.ctx, DesktopWatchServices{fs::path("/claude"), {}, {}}};

    FactsRig() { rig.ctx->transcript_facts = std::make_shared<TranscriptFacts>(rig.disk, watcher, steady); }

    fs::path session(const std::string& id, std::string first_line, const fs::path& project = kProject) {
        const fs::path path = project / (id + ".jsonl");
        rig.add_row(id);
        rig.edit(id, [&](auto& r) { r.transcript_path = path.string(); });
        rig.disk->add_file(path, std::move(first_line), rig.clock.now_ms());
        return path;
    }
    // One round of every pass that looks at transcripts.
    void round() {
        tick.run();
        tally.pass();
        desktop.pass();
    }
    std::uint64_t tokens(const std::string& id) { return rig.ctx->tallies->token_totals().at(id); }
    std::uint64_t usage_total(const std::string& id) {
        return rig.ctx->tallies->visit_usage([&](const UsageTable& u) {
            const auto& s = *u.at(id);
            std::uint64_t total = s.main.total_tokens;
            for (const auto& [p, side] : s.sidechains) total += side.total_tokens;
            return total;
        });
    }
    void grow(const fs::path& path, const std::string& line) {
        rig.clock.advance(1'000);
        rig.disk->append(path, line, rig.clock.now_ms());
    }
    bool tell(const fs::path& folder, FolderEventKind kind, std::vector<fs::path> paths = {}, bool is_folder = false) {
        FolderEvent e;
        e.kind = kind;
        e.paths = std::move(paths);
        e.folder = is_folder;
        return watcher->emit(folder, e);
    }
};

TEST(TranscriptFacts, AnUnchangedTranscriptIsNeitherLookedAtNorOpened) {
    FactsRig f;
    const auto a = f.session("a", usage_line("m1", 10));
    const auto b = f.session("b", usage_line("m2", 20));
    f.round();
    f.round();  // the watches start with the first looks
    ASSERT_TRUE(f.watcher->watching(kProject));
    EXPECT_EQ(f.tokens("a"), 11u);
    EXPECT_EQ(f.usage_total("b"), 21u);

    const auto asks = f.rig.disk->asks_of(a) + f.rig.disk->asks_of(b);
    const auto subagent_asks = f.rig.disk->asks_of(kProject / "a") + f.rig.disk->asks_of(kProject / "b");
    const auto opens = f.rig.disk->open_count();
    for (int i = 0; i < 5; ++i) {
        f.steady.advance(10'000);
        f.round();
    }
    EXPECT_EQ(f.rig.disk->asks_of(a) + f.rig.disk->asks_of(b), asks) << "looked at again";
    EXPECT_EQ(f.rig.disk->asks_of(kProject / "a") + f.rig.disk->asks_of(kProject / "b"), subagent_asks)
        << "subagent folders listed again";
    EXPECT_EQ(f.rig.disk->open_count(), opens) << "opened again";
}

// A busy person's sessions, each in a project folder of its own: every
// folder is watched, so no unchanged transcript is looked at again.
TEST(TranscriptFacts, EveryRunningSessionsFolderIsWatchedHoweverMany) {
    FactsRig f;
    std::set<fs::path> folders;
    std::vector<fs::path> paths;
    for (int i = 0; i < 300; ++i) {
        const fs::path project = "/claude/projects/p" + std::to_string(i);
        folders.insert(project);
        paths.push_back(f.session("s" + std::to_string(i), usage_line("m" + std::to_string(i), i), project));
    }
    f.round();
    f.round();
    EXPECT_EQ(f.rig.ctx->transcript_facts->watched(), folders);
    auto asks = [&] {
        std::uint64_t n = 0;
        for (const auto& p : paths) n += f.rig.disk->asks_of(p);
        return n;
    };
    const auto before = asks();
    for (int i = 0; i < 3; ++i) {
        f.steady.advance(10'000);
        f.round();
    }
    EXPECT_EQ(asks(), before) << "looked at again";
}

// What the watch says decides when a grown transcript is read; where no watch
// vouches, the disk is asked on each pass as before.
TEST(TranscriptFacts, AGrownTranscriptIsReadOnTheNextPass) {
    struct Case {
        const char* what;
        bool refuse_watches;
        std::function<void(FactsRig&, const fs::path&)> after_growth;
    };
    const Case cases[] = {
        {"the watch reports the write", false,
         [](FactsRig& f, const fs::path& p) { EXPECT_TRUE(f.tell(kProject, FolderEventKind::modify, {p})); }},
        {"the watch lost events", false,
         [](FactsRig& f, const fs::path&) { EXPECT_TRUE(f.tell(kProject, FolderEventKind::overflow)); }},
        {"the watch broke", false,
         [](FactsRig& f, const fs::path&) { EXPECT_TRUE(f.tell(kProject, FolderEventKind::error)); }},
        {"no watch could be had", true, [](FactsRig&, const fs::path&) {}},
        {"no report within the re-check time", false,
         [](FactsRig& f, const fs::path&) { f.steady.advance(kTranscriptRecheckMs); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FactsRig f;
        if (c.refuse_watches) {
            f.rig.ctx->transcript_facts = std::make_shared<TranscriptFacts>(f.rig.disk, nullptr, f.steady);
        }
        const auto a = f.session("a", usage_line("m1", 10));
        f.round();
        f.round();
        ASSERT_EQ(f.tokens("a"), 11u);
        const auto opens = f.rig.disk->open_count();
        f.grow(a, usage_line("m2", 30));
        c.after_growth(f, a);
        f.round();
        EXPECT_EQ(f.tokens("a"), 42u);
        EXPECT_EQ(f.usage_total("a"), 42u);
        EXPECT_GT(f.rig.disk->open_count(), opens);
        const auto row = f.rig.row("a");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->transcript_mtime_ms, f.rig.clock.now_ms());
    }
}

// Without a report a live watch vouches for what was read: the write of a
// program that keeps its file open waits for the slow re-check.
TEST(TranscriptFacts, ALiveWatchVouchesUntilTheRecheck) {
    FactsRig f;
    const auto a = f.session("a", usage_line("m1", 10));
    f.round();
    f.round();
    f.grow(a, usage_line("m2", 30));
    f.steady.advance(kTranscriptRecheckMs - 1);
    f.round();
    EXPECT_EQ(f.tokens("a"), 11u);
    f.steady.advance(1);
    f.round();
    EXPECT_EQ(f.tokens("a"), 42u);
}

// A transcript replaced by a larger file where no watch saw it (a sync client
// writing from another machine, a restore) is read again at the slow re-check
// by the token tally and the usage table alike, whether the new file took its
// name or the old one was written over in place; its later appends count once.
TEST(TranscriptFacts, ATranscriptReplacedByALargerFileIsReadAgainAtTheRecheck) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "written over in place" : "renamed over it");
        FactsRig f;
        const auto a = f.session("a", usage_line("m1", 10) + usage_line("m2", 20));
        f.round();
        f.round();
        ASSERT_EQ(f.tokens("a"), 32u);
        ASSERT_EQ(f.usage_total("a"), 32u);

        // Other messages, and more of them.
        const std::string restored = usage_line("r1", 100) + usage_line("r2", 200) + usage_line("r3", 300);
        f.rig.clock.advance(1'000);
        if (in_place) {
            f.rig.disk->rewrite(a, restored, f.rig.clock.now_ms());
        } else {
            const auto fresh = kProject / ".a.jsonl.sync";
            f.rig.disk->add_file(fresh, restored, f.rig.clock.now_ms());
            ASSERT_TRUE(f.rig.disk->rename(fresh, a));
        }
        f.steady.advance(kTranscriptRecheckMs);
        f.round();
        EXPECT_EQ(f.tokens("a"), 603u);
        EXPECT_EQ(f.usage_total("a"), 603u);

        f.grow(a, usage_line("m4", 40));
        f.steady.advance(kTranscriptRecheckMs);
        f.round();
        EXPECT_EQ(f.tokens("a"), 644u);
        EXPECT_EQ(f.usage_total("a"), 644u);
    }
}

TEST(TranscriptFacts, SubagentFilesAreFoundAndFollowed) {
    FactsRig f;
    const auto a = f.session("a", usage_line("m1", 10));
    f.round();
    f.round();
    // Claude Code makes the session's folder, its subagents folder and a file in it.
    const fs::path own = kProject / "a";
    const fs::path agents = own / "subagents";
    const fs::path agent = agents / "agent-1.jsonl";
    f.rig.disk->add_file(agent, usage_line("s1", 100), f.rig.clock.now_ms());
    EXPECT_TRUE(f.tell(kProject, FolderEventKind::create, {own}, true));
    f.round();
    EXPECT_EQ(f.usage_total("a"), 11u + 101u);
    ASSERT_TRUE(f.watcher->watching(agents));

    f.grow(agent, usage_line("s2", 200));
    EXPECT_TRUE(f.tell(agents, FolderEventKind::modify, {agent}));
    f.round();
    EXPECT_EQ(f.usage_total("a"), 11u + 101u + 201u);

    const auto asks = f.rig.disk->asks_of(agents) + f.rig.disk->asks_of(agent);
    f.round();
    EXPECT_EQ(f.rig.disk->asks_of(agents) + f.rig.disk->asks_of(agent), asks);
}

TEST(TranscriptFacts, ANewSessionIsReadAndOneThatLeftIsForgotten) {
    FactsRig f;
    f.session("a", usage_line("m1", 10));
    f.round();
    f.round();
    // A session in a project folder nothing watched yet.
    const fs::path other = "/claude/projects/q/b.jsonl";
    f.rig.add_row("b");
    f.rig.edit("b", [&](auto& r) { r.transcript_path = other.string(); });
    f.rig.disk->add_file(other, usage_line("m2", 5), f.rig.clock.now_ms());
    f.round();
    EXPECT_EQ(f.tokens("b"), 6u);
    f.round();
    EXPECT_TRUE(f.watcher->watching(other.parent_path()));

    // Its transcript is deleted: the folder's report drops what was known.
    (void)f.rig.disk->remove(other);
    EXPECT_TRUE(f.tell(other.parent_path(), FolderEventKind::remove, {other}));
    EXPECT_FALSE(f.rig.ctx->transcript_facts->stat(other));

    // It leaves the table: its folder's watch ends.
    f.rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("b"); });
    f.round();
    EXPECT_FALSE(f.watcher->watching(other.parent_path()));
    EXPECT_TRUE(f.watcher->watching(kProject));
    EXPECT_FALSE(f.rig.ctx->tallies->token_totals().count("b"));
}

// This machine's watch: an appending writer's close is told, and what was
// kept of the file goes with it.
TEST(TranscriptFacts, ThisMachinesWatchTellsOfAnAppend) {
    test::TempDir dir;
    const fs::path path = dir / "s.jsonl";
    { std::ofstream(path) << usage_line("m1", 1); }
    TranscriptFacts facts(std::make_shared<disk::RealDisk>(),
                          std::shared_ptr<platform::FolderWatcher>(&platform::system_folder_watcher(), [](auto*) {}));
    facts.keep_watching({path});
    const auto before = facts.stat(path);
    ASSERT_TRUE(before);
    ASSERT_EQ(facts.watched(), std::set<fs::path>{dir.path()});
    { std::ofstream(path, std::ios::app) << usage_line("m2", 2); }
    EXPECT_TRUE(test::eventually([&] {
        auto now = facts.stat(path);
        return now && now->size > before->size;
    }));
}

// The session usage reads the subagents' folders through the disk it is
// given, and opens a transcript only when its size or time moved.
TEST(SessionUsage, OpensOnlyWhatChangedAndListsThroughTheDisk) {
    test::MemoryDisk disk;
    const fs::path main = "/c/p/s.jsonl";
    const fs::path agent = "/c/p/s/subagents/agent-1.jsonl";
    disk.add_file(main, usage_line("m1", 10), 1'000);
    disk.add_file(agent, usage_line("a1", 20), 1'000);
    core::SessionUsage state;
    core::session_usage(disk, state, main);
    EXPECT_EQ(state.main.total_tokens, 11u);
    ASSERT_EQ(state.sidechains.size(), 1u);
    EXPECT_EQ(state.sidechains.begin()->second.total_tokens, 21u);

    const auto opens = disk.open_count();
    core::session_usage(disk, state, main);
    EXPECT_EQ(disk.open_count(), opens);

    disk.append(agent, usage_line("a2", 30), 2'000);
    core::session_usage(disk, state, main);
    EXPECT_EQ(disk.open_count(), opens + 1);
    EXPECT_EQ(state.sidechains.begin()->second.total_tokens, 52u);
}

}  // namespace
}  // namespace tallyhand::app

namespace tallyhand::app {
namespace {

// The quiet mark the passes skip their looks by follows the kept answers: it
// holds until the oldest is due again, moves on when that one is looked at
// anew, and is gone while a watch is broken.
TEST(TranscriptFacts, TheQuietMarkFollowsTheOldestKeptAnswer) {
    FactsRig f;
    const auto a = f.session("a", usage_line("m1", 10));
    f.round();
    f.round();
    const auto first = f.rig.ctx->transcript_facts->quiet_mark();
    ASSERT_TRUE(first);
    EXPECT_GT(first->holds_until_ms, first->now_ms);
    EXPECT_LE(first->holds_until_ms, first->now_ms + kTranscriptRecheckMs);

    f.steady.advance(first->holds_until_ms - first->now_ms);
    f.round();  // every answer due is looked at again
    const auto later = f.rig.ctx->transcript_facts->quiet_mark();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->changes, first->changes);
    EXPECT_GT(later->holds_until_ms, later->now_ms) << "the mark still names the answers looked at again";

    EXPECT_TRUE(f.tell(kProject, FolderEventKind::modify, {a}));
    const auto told = f.rig.ctx->transcript_facts->quiet_mark();
    ASSERT_TRUE(told);
    EXPECT_GT(told->changes, later->changes);

    EXPECT_TRUE(f.tell(kProject, FolderEventKind::error));
    EXPECT_FALSE(f.rig.ctx->transcript_facts->quiet_mark()) << "a broken watch vouches for nothing";
}

// Every watch refused for a while (the person's inotify instances all taken),
// then room: the transcripts' folders are watched again, and so is the
// session's own folder beside its transcript, which the passes look at only
// through its parent once that is watched; a missing one needs no watch of
// its own. The quiet mark comes back either way.
TEST(TranscriptFacts, WatchesRefusedForAWhileAreAskedForAgain) {
    struct Case {
        const char* what;
        bool own_folder;  // the session has a folder of its own, with a subagent's transcript
    };
    for (const Case& c : {Case{"no folder of its own", false}, Case{"a folder of its own", true}}) {
        SCOPED_TRACE(c.what);
        FactsRig f;
        f.watcher->refuse("cannot create a folder watch: Too many open files (os error 24)");
        f.session("a", usage_line("m1", 10));
        const fs::path own = kProject / "a";
        if (c.own_folder) f.rig.disk->add_file(own / "subagents" / "agent-1.jsonl", usage_line("s1", 5), 1);
        f.round();
        f.round();
        EXPECT_TRUE(f.rig.ctx->transcript_facts->watched().empty());
        EXPECT_FALSE(f.rig.ctx->transcript_facts->quiet_mark());

        f.watcher->refuse(std::nullopt);
        f.steady.advance(kTranscriptRecheckMs);
        for (int i = 0; i < 3; ++i) {
            f.round();
            f.steady.advance(10'000);
        }
        EXPECT_TRUE(f.rig.ctx->transcript_facts->watched().contains(kProject));
        EXPECT_EQ(f.rig.ctx->transcript_facts->watched().contains(own), c.own_folder);
        EXPECT_TRUE(f.rig.ctx->transcript_facts->quiet_mark()) << "the quiet mark stayed off";
    }
}

// A pass skips its read only while nothing was reported since its last whole
// read and what that read kept still holds; any other mark reads again.
TEST(QuietSince, SkipsOnlyWhileTheLastWholeReadStillHolds) {
    using Mark = TranscriptFacts::QuietMark;
    QuietSince quiet;
    quiet.note(Mark{7, 1'000, 5'000}, Mark{7, 1'200, 6'000});
    const struct {
        const char* what;
        std::optional<Mark> now;
        bool skips;
    } cases[] = {
        {"nothing moved, before the kept answers are due", Mark{7, 5'999, 6'000}, true},
        {"the watches reported a change", Mark{8, 2'000, 6'000}, false},
        {"the kept answers are due again", Mark{7, 6'000, 9'000}, false},
        {"no mark (a broken watch)", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(quiet.holds(c.now), c.skips) << c.what;

    QuietSince unread;  // no whole read yet
    EXPECT_FALSE(unread.holds(Mark{0, 0, 1'000}));
    QuietSince broken;  // the read ended without a mark
    broken.note(Mark{7, 1'000, 5'000}, std::nullopt);
    EXPECT_FALSE(broken.holds(Mark{7, 1'100, 5'000}));
    quiet.forget();  // the figures were turned off
    EXPECT_FALSE(quiet.holds(Mark{7, 1'300, 6'000}));
}

}  // namespace
}  // namespace tallyhand::app
