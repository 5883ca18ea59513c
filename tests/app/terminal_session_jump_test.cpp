// The jump and the typed actions as links and toast buttons reach them: which
// table a session is found in, what the worker is given, and what changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/terminal/reopen.hpp"
#include "app/terminal/session_jump.hpp"
#include "app/terminal/typing.hpp"
#include "tests/app/terminal_rig.hpp"
#include "tests/support/memory_disk.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

// Three ids for the three places a session can be found: the live rows, the closed list and the
// shelf. Tests rely on each being in just one of them.
const std::string kJumpLive = "11111111-0000-0000-0000-000000000001";
const std::string kJumpClosed = "22222222-0000-0000-0000-000000000002";
const std::string kShelf = "33333333-0000-0000-0000-000000000003";
constexpr platform::WindowHandle kJumpWt = 0x77;

// Rebuilds the typed text from the recorded key records. The last write is left out because it
// holds the Enter key, and key-up records are skipped so that a character counts once: "/compact"
// arrives as 16 records and comes back as 8 characters. Writing the bound as `w + 1 < size()` also
// keeps an empty list from wrapping below zero.
std::string typed_text(const platform::fake::FakeTerminalHost::Typed& t) {
    std::u16string units;
    for (std::size_t w = 0; w + 1 < t.writes.size(); ++w) {
        for (const auto& r : t.writes[w]) {
            if (r.key_down) units.push_back(r.unicode_char);
        }
    }
    return std::string(units.begin(), units.end());  // ASCII in these tests
}

// Adds one live, one closed and one shelved session to the base rig. The live one runs as pid 700,
// whose console leads to a window with two tabs. Neither tab carries the session's title, so a
// title comparison cannot pick the right one.
struct SessionJumpRig : test::TerminalRig {
    SessionJumpRig() {
        add_session(kJumpLive, 700, "Fix the parser", dir.path().string());
        processes->table.push_back({"claude.exe", 700, 1});
        host->windows[kJumpWt] = {"C:\\WT\\WindowsTerminal.exe",
                                  {{"other", platform::TabRuntimeId{1}}, {"renamed", platform::TabRuntimeId{2}}}};
        host->consoles.emplace(700, platform::ConsoleWindow{kJumpWt, ""});
        ctx->store.with([&](core::SessionStore& store) {
            core::ClosedSession c;
            c.id = kJumpClosed;
            c.title = "Closed one";
            c.cwd = dir.path().string();
            store.closed.push_back(c);
            ctx->shelves->pin(Pinned{kShelf, "proj", "Shelved", dir.path().string(), 1, true});
        });
    }
};

}  // namespace

// The remembered tab id 2 belongs to the second tab, hence the zero-based index 1 in the expected
// selection. A successful jump also removes this session from the unseen marks, leaves the other
// unseen entry alone, and stamps the visit with the rig's wall clock, which makes an exact
// comparison possible.
TEST(SessionJump, LiveSessionWithItsRememberedTabIsFocusedAndSeen) {
    test::LogCapture log;
    SessionJumpRig rig;
    rig.ctx->terminal_tables->assign_tab(kJumpLive, platform::TabRuntimeId{2});
    rig.ctx->marks->edit([](SessionMarks& marks) { marks.unseen = {kJumpLive, kJumpClosed}; });
    auto r = jump_to_session(*rig.ctx, kJumpLive);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, JumpOutcome::focused);
    EXPECT_EQ(rig.host->selected(), (std::vector<std::pair<platform::WindowHandle, std::size_t>>{{kJumpWt, 1}}));
    auto marks = rig.marks();
    EXPECT_EQ(marks.unseen, std::set<std::string>{kJumpClosed});
    EXPECT_EQ(marks.visited.at(kJumpLive), rig.wall.now_ms());
    EXPECT_TRUE(log.contains({"INFO", "jumped to session", kJumpLive, "outcome=focused"}));
}

TEST(SessionJump, ClosedAndShelvedSessionsAreResumedInTheirFolders) {
    SessionJumpRig rig;
    // Both sessions go through one rig, so `launches().back()` is the launch of the current round.
    // The tab has to take its title from the entry the session was found in, and the resume
    // arguments have to carry that same id.
    for (const auto& [id, title] : {std::pair{kJumpClosed, "Closed one"}, std::pair{kShelf, "Shelved"}}) {
        auto r = jump_to_session(*rig.ctx, id);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, JumpOutcome::resumed);
        EXPECT_EQ(rig.host->launches().back().sessions[0],
                  (platform::SessionTab{rig.dir.path(), title, {"--resume", id}}));
    }
}

// The executable a session's Claude Code ran, seen while it lived, is what
// resumes it (the host uses it when no claude is on its search path): only
// Claude Code's own program, still there and writable by nobody else.
TEST(SessionJump, AClosedSessionIsResumedWithTheProgramItRan) {
    struct Case {
        const char* what;
        const char* file;  // under the rig's folder; none: nothing remembered
        std::filesystem::perms perms;
        bool kept;
    };
    using P = std::filesystem::perms;
    // Equals mode 0755: others may read and run the file, but only the owner may write it. The
    // table's cases vary this one value or the file name.
    const P exec = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    // The refused files each break one condition while meeting the others. Adding group write
    // gives 0775, the 0600 file has no execute bit, and `node` has good permissions but the wrong
    // name.
    const Case cases[] = {
        {"a native install's version", "share/claude/versions/2.1.346", exec, true},
        {"a claude program", "bin/claude", exec, true},
        {"nothing was seen", nullptr, exec, false},
        {"others may change it", "share/claude/versions/2.1.347", exec | P::group_write, false},
        {"not executable", "share/claude/versions/2.1.348", P::owner_read | P::owner_write, false},
        {"node runs more than Claude Code", "bin/node", exec, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig per case keeps programs remembered in an earlier round from reaching this
        // one.
        SessionJumpRig rig;
        std::optional<std::filesystem::path> program;
        if (c.file) {
            program = rig.dir.path() / c.file;
            std::filesystem::create_directories(program->parent_path());
            std::ofstream(*program) << "#!/bin/sh\n";
            std::filesystem::permissions(*program, c.perms);
            // Skipped when the case names no file, so the table holds no program for the session
            // and the launch must carry none.
            rig.ctx->terminal_tables->refresh_programs({kJumpClosed}, {{kJumpClosed, program->string()}});
        }
        auto r = jump_to_session(*rig.ctx, kJumpClosed);
        ASSERT_TRUE(r) << r.error();
        // The jump itself has to succeed in every case: a refused program is left out of the
        // launch and does not stop the resume.
        EXPECT_EQ(rig.host->launches().back().sessions[0].program,
                  c.kept ? program : std::optional<std::filesystem::path>());
    }
    // Gone since: nothing is passed on.
    SessionJumpRig rig;
    // The path has the same form as the accepted native install above, but no file is ever created
    // there, so its absence alone decides the outcome.
    rig.ctx->terminal_tables->refresh_programs(
        {kJumpClosed}, {{kJumpClosed, (rig.dir.path() / "share/claude/versions/9.9.9").string()}});
    ASSERT_TRUE(jump_to_session(*rig.ctx, kJumpClosed));
    EXPECT_FALSE(rig.host->launches().back().sessions[0].program);

    // Whose file it is: the user's own install or a system-wide one, never
    // another user's.
    struct Owner {
        const char* what;
        bool own;
        bool root;
        bool kept;
    };
    const Owner owners[] = {
        {"the user's", true, false, true},
        {"the administrator's", false, true, true},
        {"another user's", false, false, false},
    };
    // The path and mode stay the same for all three owners, so a difference in the result can come
    // only from who owns the file.
    const std::filesystem::path exe = "/usr/local/bin/claude";
    for (const auto& o : owners) {
        SCOPED_TRACE(o.what);
        SessionJumpRig rig;
        // Files created on the real disk would belong to whoever runs the test, so the other
        // owners are set up on an in-memory disk.
        auto disk = std::make_shared<test::MemoryDisk>();
        disk->add_file(exe, "#!/bin/sh\n");
        disk->set_facts(exe, o.own, 1, 0755);
        if (o.root) disk->set_root_owned(exe);
        // The disk is swapped before the program is remembered and before the jump, so both steps
        // see the in-memory file and not the machine's own `/usr/local/bin`.
        rig.ctx->disk = disk;
        rig.ctx->terminal_tables->refresh_programs({kJumpClosed}, {{kJumpClosed, exe.string()}});
        ASSERT_TRUE(jump_to_session(*rig.ctx, kJumpClosed));
        EXPECT_EQ(rig.host->launches().back().sessions[0].program,
                  o.kept ? std::optional(exe) : std::optional<std::filesystem::path>());
    }
}

// After a restart the program comes from the closed entry, checked the same
// way.
TEST(SessionJump, AClosedSessionOfAnEarlierRunIsResumedWithTheProgramItsEntryKept) {
    using P = std::filesystem::perms;
    // The two rounds differ in a single permission bit: 0700 is accepted and 0702 is refused.
    for (const bool others_may_write : {false, true}) {
        SCOPED_TRACE(others_may_write ? "others may change it" : "the user's own");
        SessionJumpRig rig;
        const auto program = rig.dir.path() / "share/claude/versions/2.1.346";
        std::filesystem::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\n";
        std::filesystem::permissions(program, P::owner_all | (others_may_write ? P::others_write : P::none));
        // The path is written straight into the closed entry and `refresh_programs` is never
        // called, so the entry is the one place this test gives it. `back()` is the rig's own
        // closed session, the only one in the list.
        rig.ctx->store.with([&](core::SessionStore& store) { store.closed.back().program = program.string(); });
        ASSERT_TRUE(jump_to_session(*rig.ctx, kJumpClosed));
        EXPECT_EQ(rig.host->launches().back().sessions[0].program,
                  others_may_write ? std::optional<std::filesystem::path>() : std::optional(program));
    }
}

// No road starts a second Claude Code on a conversation that runs: a dead
// row (its pid gone, the conversation resumed elsewhere), a closed entry, a
// shelf entry, a kept group and a background compact all find the process a
// registry file of the session names (pid and start time) and bring it
// forward (or type into it). Where the file's process is gone, or its pid
// now runs another process, the conversation is resumed as before.
TEST(SessionJump, NoRoadResumesAConversationThatRunsInAnotherProcess) {
    constexpr std::uint32_t kRunning = 800;
    constexpr platform::WindowHandle kItsWindow = 0x88;
    // Where the conversation is recorded and through which call it is opened: `row`, `closed` and
    // `shelf` use the jump, `kept` reopens a group, and `compact` runs a session action.
    enum class Road { row, closed, shelf, kept, compact };
    struct Case {
        const char* what;
        Road road;
        std::uint64_t listed_start;  // the start time the listing shows for pid 800; 0: not listed
        bool forward;                // brought forward (or typed into), not resumed
    };
    // The start time decides whether pid 800 is still the same process. The registry file says
    // 6000, so a listing of 6000 matches, 9000 means the pid was reused, and 0 leaves the pid out
    // of the table. In the last two situations the conversation has to be resumed.
    const Case cases[] = {
        {"a dead row", Road::row, 6'000, true},
        {"Recently closed", Road::closed, 6'000, true},
        {"a shelf entry", Road::shelf, 6'000, true},
        {"a kept group", Road::kept, 6'000, true},
        {"a compact", Road::compact, 6'000, true},
        {"Recently closed, the process gone", Road::closed, 0, false},
        {"Recently closed, the pid taken by another Claude Code", Road::closed, 9'000, false},
        {"a dead row, the process gone", Road::row, 0, false},
        {"a kept group, the process gone", Road::kept, 0, false},
    };
    // Not one of the rig's own ids, so the session is found only where the case puts it.
    const std::string id = "55555555-0000-0000-0000-000000000005";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionJumpRig rig;
        const auto sessions = rig.dir.path() / "sessions";
        std::filesystem::create_directories(sessions);
        // The killed process's file is left beside the running one's.
        std::ofstream(sessions / "900.json") << R"({"pid":900,"sessionId":")" << id << R"(","procStart":5000})";
        std::ofstream(sessions / "800.json") << R"({"pid":800,"sessionId":")" << id << R"(","procStart":6000})";
        rig.ctx->terminal->registry_dir = sessions;
        if (c.listed_start) {
            platform::ProcessEntry e{"claude", kRunning, 1};
            // The entry is named `claude` in the 9000 case too, so the name cannot tell the two
            // processes apart and the start time has to.
            e.created_at = c.listed_start;
            rig.processes->table.push_back(e);
        }
        // This window has no tabs to select, so bringing the session forward shows up as a raised
        // window.
        rig.host->windows[kItsWindow] = {"/usr/bin/tmux", {}};
        rig.host->consoles.emplace(kRunning, platform::ConsoleWindow{kItsWindow, ""});
        rig.ctx->store.with([&](core::SessionStore& store) {
            core::ClosedSession closed;
            closed.id = id;
            closed.title = "Running elsewhere";
            closed.cwd = rig.dir.path().string();
            if (c.road == Road::kept) {
                closed.restart = true;
                closed.group = "restart-1";
            }
            // A compact starts from a plain closed entry, without the restart flag or group that a
            // kept one carries.
            if (c.road == Road::closed || c.road == Road::kept || c.road == Road::compact)
                store.closed.push_back(closed);
            if (c.road == Road::row) {
                core::TrackedSession row;
                row.session_id = id;
                row.title = "Running elsewhere";
                row.cwd = rig.dir.path().string();
                // The row still names the killed process, so the running one can be found only
                // through the registry files.
                row.claude_pid = 900;
                row.raw_status = row.status = core::Status::Dead;
                store.sessions[id] = row;
            }
        });
        if (c.road == Road::shelf)
            rig.ctx->shelves->pin(Pinned{id, "proj", "Running elsewhere", rig.dir.path().string(), 1, true});

        // Counted before the call so that the checks below can tell a new launch from none.
        const auto launches_before = rig.host->launches().size();
        if (c.road == Road::kept) {
            auto r = reopen_group(*rig.ctx, "restart-1");
            ASSERT_TRUE(r) << r.error();
            // The group reports the session as opened in both kept cases, whether its running
            // process was brought forward or a new one was launched.
            EXPECT_EQ(r->opened, std::vector<std::string>{id});
            EXPECT_TRUE(r->failed.empty());
        } else if (c.road == Road::compact) {
            auto r = run_session_action(*rig.ctx, "compact", id);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.forward ? "typed" : "started");
        } else {
            auto r = jump_to_session(*rig.ctx, id);
            ASSERT_TRUE(r) << r.error();
            // Compares two truths: the outcome must be `resumed` exactly when the case does not
            // expect a running process to be found.
            EXPECT_EQ(*r == JumpOutcome::resumed, !c.forward);
        }
        const auto launches = rig.host->launches();
        if (c.road == Road::compact) {
            EXPECT_EQ(rig.host->typed().size(), c.forward ? 1u : 0u);
            if (c.forward) {
                EXPECT_EQ(typed_text(rig.host->typed().back()), "/compact");
            }
        } else if (c.forward) {
            EXPECT_EQ(launches.size(), launches_before);  // no claude --resume
            ASSERT_FALSE(rig.host->raised().empty());
            EXPECT_EQ(rig.host->raised().back().handle, kItsWindow);
        } else {
            // An assertion and not an expectation, because `back()` on an empty launch list would
            // be undefined.
            ASSERT_GT(launches.size(), launches_before);
            EXPECT_EQ(launches.back().sessions.back().claude_args, (std::vector<std::string>{"--resume", id}));
        }
        // A conversation brought forward or resumed from its closed entry
        // leaves Recently closed.
        if (c.road == Road::closed || c.road == Road::kept) {
            // The row and shelf roads never put this id in the closed list, so the check would
            // prove nothing for them.
            const auto closed = rig.closed();
            EXPECT_TRUE(
                std::none_of(closed.begin(), closed.end(), [&](const core::ClosedSession& e) { return e.id == id; }));
        }
    }
}

TEST(SessionJump, FailuresAreSentencesAndChangeNothing) {
    test::LogCapture log;
    SessionJumpRig rig;
    auto unknown = jump_to_session(*rig.ctx, "44444444");
    // An id found in no table returns its sentence without a "jump failed" line in the log. The
    // console failure further down does write one, as a warning with the session id and the cause.
    EXPECT_EQ(unknown.error(), "That session is no longer listed");
    EXPECT_FALSE(log.contains({"jump failed"}));
    rig.host->consoles.clear();  // alive, but its console cannot be reached
    auto r = jump_to_session(*rig.ctx, kJumpLive);
    EXPECT_EQ(r.error(), "could not reach the session's console: The parameter is incorrect.");
    EXPECT_TRUE(log.contains({"WARN", "jump failed", kJumpLive, "The parameter is incorrect."}));
    // The visit is recorded only for a jump that worked, so the failed one must leave no time
    // behind.
    EXPECT_TRUE(rig.marks().visited.empty());
}

TEST(SessionActions, TypedIntoARunningSessionOnly) {
    test::LogCapture log;
    SessionJumpRig rig;
    struct Case {
        std::string action, text;
    } typed[] = {{"compact", "/compact"}, {"clear", "/clear"}, {"wake", "(keep-alive: reply OK)"}};
    // `typed().back()` is the entry of the current round, as each successful action adds one.
    // "wake" sends an ordinary message, while the other two send slash commands.
    for (const auto& c : typed) {
        auto r = run_session_action(*rig.ctx, c.action, kJumpLive);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "typed");
        EXPECT_EQ(typed_text(rig.host->typed().back()), c.text);
        EXPECT_TRUE(log.contains({"INFO", "typed into the session", kJumpLive, "action=" + c.action}));
    }
    // Action names are matched with their case, so "Wake" is not "wake".
    EXPECT_EQ(run_session_action(*rig.ctx, "Wake", kJumpLive).error(), "Unknown action: Wake");
    // A shelved session can be jumped to, as tested above, but an action does not find it.
    EXPECT_EQ(run_session_action(*rig.ctx, "wake", kShelf).error(), "That session is no longer listed");

    // The process has exited, or the session is only a closed entry.
    rig.processes->table.clear();
    // The live row whose process has gone and the closed entry must give the same answer, with
    // wording that depends on the action. For "compact" only the failure is checked.
    for (const auto& id : {kJumpLive, kJumpClosed}) {
        EXPECT_EQ(run_session_action(*rig.ctx, "wake", id).error(),
                  "The session isn't running: open it to wake its cache.");
        EXPECT_EQ(run_session_action(*rig.ctx, "clear", id).error(),
                  "The session isn't running: open it to clear its context.");
        EXPECT_FALSE(run_session_action(*rig.ctx, "compact", id));
    }
    // The three entries come from the first loop, so none of the refused calls typed anything.
    EXPECT_EQ(rig.host->typed().size(), 3u);
}
