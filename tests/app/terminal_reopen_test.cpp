// Reopening a kept group: which records belong to it, which are skipped, one
// new window of tabs, and the one-by-one fallback.
#include <gtest/gtest.h>

#include <fstream>

#include "app/terminal/reopen.hpp"
#include "tests/app/terminal_rig.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using platform::fake::FakeTerminalHost;

namespace {

// The tests follow closed-session records from the store to the terminal host. kept_group_entries
// picks the records of one group, reopen_group takes them from the store, reports a reason for
// each one it cannot open and removes those that opened, and reopen_entries is called directly
// where only the host and a folder check matter. A record that cannot be opened never stops the
// others: it lands in the failed list with its title. Entries are turned down before the host is
// asked, so the number of launches shows how many sessions got that far.
const std::string kReopenA = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kReopenB = "bbbbbbbb-0000-0000-0000-000000000002";
const std::string kReopenC = "cccccccc-0000-0000-0000-000000000003";

// Either flag is enough to keep a record for reopening; with both false it no longer belongs to
// the group's entries. The program field stays unset, and tests that need it fill it in
// afterwards.
core::ClosedSession closed(std::string id, std::string title, std::optional<std::string> cwd, std::string group,
                           bool restart, bool window_closed) {
    core::ClosedSession c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.cwd = std::move(cwd);
    c.group = std::move(group);
    c.restart = restart;
    c.window_closed = window_closed;
    return c;
}

}  // namespace

TEST(ReopenGroup, KeptRecordsOfTheGroupInListOrder) {
    std::vector<core::ClosedSession> list{
        closed(kReopenA, "A", "/a", "w2a0c4-1", false, true), closed(kReopenB, "B", std::nullopt, "w2a0c4-1", true, false),
        closed(kReopenC, "C", "/c", "w2a0c4-1", false, false),  // no longer kept
        closed(kReopenC, "C2", "/c", "w2a0c4-10", true, true),  // another group
    };
    // The group has to match as a whole, so "w2a0c4-1" does not take in "w2a0c4-10". A record
    // without a folder stays in, with an empty one, so that it can be reported later instead of
    // vanishing.
    EXPECT_EQ(kept_group_entries(list, "w2a0c4-1"), (std::vector<ReopenEntry>{{"/a", kReopenA, "A"}, {"", kReopenB, "B"}}));
    EXPECT_TRUE(kept_group_entries(list, "w2a0c4").empty());
}

TEST(ReopenGroup, OneNewWindowWithATabPerSessionAndTheSkippedTitles) {
    test::TerminalRig rig;
    const auto a = rig.dir / "a", b = rig.dir / "b", semi = rig.dir / "x;y";
    // The folder named "deleted" is left out on purpose. The one with a semicolon does exist, so
    // it can only be refused for its name.
    for (const auto& d : {a, b, semi}) std::filesystem::create_directories(d);
    rig.ctx->store.with([&](core::SessionStore& store) {
        store.closed = {
            closed(kReopenA, "Alpha", a.string(), "g", false, true),
            closed(kReopenB, "Gone \"folder\"", (rig.dir / "deleted").string(), "g", false, true),
            closed(kReopenC, "Beta; two", b.string(), "g", true, false),
            closed("dddddddd-0000-0000-0000-000000000004", "Semicolon", semi.string(), "g", false, true),
            closed("not a session id", "Odd id", a.string(), "g", false, true),
            closed("eeeeeeee-0000-0000-0000-000000000005", "No folder", std::nullopt, "g", false, true),
        };
    });
    auto r = reopen_group(*rig.ctx, "g");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->opened, (std::vector<std::string>{kReopenA, kReopenC}));
    // Failures come in list order and carry the title as it was stored, quotes included, while the
    // titles of the tabs opened below are cleaned: "Beta; two" becomes "Beta two".
    EXPECT_EQ(r->failed, (std::vector<ReopenFailure>{
                             {"Gone \"folder\"", "its folder no longer exists: " + (rig.dir / "deleted").string()},
                             {"Semicolon", "can't open a terminal in this folder: " + semi.string()},
                             {"Odd id", "unexpected session id"},
                             {"No folder", "its folder is not known"},
                         }));
    auto launches = rig.host->launches();
    ASSERT_EQ(launches.size(), 1u);
    // A group gets a window of its own, unlike a single new session, which goes to the current
    // window.
    EXPECT_EQ(launches[0].placement, platform::TabPlacement::new_window);
    EXPECT_EQ(launches[0].sessions,
              (std::vector<platform::SessionTab>{{a, "Alpha", {"--resume", kReopenA}}, {b, "Beta two", {"--resume", kReopenC}}}));
    // The two that opened left the closed list, as after a resume from a row;
    // those that did not stay to be tried again.
    std::vector<std::string> left;
    for (const auto& c : rig.closed()) left.push_back(c.title);
    EXPECT_EQ(left, (std::vector<std::string>{"Gone \"folder\"", "Semicolon", "Odd id", "No folder"}));
}

TEST(ReopenGroup, NothingToReopen) {
    test::TerminalRig rig;
    rig.ctx->store.with([&](core::SessionStore& store) {
        // Two different kinds of nothing. The record in "g" is no longer kept, so that group is
        // empty and the call itself fails. The one in "h" is kept but its folder is missing, so
        // the call succeeds with one failure listed.
        store.closed = {closed(kReopenA, "A", rig.dir.path().string(), "g", false, false),
                        closed(kReopenB, "B", "/nonexistent/folder", "h", true, false)};
    });
    EXPECT_EQ(reopen_group(*rig.ctx, "g").error(), "nothing left to reopen in that group");
    auto none = reopen_group(*rig.ctx, "h");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->opened.empty());
    EXPECT_EQ(none->failed, (std::vector<ReopenFailure>{{"B", "its folder no longer exists: /nonexistent/folder"}}));
    EXPECT_TRUE(rig.host->launches().empty());
}

TEST(ReopenGroup, WithoutTabsEachSessionIsResumedOnItsOwn) {
    test::LogCapture log;
    FakeTerminalHost host;
    host.tabs_launch_error = "The system cannot find the file specified. (os error 2)";
    // Accepts every folder, so "/a" and "/b" need not exist. The entry with the empty folder is
    // turned down all the same, which shows that an unknown folder is not left to this check.
    auto yes = [](const std::filesystem::path&) { return true; };
    const std::vector<ReopenEntry> entries{{"/a", kReopenA, "A"}, {"/b", kReopenB, "B"}, {"", kReopenC, "C"}};
    auto r = reopen_entries(host, entries, yes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->opened, (std::vector<std::string>{kReopenA, kReopenB}));
    EXPECT_EQ(r->failed, (std::vector<ReopenFailure>{{"C", "its folder is not known"}}));
    EXPECT_TRUE(log.contains({"WARN", "wt.exe failed; resuming each session on its own", "os error 2"}));
    // One window of tabs tried, then each session: its tab, then its console.
    auto launches = host.launches();
    // One attempt for the window of tabs, then two for each of A and B: 1 + 2 * 2 = 5. C has no
    // folder and reaches none of them. Index 1 is A's tab and 2 its console; 3 and 4 are the same
    // for B.
    ASSERT_EQ(launches.size(), 5u);
    EXPECT_EQ(launches[1].sessions[0].claude_args, (std::vector<std::string>{"--resume", kReopenA}));
    EXPECT_EQ(launches[2].kind, FakeTerminalHost::Launch::console);
    EXPECT_EQ(launches[4].sessions[0].claude_args, (std::vector<std::string>{"--resume", kReopenB}));

    // Every session is tried, each failure its own.
    host.console_launch_error = "Access is denied. (os error 5)";
    auto failed = reopen_entries(host, entries, yes);
    ASSERT_TRUE(failed) << failed.error();
    const std::string why =
        "could not start Windows Terminal (The system cannot find the file specified. (os error 2)) or a "
        "console window (Access is denied. (os error 5))";
    EXPECT_TRUE(failed->opened.empty());
    // C comes first although it is last in the input, because it was turned down before any
    // launch; A and B failed only when they were tried.
    EXPECT_EQ(failed->failed, (std::vector<ReopenFailure>{{"C", "its folder is not known"}, {"A", why}, {"B", why}}));
    // Launches that fail are recorded too, so the second round adds the same five.
    EXPECT_EQ(host.launches().size(), 5u + 5u);
}

// After a restart of the program only the closed entries know which Claude
// Code each session ran: every road of a reopen runs it (the terminal uses it
// when it finds no claude on its search path), the one window of tabs and the
// session-by-session fallback alike, and only while it may be run.
TEST(ReopenGroup, EveryRoadRunsTheProgramEachSessionRan) {
    using P = std::filesystem::perms;
    // Mode 755: all may read and run the file, but only its owner may change it. The third case
    // adds write permission for others, 757, and that alone rules the program out.
    const P exec = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    struct Kept {
        const char* what;
        const std::string* id;
        const char* file;  // under the rig's folder; none: the entry kept none
        P perms;
        // Whether the kept program is expected to reach the terminal. False still means that the
        // session opens, only without a program of its own.
        bool runs;
    };
    const Kept kept[] = {
        {"a native install's version", &kReopenA, "share/claude/versions/2.1.346", exec, true},
        {"nothing kept", &kReopenB, nullptr, exec, false},
        {"others may change it", &kReopenC, "share/claude/versions/2.1.347", exec | P::others_write, false},
    };
    // A fresh rig for each round, since the first round takes the opened records out of the store
    // and leaves its launches in the host.
    for (const bool tabs_fail : {false, true}) {
        SCOPED_TRACE(tabs_fail ? "each on its own" : "one window of tabs");
        test::TerminalRig rig;
        if (tabs_fail) rig.host->tabs_launch_error = "The system cannot find the file specified. (os error 2)";
        std::vector<std::optional<std::filesystem::path>> expected;
        rig.ctx->store.with([&](core::SessionStore& store) {
            for (const auto& k : kept) {
                const auto folder = rig.dir / *k.id;
                std::filesystem::create_directories(folder);
                auto c = closed(*k.id, k.what, folder.string(), "g", true, false);
                std::optional<std::filesystem::path> program;
                if (k.file) {
                    program = rig.dir / k.file;
                    std::filesystem::create_directories(program->parent_path());
                    std::ofstream(*program) << "#!/bin/sh\n";
                    // Set explicitly after the file is made, because the mode of a new file
                    // depends on the umask of whoever runs the tests.
                    std::filesystem::permissions(*program, k.perms);
                    c.program = program->string();
                }
                // A program that may not be run is dropped without counting as a failure: the
                // session is launched with none, and the terminal looks for claude itself.
                expected.push_back(k.runs ? program : std::nullopt);
                store.closed.push_back(std::move(c));
            }
        });
        // The path has to survive the step from record to entry, or neither way of launching could
        // pass it on.
        EXPECT_EQ(kept_group_entries(rig.closed(), "g")[0].program, rig.closed()[0].program);

        auto r = reopen_group(*rig.ctx, "g");
        ASSERT_TRUE(r) << r.error();
        std::vector<std::optional<std::filesystem::path>> ran;
        const auto launches = rig.host->launches();
        if (!tabs_fail) {
            ASSERT_EQ(launches.size(), 1u);
            for (const auto& tab : launches[0].sessions) ran.push_back(tab.program);
        } else {
            // The window of tabs tried, then each session: its tab, then its console.
            ASSERT_EQ(launches.size(), 1u + 2 * std::size(kept));
            // Index 0 is the window of tabs, so each session has an odd index for its tab and the
            // next even one for its console: 1 and 2, 3 and 4, 5 and 6. Both attempts must carry
            // the same program, or the fallback would run another claude than the tab.
            for (std::size_t i = 1; i < launches.size(); i += 2) {
                EXPECT_EQ(launches[i].sessions[0].program, launches[i + 1].sessions[0].program);
                EXPECT_EQ(launches[i + 1].kind, FakeTerminalHost::Launch::console);
                ran.push_back(launches[i + 1].sessions[0].program);
            }
        }
        // Compared in list order, so the right program has to sit with the right session, not
        // merely appear somewhere.
        EXPECT_EQ(ran, expected);
    }

    // A program seen in this run is what the session runs now.
    test::TerminalRig rig;
    const auto seen = rig.dir / "bin" / "claude";
    std::filesystem::create_directories(seen.parent_path());
    std::ofstream(seen) << "#!/bin/sh\n";
    std::filesystem::permissions(seen, exec);
    // Tells the tables that this session was seen running this program. It has to happen before
    // the reopen, which prefers it to the path in the record.
    rig.ctx->terminal_tables->refresh_programs({kReopenA}, {{kReopenA, seen.string()}});
    rig.ctx->store.with([&](core::SessionStore& store) {
        auto c = closed(kReopenA, "A", rig.dir.path().string(), "g", true, false);
        // This file is never created, so the record alone could not supply a program that runs.
        c.program = (rig.dir / "share/claude/versions/0.0.1").string();  // gone since
        store.closed.push_back(std::move(c));
    });
    ASSERT_TRUE(reopen_group(*rig.ctx, "g"));
    // Reads with at(), so a launch that is missing throws instead of reading past the end.
    EXPECT_EQ(rig.host->launches().at(0).sessions.at(0).program, std::optional(seen));
}
