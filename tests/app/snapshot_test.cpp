// The open-sessions snapshot: what a pass writes and keeps for two minutes,
// the rotation to the previous copy, the reader's accepted forms, and the
// quit that stops the writing.
#include <gtest/gtest.h>

#include <functional>

#include "app/engine/snapshot.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::TickRig;

const fs::path kLive = fs::path("/data") / kLiveSnapshotFile;
const fs::path kPrev = fs::path("/data") / kPrevSnapshotFile;

std::optional<Snapshot> read(TickRig& rig, const fs::path& p) { return deserialize_snapshot(*rig.disk, p); }

std::vector<std::string> ids(const Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.sessions) out.push_back(r.id);
    return out;
}

TEST(SnapshotFile, ReaderAcceptsItsFormsAndRefusesTheRest) {
    const std::string row = R"({"id":"a","project":"p","title":"T","closedAtMs":5})";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"savedAtMs":7,"sessions":[)" + row + "]}", true},
        {"\xEF\xBB\xBF"
         R"({"sessions":[)" +
             row + R"(],"other":1,"savedAtMs":7})",
         true},
        {R"([7,[)" + row + "]]", true},
        {R"({"savedAtMs":7,"savedAtMs":8,"sessions":[]})", false},
        {R"({"savedAtMs":7})", false},
        {R"({"savedAtMs":-7,"sessions":[]})", false},
        {R"({"savedAtMs":7,"sessions":[{"id":"a"}]})", false},
        {R"({"savedAtMs":7,"sessions":[]} x)", false},
        {R"([7])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parse_snapshot(c.text);
        ASSERT_EQ(s.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(s->saved_at_ms, 7u);
            EXPECT_EQ(ids(*s), std::vector<std::string>{"a"});
        }
    }
    EXPECT_EQ(serialize_snapshot({9, {}}), "{\n  \"savedAtMs\": 9,\n  \"sessions\": []\n}");
}

TEST(SnapshotPass, WritesOpenSessionsSortedWithGroupsAndKeepsThemTwoMinutes) {
    TickRig rig;
    rig.add_row("a10", 1, "Ten");
    rig.add_row("a1", 2, "One");
    rig.add_row("b", 3, "(no title)");
    rig.ctx->groupings->set_window_groups({{"a1", "w2a-5"}, {"a10", "w2a-5"}});
    rig.ctx->tallies->edit_cache_memory([](SessionFigures& memory) { memory.insert({"a1", 123}); });
    SnapshotServices s;
    s.wall = &rig.clock;
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    auto first = read(rig, kLive);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->saved_at_ms, TickRig::kNow);
    EXPECT_EQ(ids(*first), (std::vector<std::string>{"a1", "a10"}));
    EXPECT_EQ(first->sessions[0].group, std::optional<std::string>("w2a-5"));
    EXPECT_EQ(first->sessions[0].cache_expires_ms, std::optional<std::uint64_t>(123));
    EXPECT_FALSE(first->sessions[1].cache_expires_ms);
    EXPECT_FALSE(read(rig, kPrev));

    // a10 ends; it stays for 120,000 ms with the time it was last seen.
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("a10"); });
    rig.clock.advance(120'000);
    snap.pass();
    auto second = read(rig, kLive);
    EXPECT_EQ(ids(*second), (std::vector<std::string>{"a1", "a10"}));
    EXPECT_EQ(second->sessions[1].closed_at_ms, TickRig::kNow);
    EXPECT_EQ(second->sessions[0].closed_at_ms, TickRig::kNow + 120'000);
    EXPECT_EQ(*read(rig, kPrev), *first);

    rig.clock.advance(1);
    snap.pass();
    EXPECT_EQ(ids(*read(rig, kLive)), std::vector<std::string>{"a1"});
}

TEST(SnapshotPass, WritesOnlyWhatChangedOrGrewOld) {
    TickRig rig;
    rig.add_row("a", 1, "One");
    rig.add_row("b", 2, "Two");
    SnapshotServices s;
    s.wall = &rig.clock;
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    const auto first = read(rig, kLive);
    ASSERT_TRUE(first);
    const std::uint64_t writes = rig.disk->write_count();

    // The same two sessions, open a pass later: neither file is written or read.
    rig.clock.advance(kSnapshotPeriodMs);
    const std::uint64_t opens = rig.disk->open_count();
    snap.pass();
    EXPECT_EQ(rig.disk->write_count(), writes);
    EXPECT_EQ(rig.disk->open_count(), opens);
    EXPECT_EQ(*read(rig, kLive), *first);

    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint64_t after_ms;
    };
    const Step steps[] = {
        {"a session ends", [&] { rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("b"); }); },
         kSnapshotPeriodMs},
        {"a session opens", [&] { rig.add_row("c", 3, "Three"); }, kSnapshotPeriodMs},
        {"a title changes", [&] { rig.edit("a", [](core::TrackedSession& row) { row.title = "Renamed"; }); },
         kSnapshotPeriodMs},
        {"nothing, but the file's times are ten minutes old", [] {}, kSnapshotRefreshMs},
    };
    for (const auto& step : steps) {
        const auto before = read(rig, kLive);
        step.change();
        rig.clock.advance(step.after_ms);
        snap.pass();
        const auto now = read(rig, kLive);
        ASSERT_TRUE(now) << step.name;
        EXPECT_EQ(now->saved_at_ms, rig.clock.now_ms()) << step.name;
        EXPECT_EQ(*read(rig, kPrev), *before) << step.name;
    }
}

TEST(SnapshotPass, AnUnreadableCurrentFileIsNotRotatedAndQuitStopsWriting) {
    TickRig rig;
    rig.disk->add_file(kPrev, "previous good");
    rig.disk->add_file(kLive, "{broken");
    bool quit = false;
    SnapshotServices s;
    s.wall = &rig.clock;
    s.quit_requested = [&] { return quit; };
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    EXPECT_EQ(*rig.disk->read(kPrev, 100), "previous good");
    EXPECT_EQ(read(rig, kLive)->sessions.size(), 0u);  // written even when empty

    // Broken again after this program wrote it: still not kept as the previous.
    rig.disk->add_file(kLive, "{broken");
    rig.add_row("a", 1, "One");
    rig.clock.advance(kSnapshotPeriodMs);
    snap.pass();
    EXPECT_EQ(*rig.disk->read(kPrev, 100), "previous good");
    EXPECT_EQ(read(rig, kLive)->sessions.size(), 1u);

    quit = true;
    remove_live_snapshots(*rig.disk, "/data");
    snap.pass();
    EXPECT_FALSE(rig.disk->exists(kLive));
    EXPECT_FALSE(rig.disk->exists(kPrev));
}

TEST(SnapshotPass, PrunesTheClosedListAndPublishes) {
    TickRig rig;
    int pushes = 0;
    rig.ctx->store.with([](core::SessionStore& store) {
        store.closed_max_count = 1;
        for (const char* id : {"x", "y"}) {
            core::ClosedSession c;
            c.id = id;
            c.title = id;
            c.closed_at_ms = TickRig::kNow - 1'000;
            store.closed.push_back(c);
        }
    });
    SnapshotServices s;
    s.wall = &rig.clock;
    s.push_ui_state = [&] { ++pushes; };
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    EXPECT_EQ(pushes, 1);
    EXPECT_TRUE(rig.disk->exists("/data/closed-sessions.json"));
    snap.pass();
    EXPECT_EQ(pushes, 1);
}

// The system's quit writes the sessions open at that moment at once (the last
// periodic pass may be half a minute old and name none of them) and keeps
// that file: the passes after it write nothing.
TEST(SnapshotPass, TheSystemsQuitWritesTheSessionsOpenNowAndKeepsThem) {
    TickRig rig;
    SnapshotServices s;
    s.wall = &rig.clock;
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    EXPECT_EQ(read(rig, kLive)->sessions.size(), 0u);

    rig.clock.advance(1'000);
    rig.add_row("a", 1, "First");
    rig.add_row("b", 2, "Second");
    test::LogCapture log;
    snap.keep_for_next_start();
    auto kept = read(rig, kLive);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->saved_at_ms, TickRig::kNow + 1'000);
    EXPECT_EQ(ids(*kept), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.contains({"INFO", "open-sessions snapshot written for the next start", "sessions=2"}));

    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.clear(); });
    rig.clock.advance(200'000);
    snap.pass();
    snap.keep_for_next_start();
    EXPECT_EQ(*read(rig, kLive), *kept);
}

// At the system's quit only the sessions whose Claude Code runs at that
// moment are written: one ended on purpose shortly before (/exit) and one
// whose process is gone though the tick has not seen it yet are no sessions
// to reopen after the start. The file names each session's process.
TEST(SnapshotPass, TheSystemsQuitKeepsOnlySessionsWhoseProcessRuns) {
    TickRig rig;
    rig.add_row("runs", 1, "Running");
    rig.add_row("no-pid", std::nullopt, "Found in the files");
    rig.add_row("killed", 2, "Its process is gone");
    rig.add_row("exited", 3, "Ended with /exit");
    rig.process_started(1, "claude", 10);
    rig.process_started(3, "claude", 30);
    SnapshotServices s;
    s.wall = &rig.clock;
    s.processes = rig.processes;
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    ASSERT_EQ(ids(*read(rig, kLive)), (std::vector<std::string>{"exited", "killed", "no-pid", "runs"}));

    rig.clock.advance(90'000);
    core::HookEvent end;
    end.kind = core::HookKind{core::hook::SessionEnd{std::string("prompt_input_exit")}};
    end.session_id = "exited";
    end.received_at = rig.clock.now_ms();
    rig.ctx->store.with([&](core::SessionStore& store) { (void)core::apply_event(store, end, std::nullopt); });
    rig.processes->table.erase(rig.processes->table.begin() + 1);
    rig.clock.advance(1'000);
    snap.keep_for_next_start();
    auto kept = read(rig, kLive);
    ASSERT_TRUE(kept);
    EXPECT_EQ(ids(*kept), (std::vector<std::string>{"no-pid", "runs"}));
    EXPECT_EQ(kept->processes, (std::map<std::string, SnapshotProcess>{{"runs", {1, 0}}}));
}

// A /clear ends the session's id while its Claude Code goes on under a new
// one: the ended id leaves the snapshot at once (it would come back after a
// restart as a window to reopen with the cleared conversation), while a
// session that ended for good stays its two minutes.
TEST(SnapshotPass, AClearedConversationLeavesAtOnce) {
    TickRig rig;
    rig.add_row("old", 7, "Before the clear");
    rig.add_row("gone", 8, "Ended for good");
    SnapshotServices s;
    s.wall = &rig.clock;
    OpenSessionsSnapshot snap(rig.ctx, s);
    snap.pass();
    ASSERT_EQ(ids(*read(rig, kLive)), (std::vector<std::string>{"gone", "old"}));

    const auto end = [&](const std::string& id, const char* reason) {
        core::HookEvent e;
        e.kind = core::HookKind{core::hook::SessionEnd{std::string(reason)}};
        e.session_id = id;
        e.received_at = rig.clock.now_ms();
        rig.ctx->store.with([&](core::SessionStore& store) { (void)core::apply_event(store, e, std::nullopt); });
    };
    end("old", "clear");
    end("gone", "prompt_input_exit");
    rig.add_row("new", 7, "After the clear");
    rig.clock.advance(kSnapshotPeriodMs);
    snap.pass();
    EXPECT_EQ(ids(*read(rig, kLive)), (std::vector<std::string>{"gone", "new"}));
}

}  // namespace
}  // namespace tallyhand::app
