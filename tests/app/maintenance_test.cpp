// The maintenance tick against a scripted process table, registry entries, an
// in-memory disk and a manual clock: who is alive, who dies, who is revived,
// what the transcripts promote and demote, when dead rows retire, and the
// faults of a failed listing and of stale registry files.
#include <gtest/gtest.h>

#include <set>

#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/engine/maintenance.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

using core::Status;
using test::TickRig;

constexpr const char* kTranscript = "/claude/projects/p/s1.jsonl";

core::RegistryEntry entry(const std::string& id, std::optional<std::uint64_t> updated,
                          std::optional<std::uint32_t> pid = std::nullopt) {
    core::RegistryEntry e;
    e.session_id = id;
    e.updated_at = updated;
    e.pid = pid;
    e.cwd = "/work/" + id;
    e.name = "Named " + id;
    return e;
}

TEST(ProcessTableOnThisMachine, ListsOurselvesByImageName) {
    auto table = take_process_table(platform::process_control());
    ASSERT_FALSE(table.error);
    const auto me = process_image_name(table, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(me);
    EXPECT_EQ(*me, "app_tests");
    EXPECT_FALSE(process_image_name(table, 0));
}

TEST(BootTime, IsNowMinusUptimeWhenThatExists) {
    EXPECT_EQ(boot_time_ms(10'000, 4'000), std::optional<std::uint64_t>(6'000));
    EXPECT_EQ(boot_time_ms(4'000, 4'000), std::optional<std::uint64_t>(0));
    EXPECT_EQ(boot_time_ms(3'999, 4'000), std::nullopt);
}

// Whether a row survives one liveness pass, by what is known of it.
TEST(Liveness, DeathByProcessOrByQuietRegistryAndTranscript) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> process;         // image name running under pid
        std::optional<std::uint64_t> registry_age;  // of the registry report
        std::optional<std::uint64_t> transcript_age;
        bool dead;
    };
    const Case cases[] = {
        {"claude under its pid", 100, "claude", std::nullopt, std::nullopt, false},
        {"the native build's file name", 100, "claude.exe", std::nullopt, std::nullopt, false},
        {"node", 100, "node", std::nullopt, std::nullopt, false},
        {"bun in capitals", 100, "BUN.EXE", std::nullopt, std::nullopt, false},
        {"node20 is not node", 100, "node20", std::nullopt, std::nullopt, true},
        {"pid gone despite a fresh report", 100, std::nullopt, 1'000, 0, true},
        {"no pid, report 900,000 ms old", std::nullopt, std::nullopt, 900'000, std::nullopt, false},
        {"no pid, report 900,001 ms old", std::nullopt, std::nullopt, 900'001, std::nullopt, true},
        {"no pid, stale report, transcript within 6 h", std::nullopt, std::nullopt, 900'001, 21'600'000, false},
        {"no pid, transcript 6 h + 1 ms old", std::nullopt, std::nullopt, std::nullopt, 21'600'001, true},
        {"no pid, nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("s1", c.pid);
        if (c.process) rig.process(*c.pid, *c.process);
        if (c.registry_age) rig.edit("s1", [&](auto& r) { r.registry_updated_ms = TickRig::kNow - *c.registry_age; });
        if (c.transcript_age) {
            rig.disk->add_file(kTranscript, "{}\n", TickRig::kNow - *c.transcript_age);
            rig.edit("s1", [](auto& r) { r.transcript_path = kTranscript; });
        }
        MaintenanceTick tick(rig.ctx, rig.services());
        auto died = tick.liveness_pass(take_process_table(*rig.processes));
        EXPECT_EQ(died.size(), c.dead ? 1u : 0u);
        EXPECT_EQ(rig.row("s1")->status == Status::Dead, c.dead);
        if (c.dead) {
            EXPECT_EQ(rig.row("s1")->dead_since_ms, std::optional<std::uint64_t>(TickRig::kNow));
            EXPECT_EQ(rig.ctx->store.see([](const core::SessionStore& store) { return store.ended_ids; }),
                      std::vector<std::string>{"s1"});
        }
    }
}

// A tick reads the processes its rows name, not the machine's whole list, and
// none of a row that is dead already.
TEST(Liveness, ATickReadsOnlyTheProcessesOfItsRows) {
    TickRig rig;
    rig.add_row("s1", 100);
    rig.add_row("s2", 200);  // its process is gone
    rig.process(100, "claude");
    rig.process(300, "bash");
    rig.process(400, "claude");  // Claude Code of no row
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.run();
    EXPECT_EQ(rig.processes->list_calls, 0u);
    std::set<std::uint32_t> asked(rig.processes->asked.begin(), rig.processes->asked.end());
    EXPECT_EQ(asked, (std::set<std::uint32_t>{100, 200}));
    EXPECT_EQ(rig.row("s1")->status, Status::Idle);
    EXPECT_EQ(rig.row("s2")->status, Status::Dead);

    rig.processes->asked.clear();
    tick.run();
    EXPECT_EQ(rig.processes->asked, std::vector<std::uint32_t>{100});
    EXPECT_EQ(rig.processes->list_calls, 0u);
}

// Liveness and revival take Claude Code by one rule, whatever form it runs
// in: the native installer's copy is listed under its version number.
TEST(Liveness, EveryFormOfClaudeCodeLivesAndRevives) {
    struct Case {
        const char* what;
        const char* name;
        const char* comm;
        const char* exe;
        bool claude;
    };
    const Case cases[] = {
        {"native copy through a claude link", "2.1.346", "claude", "/home/u/.local/share/claude/versions/2.1.346",
         true},
        {"native copy started by its path", "2.1.346", "2.1.346", "/home/u/.local/share/claude/versions/2.1.346", true},
        {"npm program", "claude.exe", "claude.exe", "/w/node_modules/.bin/../pkg/claude.exe", true},
        {"node running cli.js", "node", "node", "/usr/bin/node", true},
        {"claude on PATH", "claude", "claude", "/usr/local/bin/claude", true},
        {"the pid now runs a versioned tool", "1.2.3", "1.2.3", "/opt/tool/versions/1.2.3", false},
        {"the pid now runs a shell", "dash", "sh", "/usr/bin/dash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("live", 100);
        rig.process(100, c.name, c.comm, c.exe);
        rig.process(200, c.name, c.comm, c.exe);
        rig.registry = {entry("closed", TickRig::kNow - 1'000, 200)};
        rig.ctx->store.with(
            [](core::SessionStore& store) { core::add_tombstone(store, "closed", TickRig::kNow - 60'000); });
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        EXPECT_EQ(rig.row("live")->status == Status::Dead, !c.claude);
        EXPECT_EQ(rig.row("closed").has_value(), c.claude);
        if (c.claude) {
            EXPECT_NE(rig.row("closed")->status, Status::Dead);
        }
    }
}

// A pid names a process only with its start time: once the session's
// process is gone, the pid may be handed to another Claude Code.
TEST(Liveness, AReusedPidKeepsNoRowAliveAndRevivesNothing) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> registry_start;  // none: a hook named the pid
        std::uint64_t first_start;                    // what the first tick lists under the pid
        std::uint64_t second_start;                   // and the second
        bool dead;
    };
    const Case cases[] = {
        {"the registry's process runs", 5'000, 5'000, 5'000, false},
        {"the registry's pid runs another process", 5'000, 5'000, 7'000, true},
        {"the listing does not say when it started", 5'000, 0, 0, false},
        {"a hook's pid keeps the process first seen", std::nullopt, 5'000, 5'000, false},
        {"a hook's pid taken over between ticks", std::nullopt, 5'000, 7'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("s1", c.registry_start ? std::nullopt : std::optional<std::uint32_t>(100));
        if (c.registry_start) {
            auto e = entry("s1", TickRig::kNow - 1'000, 100);
            e.proc_start = c.registry_start;
            rig.registry = {e};
        }
        rig.process_started(100, "claude", c.first_start);
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        ASSERT_NE(rig.row("s1")->status, Status::Dead);
        rig.processes->table.clear();
        rig.process_started(100, "claude", c.second_start);
        tick.run();
        EXPECT_EQ(rig.row("s1")->status == Status::Dead, c.dead);
    }

    // A closed session whose pid now runs another Claude Code stays closed.
    for (const std::uint64_t listed : {5'000, 7'000}) {
        SCOPED_TRACE(listed);
        TickRig rig;
        rig.ctx->store.with(
            [](core::SessionStore& store) { core::add_tombstone(store, "s1", TickRig::kNow - 60'000); });
        auto e = entry("s1", TickRig::kNow - 1'000, 300);
        e.proc_start = 5'000;
        rig.registry = {e};
        rig.process_started(300, "claude", listed);
        MaintenanceTick tick(rig.ctx, rig.services());
        auto kept = tick.registry_pass();
        ASSERT_TRUE(kept);
        EXPECT_EQ(tick.revive(*kept, take_process_table(*rig.processes)).size(), listed == 5'000 ? 1u : 0u);
    }
}

// A Claude Code that is killed leaves its registry file behind, and a resume
// of its conversation writes another under the new pid: the file whose
// process runs (pid and start time) speaks for the session, wherever it
// sorts, and a gone pid never makes the running session dead. Where no
// process runs, the session is dead as before.
TEST(Liveness, OfSeveralRegistryFilesOfOneSessionTheRunningProcessDecides) {
    struct File {
        std::uint32_t pid;
        std::uint64_t start;
        std::uint64_t age;  // of its last report
    };
    struct Case {
        const char* what;
        std::vector<File> files;                                       // in the order the folder lists them
        std::vector<std::pair<std::uint32_t, std::uint64_t>> running;  // pid, start
        std::optional<std::uint32_t> hook_pid;                         // the row's pid from a hook event
        std::optional<std::uint32_t> pid;                              // the row's pid after two ticks; none: dead
    };
    const Case cases[] = {
        {"the dead file first", {{100, 5'000, 60'000}, {200, 6'000, 1'000}}, {{200, 6'000}}, std::nullopt, 200},
        {"the dead file last", {{200, 6'000, 1'000}, {900, 5'000, 500}}, {{200, 6'000}}, std::nullopt, 200},
        {"the dead file's pid runs another Claude Code now",
         {{200, 6'000, 1'000}, {300, 5'000, 500}},
         {{200, 6'000}, {300, 9'000}},
         std::nullopt,
         200},
        {"a hook names the new process before its file is written", {{900, 5'000, 500}}, {{200, 6'000}}, 200, 200},
        {"no process runs: the session is dead",
         {{100, 5'000, 60'000}, {900, 5'001, 500}},
         {},
         std::nullopt,
         std::nullopt},
        {"the hook's process is gone and so is the file's", {{900, 5'000, 500}}, {}, 200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("s1", c.hook_pid);
        for (const auto& f : c.files) {
            auto e = entry("s1", TickRig::kNow - f.age, f.pid);
            e.proc_start = f.start;
            rig.registry.push_back(e);
        }
        for (const auto& [pid, start] : c.running) rig.process_started(pid, "claude", start);
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        rig.clock.advance(10'000);
        tick.run();
        const auto row = rig.row("s1");
        ASSERT_TRUE(row);
        if (c.pid) {
            EXPECT_NE(row->status, Status::Dead);
            EXPECT_EQ(row->claude_pid, c.pid);
        } else {
            EXPECT_EQ(row->status, Status::Dead);
        }
    }
}

// Reopened from Recently closed after it was killed with its window: the
// session comes back once and stays live beside the file its killed process
// left, and a row that died by that file lives again once the file of its
// running process is read.
TEST(Liveness, AReopenedSessionStaysLiveBesideTheFileItsKilledProcessLeft) {
    TickRig rig;
    core::ClosedSession c;
    c.id = "s1";
    c.title = "Fix the parser";
    c.closed_at_ms = TickRig::kNow - 60'000;
    c.window_closed = true;
    rig.ctx->store.with([&](core::SessionStore& store) { core::insert_closed_session(store, c); });
    auto live = entry("s1", TickRig::kNow - 1'000, 200);
    live.proc_start = 6'000;
    auto left = entry("s1", TickRig::kNow - 70'000, 900);  // sorts after the live one
    left.proc_start = 5'000;
    rig.registry = {live, left};
    rig.process_started(200, "claude", 6'000);
    MaintenanceTick tick(rig.ctx, rig.services());
    for (int i = 0; i < 3; ++i) {
        tick.run();
        rig.clock.advance(10'000);
        ASSERT_TRUE(rig.row("s1")) << i;
        EXPECT_NE(rig.row("s1")->status, Status::Dead) << i;
        EXPECT_EQ(rig.row("s1")->claude_pid, std::optional<std::uint32_t>(200)) << i;
    }

    // A row declared dead by the gone pid before the running one's file came.
    rig.edit("s1", [](core::TrackedSession& row) {
        row.claude_pid = 900;
        row.raw_status = row.status = Status::Dead;
        row.dead_since_ms = TickRig::kNow;
    });
    tick.run();
    EXPECT_NE(rig.row("s1")->status, Status::Dead);
    EXPECT_EQ(rig.row("s1")->claude_pid, std::optional<std::uint32_t>(200));
}

// Revived from the registry before its SessionStart arrived, a session is
// titled by its conversation's prompt, as its row was, not by the name
// Claude Code derived; a name the person gave in Claude Code still shows.
TEST(Revival, ARevivedSessionIsTitledByItsConversation) {
    struct Case {
        const char* what;
        const char* name_source;
        const char* title;
    };
    const Case cases[] = {
        {"a derived name", "derived", "Fix the parser"},
        {"a name the person gave", "user", "a-a3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        core::ClosedSession closed;
        closed.id = "s1";
        closed.title = "Fix the parser";
        closed.closed_at_ms = TickRig::kNow - 60'000;
        rig.ctx->store.with([&](core::SessionStore& store) { core::insert_closed_session(store, closed); });
        auto e = entry("s1", TickRig::kNow - 1'000, 100);
        e.name = "a-a3";
        e.name_source = c.name_source;
        rig.registry = {e};
        rig.process(100, "claude");
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        ASSERT_TRUE(rig.row("s1"));
        EXPECT_EQ(rig.row("s1")->title, c.title);
    }
}

TEST(Liveness, AFailedListingKillsNobodyAndIsLoggedOncePerStreak) {
    TickRig rig;
    rig.add_row("with-pid", 100);
    rig.add_row("without-pid");
    rig.registry = {entry("without-pid", TickRig::kNow - 1'000), entry("gone", TickRig::kNow - 1'000, 200)};
    rig.ctx->store.with([](core::SessionStore& store) { core::add_tombstone(store, "gone", TickRig::kNow - 60'000); });
    rig.process(200, "claude");
    rig.processes->list_error = "could not list processes: Permission denied";
    test::LogCapture log;
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.run();
    rig.clock.advance(10'000);
    tick.run();

    EXPECT_EQ(rig.row("with-pid")->status, Status::Idle);  // not declared dead
    EXPECT_NE(rig.row("without-pid")->status, Status::Dead);
    EXPECT_FALSE(rig.row("gone"));  // no revival from an unknown machine
    int warnings = 0;
    for (const auto& l : log.lines()) warnings += l.find("could not list the running processes") != std::string::npos;
    EXPECT_EQ(warnings, 1);

    rig.processes->list_error.reset();
    rig.clock.advance(10'000);
    tick.run();
    EXPECT_TRUE(log.contains({"the running processes can be listed again"}));
    EXPECT_EQ(rig.row("with-pid")->status, Status::Dead);  // pid 100 really is gone
    EXPECT_TRUE(rig.row("gone"));
}

TEST(Liveness, TranscriptPromotesAtTheMarginAndDemotesWhenItStops) {
    struct Case {
        std::uint64_t written_after;
        Status after;
    };
    for (const Case c : {Case{1'999, Status::Idle}, Case{2'000, Status::Working}}) {
        SCOPED_TRACE(c.written_after);
        TickRig rig;
        rig.add_row("s1", 100);
        rig.process(100, "claude");
        rig.edit("s1", [](auto& r) {
            r.transcript_path = kTranscript;
            r.status_since_ms = TickRig::kNow - 5'000;
        });
        rig.disk->add_file(kTranscript, "{}\n", TickRig::kNow - 5'000 + c.written_after);
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.liveness_pass(take_process_table(*rig.processes));
        EXPECT_EQ(rig.row("s1")->status, c.after);
        if (c.after != Status::Working) continue;
        EXPECT_TRUE(rig.row("s1")->watch_armed);

        // Still written: stays working; then quiet for a tick: idle again.
        rig.clock.advance(10'000);
        rig.disk->set_mtime_ms(kTranscript, rig.clock.now_ms() - 100);
        tick.liveness_pass(take_process_table(*rig.processes));
        EXPECT_EQ(rig.row("s1")->status, Status::Working);
        rig.clock.advance(10'000);
        tick.liveness_pass(take_process_table(*rig.processes));
        EXPECT_EQ(rig.row("s1")->status, Status::Idle);
        EXPECT_FALSE(rig.row("s1")->watch_armed);
    }
}

TEST(Liveness, AWorkingRowTheTickDidNotPromoteIsNeverDemoted) {
    TickRig rig;
    rig.add_row("s1", 100);
    rig.process(100, "claude");
    rig.edit("s1", [](auto& r) {
        r.raw_status = r.status = Status::Working;
        r.transcript_path = kTranscript;  // missing file
    });
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.liveness_pass(take_process_table(*rig.processes));
    EXPECT_EQ(rig.row("s1")->status, Status::Working);
}

// A row a hook made working whose turn ended without a Stop the program
// took (a late event file, a lost one): once everything about it has been
// quiet for a while the tick settles it.
TEST(Liveness, AWorkingRowQuietForAWhileIsSettled) {
    struct Case {
        const char* what;
        std::uint64_t quiet;  // since the transcript, the last event and the status changed
        bool registry_busy;
        std::uint32_t subagents;
        Status shown;
    };
    const Case cases[] = {
        {"quiet for ten minutes", 600'000, false, 0, Status::Idle},
        {"a moment less", 599'999, false, 0, Status::Working},
        {"the registry says a tool runs", 600'000, true, 0, Status::Working},
        {"a subagent runs", 600'000, false, 1, Status::Working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.add_row("s1", 100);
        rig.process(100, "claude");
        rig.disk->add_file(kTranscript, "{}\n", TickRig::kNow - c.quiet);
        rig.edit("s1", [&](auto& r) {
            r.raw_status = r.status = Status::Working;
            r.transcript_path = kTranscript;
            r.status_since_ms = r.last_event_ms = TickRig::kNow - c.quiet;
            r.registry_busy = c.registry_busy;
            r.subagents = c.subagents;
        });
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.liveness_pass(take_process_table(*rig.processes));
        EXPECT_EQ(rig.row("s1")->raw_status, c.shown);
    }
}

TEST(Liveness, NotificationAttentionIsPromotedByALaterWrite) {
    TickRig rig;
    rig.add_row("s1", 100);
    rig.process(100, "claude");
    rig.edit("s1", [](auto& r) {
        r.raw_status = r.status = Status::Attention;
        r.notification_attention = true;
        r.attention_since_ms = TickRig::kNow - 3'000;
        r.transcript_path = kTranscript;
    });
    rig.disk->add_file(kTranscript, "{}\n", TickRig::kNow - 1'000);
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.liveness_pass(take_process_table(*rig.processes));
    const auto row = *rig.row("s1");
    EXPECT_EQ(row.status, Status::Working);
    EXPECT_FALSE(row.notification_attention);
    EXPECT_FALSE(row.attention_since_ms);
}

TEST(Liveness, DeadRowsRetireAfterFiveMinutesUnlessAPromptHoldsThem) {
    TickRig rig;
    rig.add_row("quiet", 100, "Quiet one");
    rig.add_row("asking", 101, "Asking one");
    rig.edit("asking", [](auto& r) { r.pending_human = 1; });
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.liveness_pass(take_process_table(*rig.processes));  // both die: no process
    EXPECT_EQ(rig.row("asking")->pending_human, 0u);
    EXPECT_EQ(rig.row("quiet")->dead_since_ms, std::optional<std::uint64_t>(TickRig::kNow));

    // A dead row holding a prompt is examined again and its death restarts.
    rig.edit("asking", [](auto& r) { r.pending_human = 1; });
    rig.clock.advance(299'999);
    tick.liveness_pass(take_process_table(*rig.processes));
    EXPECT_TRUE(rig.row("quiet"));
    EXPECT_EQ(rig.row("asking")->dead_since_ms, std::optional<std::uint64_t>(TickRig::kNow + 299'999));
    EXPECT_EQ(rig.row("asking")->status_since_ms, TickRig::kNow + 299'999);

    rig.clock.advance(1);
    tick.liveness_pass(take_process_table(*rig.processes));
    EXPECT_FALSE(rig.row("quiet"));
    EXPECT_TRUE(rig.row("asking"));
    rig.ctx->store.see([](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 1u);
        EXPECT_EQ(store.closed[0].id, "quiet");
        EXPECT_EQ(store.closed[0].closed_at_ms, TickRig::kNow);
    });
}

// Revival of closed or tombstoned sessions that the registry still lists.
TEST(Revival, OnlyByAFreshReportOfAClaudeProcess) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> updated_after_end;  // none: no updated_at
        const char* process;
        bool tombstone;  // else a closed record
        bool revived;
    };
    const Case cases[] = {
        {"closed, fresh report, claude", 1'000, "claude", false, true},
        {"tombstoned, fresh report, node.exe", 1'000, "node.exe", true, true},
        {"node20 is not revived", 1'000, "node20", false, false},
        {"bunx is not revived", 1'000, "bunx", true, false},
        {"a report from before the end", 0, "claude", false, false},
        {"a report without a time", std::nullopt, "claude", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        const std::uint64_t ended = TickRig::kNow - 60'000;
        rig.ctx->store.with([&](core::SessionStore& store) {
            if (c.tombstone) {
                core::add_tombstone(store, "s1", ended);
            } else {
                core::ClosedSession closed;
                closed.id = "s1";
                closed.title = "Closed";
                closed.project = "p";
                closed.closed_at_ms = ended;
                store.closed.push_back(closed);
            }
        });
        rig.process(300, c.process);
        rig.registry = {
            entry("s1", c.updated_after_end ? std::optional(ended + *c.updated_after_end) : std::nullopt, 300)};
        MaintenanceTick tick(rig.ctx, rig.services());
        test::LogCapture log;
        auto kept = tick.registry_pass();
        ASSERT_TRUE(kept);
        auto revived = tick.revive(*kept, take_process_table(*rig.processes));
        EXPECT_EQ(!revived.empty(), c.revived);
        EXPECT_EQ(rig.row("s1").has_value(), c.revived);
        if (!c.revived) continue;
        EXPECT_TRUE(log.contains({"running sessions brought back from closed", "s1"}));
        EXPECT_EQ(rig.row("s1")->claude_pid, std::optional<std::uint32_t>(300));
        EXPECT_EQ(rig.row("s1")->title, "Named s1");
        EXPECT_FALSE(rig.ctx->store.see([](const core::SessionStore& store) { return store.tombstones.count("s1"); }));
    }
}

TEST(Revival, ReportsFromBeforeTheBootAreIgnored) {
    TickRig rig;
    rig.add_row("s1");  // no pid: kept alive only by a fresh report
    const std::uint64_t boot = TickRig::kNow - TickRig::kUptime;
    rig.registry = {entry("s1", boot - 1)};
    MaintenanceTick tick(rig.ctx, rig.services());
    EXPECT_TRUE(tick.registry_pass()->empty());
    rig.registry = {entry("s1", boot)};
    EXPECT_EQ(tick.registry_pass()->size(), 1u);
    // A machine "up" longer than the clock says keeps everything.
    rig.uptime_base = TickRig::kNow + 1;
    rig.registry = {entry("s1", 5)};
    EXPECT_EQ(tick.registry_pass()->size(), 1u);
}

TEST(Tick, RunsWithoutARegistryFolderAndAlwaysPublishes) {
    TickRig rig;
    rig.add_row("s1", 100);
    auto s = rig.services();
    s.registry_dir.reset();
    bool loaded = false;
    s.load_registry = [&](const std::filesystem::path&) {
        loaded = true;
        return std::vector<core::RegistryEntry>{};
    };
    MaintenanceTick tick(rig.ctx, s);
    tick.run();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(rig.row("s1")->status, Status::Dead);
    EXPECT_EQ(rig.pushes.load(), 1);
    rig.clock.advance(10'000);
    tick.run();
    EXPECT_EQ(rig.pushes.load(), 2);
}

// Every look at a transcript while the session table is locked keeps ingest
// and the UI push waiting on the disk, a few hundred times per tick.
TEST(Tick, LooksAtTranscriptsWithoutHoldingTheSessionTable) {
    // Each look asks another thread to take the table; a table held by the
    // tick keeps it waiting past the look.
    class WatchingDisk : public test::MemoryDisk {
    public:
        explicit WatchingDisk(app::SessionTable& store) : store_(store) {}
        ~WatchingDisk() override { join(); }
        Result<disk::EntryInfo, std::error_code> stat(const std::filesystem::path& path) const override {
            if (path.extension() == ".jsonl") {
                ++looks;
                auto taken = std::make_shared<std::promise<void>>();
                auto done = taken->get_future();
                probes_.emplace_back(
                    [this, taken] { store_.see([&](const core::SessionStore&) { taken->set_value(); }); });
                if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ++looks_under_lock;
            }
            return MemoryDisk::stat(path);
        }
        void join() {
            for (auto& t : probes_) t.join();
            probes_.clear();
        }
        mutable int looks = 0;
        mutable int looks_under_lock = 0;

    private:
        app::SessionTable& store_;
        mutable std::vector<std::thread> probes_;
    };
    TickRig rig;
    auto disk = std::make_shared<WatchingDisk>(rig.ctx->store);
    rig.ctx->disk = disk;
    disk->add_dir("/data");
    for (int i = 1; i <= 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        rig.add_row(id, 100 + i);
        rig.process(100 + i, "claude");
        const std::string path = "/claude/projects/p/" + id + ".jsonl";
        rig.edit(id, [&](auto& r) { r.transcript_path = path; });
        disk->add_file(path, "{}\n", TickRig::kNow - 1'000);
    }
    rig.registry = {entry("s1", TickRig::kNow - 500, 101)};
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.liveness_pass(take_process_table(*rig.processes));
    (void)tick.registry_pass();
    disk->join();
    EXPECT_GE(disk->looks, 6);
    EXPECT_EQ(disk->looks_under_lock, 0);
    EXPECT_EQ(rig.row("s2")->transcript_mtime_ms, TickRig::kNow - 1'000);
}

// The program a session runs is remembered while it lives and after it
// closes, for a resume; a session neither listed nor closed is forgotten.
TEST(Liveness, TheProgramOfARunningSessionIsRemembered) {
    const std::string exe = "/home/u/.local/share/claude/versions/2.1.346";
    TickRig rig;
    rig.add_row("s1", 100);
    rig.process(100, "2.1.346", "claude", exe);
    rig.ctx->terminal_tables->refresh_programs({"gone"}, {{"gone", "/usr/local/bin/claude"}});
    MaintenanceTick tick(rig.ctx, rig.services());
    tick.run();
    EXPECT_EQ(rig.ctx->terminal_tables->programs(), (std::map<std::string, std::string>{{"s1", exe}}));

    // Closed: the row leaves, the program stays known.
    rig.ctx->store.with([](core::SessionStore& store) {
        auto row = core::remove_session(store, "s1");
        row->title = "Dates";
        core::record_closed_session(store, *row, TickRig::kNow);
    });
    rig.processes->table.clear();
    tick.run();
    EXPECT_EQ(rig.ctx->terminal_tables->programs(), (std::map<std::string, std::string>{{"s1", exe}}));
    // The closed entry keeps it for the next start.
    rig.ctx->store.see([&](const core::SessionStore& store) {
        ASSERT_EQ(store.closed.size(), 1u);
        EXPECT_EQ(store.closed[0].program, exe);
    });
}

}  // namespace
}  // namespace tallyhand::app
