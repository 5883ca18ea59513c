// Shelves, what a jump changes besides the terminal, and the close decisions,
// over a shared context with the recording terminal and process fakes.
#include <gtest/gtest.h>

#include "app/commands/session_commands.hpp"
#include "app/history/history.hpp"
#include "app/terminal/session_jump.hpp"
#include "tests/app/terminal_rig.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

const std::string kLive = "11111111-0000-0000-0000-000000000001";
const std::string kClosed = "22222222-0000-0000-0000-000000000002";
const std::string kLater = "33333333-0000-0000-0000-000000000003";
const std::string kPinned = "44444444-0000-0000-0000-000000000004";
const std::string kHistory = "55555555-0000-0000-0000-000000000005";

struct CommandsRig : test::TerminalRig {
    CommandsRig() {
        add_session(kLive, 700, "Fix the parser", (dir / "shop").string());
        processes->table.push_back({"claude.exe", 700, 1});
        ctx->store.with([&](core::SessionStore& store) {
            core::ClosedSession c;
            c.id = kClosed;
            c.project = "blog";
            c.title = "Closed one";
            c.cwd = dir.path().string();
            store.closed.push_back(c);
        });
    }
    std::vector<Pinned> shelves() { return ctx->shelves->list(); }
    std::optional<std::string> pinned_file() { return test::read_file(dir / "pinned.json"); }
    void load_history() {
        auto index = std::make_shared<HistoryIndex>();
        index->loaded = true;
        Entry e;
        e.id = kHistory;
        e.path = "/claude/projects/x/" + kHistory + ".jsonl";
        e.cwd = (dir / "old-proj").string();
        e.ai_title = "Old work";
        e.mtime_ms = 5;
        const SearchText lower = search_text(e);
        index->entries[e.path] = IndexedEntry{e, lower};
        ctx->history->adopt(index);
    }
};

}  // namespace

TEST(Shelves, PutMoveAndTakeOff) {
    test::LogCapture log;
    CommandsRig rig;
    // Errors change nothing.
    EXPECT_EQ(set_session_shelf(*rig.ctx, kLive, std::string("Pinned")).error(), "Unknown section: Pinned");
    EXPECT_EQ(set_session_shelf(*rig.ctx, "99999999", std::string("pinned")).error(),
              "That session is no longer listed");
    EXPECT_EQ(set_session_shelf(*rig.ctx, kHistory, std::string("later")).error(), "That session is no longer listed")
        << "the history index is not loaded yet";
    // Taking off what is on no shelf: fine, nothing written.
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kLive, std::nullopt));
    EXPECT_FALSE(rig.pinned_file());

    // Shelved at the time of the program's clock.
    auto owned = std::make_unique<ManualClock>(1'700'000'000'000);
    auto& clock = *owned;
    rig.ctx->store.with([&](core::SessionStore& store) { store.clock = std::move(owned); });
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kLive, std::string("pinned")));
    clock.advance(5);
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kClosed, std::string("later")));
    rig.load_history();
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kHistory, std::string("later")));
    auto list = rig.shelves();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, kLive);
    EXPECT_EQ(list[0].project, "shop");
    EXPECT_EQ(list[0].title, "Fix the parser");
    EXPECT_FALSE(list[0].later);
    EXPECT_EQ(list[0].pinned_at_ms, 1'700'000'000'000u);
    EXPECT_EQ(list[1], (Pinned{kClosed, "blog", "Closed one", rig.dir.path().string(), 1'700'000'000'005u, true}));
    EXPECT_EQ(list[2],
              (Pinned{kHistory, "old-proj", "Old work", (rig.dir / "old-proj").string(), list[2].pinned_at_ms, true}));
    EXPECT_TRUE(log.contains({"INFO", "pinned sessions changed (R-67)", kClosed, "shelf=later"}));

    // Pinning again: no save, the entry keeps its place and time.
    const auto file = rig.pinned_file();
    ASSERT_TRUE(file);
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kLive, std::string("pinned")));
    EXPECT_EQ(rig.pinned_file(), file);
    EXPECT_EQ(rig.shelves(), list);

    // Moving Later -> Pinned: to the end, with what the shelf knew.
    rig.ctx->store.with([](core::SessionStore& store) { store.closed[0].title = "Renamed meanwhile"; });
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kClosed, std::string("pinned")));
    list = rig.shelves();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].id, kClosed);
    EXPECT_EQ(list[2].title, "Closed one");
    EXPECT_FALSE(list[2].later);

    // Taking off: gone from memory and file, logged as "list".
    ASSERT_TRUE(set_session_shelf(*rig.ctx, kLive, std::nullopt));
    EXPECT_EQ(rig.shelves().size(), 2u);
    EXPECT_EQ(rig.pinned_file()->find(kLive), std::string::npos);
    EXPECT_NE(rig.pinned_file()->find(kClosed), std::string::npos);
    EXPECT_TRUE(log.contains({"INFO", "pinned sessions changed (R-67)", kLive, "shelf=list"}));
}

TEST(JumpBookkeeping, LaterLeavesPinnedStaysClosedIsForgottenHistoryResumes) {
    test::LogCapture log;
    CommandsRig rig;
    rig.ctx->shelves->pin(Pinned{kLater, "p", "Put aside", rig.dir.path().string(), 1, true});
    rig.ctx->shelves->pin(Pinned{kPinned, "p", "Kept at hand", rig.dir.path().string(), 2, false});
    // Only on the Later shelf: resumed from its folder, back in the list.
    auto r = jump_to_session(*rig.ctx, kLater);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, JumpOutcome::resumed);
    ASSERT_EQ(rig.shelves().size(), 1u);
    EXPECT_EQ(rig.shelves()[0].id, kPinned);
    ASSERT_TRUE(rig.pinned_file());
    EXPECT_EQ(rig.pinned_file()->find(kLater), std::string::npos);
    EXPECT_TRUE(log.contains({"INFO", "opened from Later: back in the list (R-67.5)", kLater}));
    // On the Pinned shelf: stays.
    ASSERT_TRUE(jump_to_session(*rig.ctx, kPinned));
    EXPECT_EQ(rig.shelves().size(), 1u);

    // A closed entry stays listed when the jump fails, and leaves the list
    // once resumed: taken out, never marked forgotten, which only the person
    // does (a forgotten entry would keep the session's next closing out).
    auto folder = rig.dir / "gone";
    rig.ctx->store.with([&](core::SessionStore& store) { store.closed[0].cwd = folder.string(); });
    EXPECT_FALSE(jump_to_session(*rig.ctx, kClosed));
    EXPECT_FALSE(rig.closed()[0].forgotten);
    std::filesystem::create_directories(folder);
    const std::size_t listed = rig.closed().size();
    ASSERT_TRUE(jump_to_session(*rig.ctx, kClosed));
    rig.ctx->store.see([&](const core::SessionStore& store) {
        EXPECT_EQ(store.closed.size(), listed - 1);
        for (const auto& c : store.closed) EXPECT_NE(c.id, kClosed);
    });
    // Out of the list, it is no target any more.
    EXPECT_EQ(jump_to_session(*rig.ctx, kClosed).error(), "That session is no longer listed");

    // Known only to the loaded history index: resumed with its title.
    EXPECT_EQ(jump_to_session(*rig.ctx, kHistory).error(), "That session is no longer listed");
    std::filesystem::create_directories(rig.dir / "old-proj");
    rig.load_history();
    ASSERT_TRUE(jump_to_session(*rig.ctx, kHistory));
    EXPECT_EQ(rig.host->launches().back().sessions[0],
              (platform::SessionTab{rig.dir / "old-proj", "Old work", {"--resume", kHistory}}));
}

TEST(CloseDecisions, WhatEndsWithTheSession) {
    using E = platform::ProcessEntry;
    struct Case {
        const char* what;
        std::vector<E> table;
        ClosePlan plan;
    } cases[] = {
        {"pwsh inside Windows Terminal",
         {{"WindowsTerminal.exe", 10, 1},
          {"pwsh.exe", 20, 10},
          {"claude.exe", 30, 20},
          {"node.exe", 40, 30},
          {"git.exe", 50, 40}},
         {{50, 40}, true, 20}},
        {"straight under the terminal host", {{"OpenConsole.exe", 10, 1}, {"claude.exe", 30, 10}}, {{}, true, {}}},
        {"cmd under something else",
         {{"Code.exe", 10, 1}, {"cmd.exe", 20, 10}, {"claude.exe", 30, 20}},
         {{}, false, {}}},
        {"neither shell nor host", {{"python.exe", 20, 1}, {"claude.exe", 30, 20}}, {{}, false, {}}},
        {"bash under tmux", {{"tmux", 10, 1}, {"bash", 20, 10}, {"claude", 30, 20}}, {{}, true, 20}},
        {"a parent-id cycle among descendants",
         {{"claude.exe", 30, 1}, {"a.exe", 40, 50}, {"b.exe", 50, 40}, {"c.exe", 41, 30}, {"d.exe", 40, 30}},
         {{40, 41, 50}, false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = plan_close(c.table, 30);
        std::vector<std::uint32_t> sorted = plan.descendants;
        if (std::string_view(c.what).starts_with("a parent-id")) std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.plan.descendants);
        EXPECT_EQ(plan.terminal_closes, c.plan.terminal_closes);
        EXPECT_EQ(plan.shell, c.plan.shell);
    }
    // Creation times known (Windows): a child older than its parent carries a
    // reused parent id and is left alone.
    std::vector<E> timed{{"claude.exe", 30, 1, 0, 1000}, {"node.exe", 40, 30, 0, 2000}, {"old.exe", 41, 30, 0, 500}};
    EXPECT_EQ(plan_close(timed, 30).descendants, std::vector<std::uint32_t>{40});
}

TEST(CloseSession, EndsTheTreeOrAnswersAlreadyGone) {
    test::LogCapture log;
    CommandsRig rig;
    rig.processes->table = {
        {"WindowsTerminal.exe", 10, 1}, {"pwsh.exe", 20, 10}, {"claude.exe", 700, 20}, {"node.exe", 710, 700}};
    auto r = close_session_body(*rig.ctx, kLive);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, CloseOutcome::window);
    EXPECT_EQ(rig.processes->terminated,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{710, 1}, {700, 0}, {20, 0}}));
    EXPECT_FALSE(rig.tracked(kLive));
    EXPECT_TRUE(log.contains({"INFO", "closed session", kLive, "outcome=window"}));

    // The recorded pid now belongs to another program: nothing is ended.
    rig.add_session(kLive, 800, "Again");
    rig.processes->table = {{"notepad.exe", 800, 1}};
    rig.processes->terminated.clear();
    EXPECT_EQ(*close_session_body(*rig.ctx, kLive), CloseOutcome::already_gone);
    EXPECT_TRUE(rig.processes->terminated.empty());
    EXPECT_FALSE(rig.tracked(kLive));

    // Claude refuses to end and still runs: the row stays.
    rig.add_session(kLive, 900, "Stubborn");
    rig.processes->table = {{"claude.exe", 900, 1}};
    rig.processes->refuse_terminate = {900};
    EXPECT_EQ(close_session_body(*rig.ctx, kLive).error(), "could not end the Claude process (access denied?)");
    EXPECT_TRUE(rig.tracked(kLive));
    EXPECT_TRUE(log.contains({"WARN", "close failed", kLive, "pid=900"}));
    // The process table cannot be read.
    rig.processes->list_error = "could not list processes: no /proc";
    EXPECT_EQ(close_session_body(*rig.ctx, kLive).error(), "could not list processes: no /proc");
}
