// Cold-start discovery and the carry-over on real `projects/` and `sessions/`
// trees in a temporary folder, with the clock and the boot clock set by the
// test: which transcripts are adopted and how, which registry entries are live
// or left from before the boot, which adopted rows retire, and how the
// snapshot of the previous boot becomes `restart` entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/history/closed_sessions.hpp"
#include "app/engine/discovery.hpp"
#include "app/engine/maintenance.hpp"
#include "app/engine/snapshot.hpp"
#include "app/state/session_rows.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using core::Status;
using test::TickRig;

void set_mtime(const fs::path& p, std::uint64_t unix_ms) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

std::string transcript(const std::string& cwd, const std::string& prompt) {
    return R"({"type":"user","cwd":")" + cwd + R"(","message":{"role":"user","content":")" + prompt + "\"}}\n";
}

struct DiscoveryRig : TickRig {
    test::TempDir dir;
    fs::path claude = dir.path() / "claude";
    fs::path data = dir.path() / "data";

    DiscoveryRig() {
        ctx->disk = std::make_shared<disk::RealDisk>();
        ctx->data_dir = data;
        fs::create_directories(claude / "projects");
        fs::create_directories(data);
    }
    TickServices services() {
        auto s = TickRig::services();
        s.claude_dir = claude;
        s.registry_dir = claude / "sessions";
        s.load_registry = [disk = ctx->disk](const fs::path& folder) { return core::load_registry(*disk, folder); };
        return s;
    }
    fs::path add_transcript(const std::string& folder, const std::string& name, std::uint64_t age,
                            const std::string& prompt = "Fix the parser") {
        const fs::path p = claude / "projects" / folder / name;
        test::write_file(p, transcript("/work/" + folder, prompt));
        set_mtime(p, kNow - age);
        return p;
    }
    void add_registry(const std::string& file, const std::string& json) {
        test::write_file(claude / "sessions" / file, json);
    }
};

// At a start, a session resumed after its Claude Code was killed has two
// registry files: the one whose process runs keeps the row live, wherever
// it sorts; without a running process the session goes to Recently closed.
TEST(RegistryDiscovery, TheFileWhoseProcessRunsSpeaksForTheSession) {
    for (const bool runs : {true, false}) {
        SCOPED_TRACE(runs ? "running" : "gone");
        DiscoveryRig rig;
        const std::string id = "5e55c0de-0000-4000-8000-000000000001";
        const auto file = [&](std::uint32_t pid, std::uint64_t start, std::uint64_t age) {
            return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + id +
                   R"(","cwd":"/work/p","name":"Sort the invoices","startedAt":)" +
                   std::to_string(TickRig::kNow - age) + R"(,"procStart":)" + std::to_string(start) +
                   R"(,"status":"idle","updatedAt":)" + std::to_string(TickRig::kNow - age) + "}";
        };
        rig.add_registry("12345.json", file(12345, 6'000, 1'000));  // the resumed process
        rig.add_registry("9876.json", file(9876, 5'000, 500));      // left by the killed one; sorts last
        if (runs) rig.process_started(12345, "claude", 6'000);
        discover_and_carry_over(*rig.ctx, rig.services());
        const auto row = rig.row(id);
        if (runs) {
            ASSERT_TRUE(row);
            EXPECT_EQ(row->claude_pid, std::optional<std::uint32_t>(12345));
            EXPECT_TRUE(rig.closed().empty());
            MaintenanceTick tick(rig.ctx, rig.services());
            tick.run();
            EXPECT_NE(rig.row(id)->status, Status::Dead);
        } else {
            EXPECT_FALSE(row);
            ASSERT_EQ(rig.closed().size(), 1u);
            EXPECT_EQ(rig.closed()[0].id, id);
        }
    }
}

TEST(TranscriptDiscovery, AgesDecideAdoptionAndStatus) {
    struct Case {
        std::uint64_t age;
        std::optional<Status> adopted;
    };
    const Case cases[] = {
        {29'999, Status::Working}, {30'000, Status::Idle}, {21'599'999, Status::Idle}, {21'600'000, std::nullopt}};
    DiscoveryRig rig;
    int n = 0;
    for (const auto& c : cases) rig.add_transcript("proj", "s" + std::to_string(n++) + ".jsonl", c.age);
    // A time in the future counts as age 0.
    const fs::path future = rig.claude / "projects" / "proj" / "future.jsonl";
    test::write_file(future, transcript("/work/proj", "Later"));
    set_mtime(future, TickRig::kNow + 60'000);
    // Not transcripts.
    rig.add_transcript("proj", "upper.JSONL", 1'000);
    rig.add_transcript("proj", "plain.json", 1'000);
    rig.add_transcript("proj", ".jsonl", 1'000);

    test::LogCapture log;
    EXPECT_EQ(discover_transcript_sessions(*rig.ctx, rig.services()), 4u);
    EXPECT_TRUE(log.contains({"cold-start discovery complete", "inserted=4"}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto row = rig.row("s" + std::to_string(i));
        ASSERT_EQ(row.has_value(), cases[i].adopted.has_value());
        if (!row) continue;
        EXPECT_EQ(row->status, *cases[i].adopted);
        EXPECT_TRUE(row->inferred);
        EXPECT_EQ(row->cwd, std::optional<std::string>("/work/proj"));
        EXPECT_EQ(row->title, "Fix the parser");
        EXPECT_EQ(row->status_since_ms, TickRig::kNow - cases[i].age);
    }
    EXPECT_EQ(rig.row("future")->status, Status::Working);
    EXPECT_FALSE(rig.row("upper"));
    EXPECT_FALSE(rig.row("plain"));
}

TEST(TranscriptDiscovery, NewestCopyOfAnIdWinsAndKnownIdsAreNotOpened) {
    DiscoveryRig rig;
    rig.add_transcript("older", "dup.jsonl", 50'000, "Old copy");
    rig.add_transcript("newer", "dup.jsonl", 40'000, "New copy");
    rig.add_row("known", 1, "From a hook");
    rig.add_transcript("p", "known.jsonl", 1'000, "From the transcript");
    EXPECT_EQ(discover_transcript_sessions(*rig.ctx, rig.services()), 1u);
    EXPECT_EQ(rig.row("dup")->title, "New copy");
    EXPECT_EQ(rig.row("dup")->cwd, std::optional<std::string>("/work/newer"));
    EXPECT_EQ(rig.row("known")->title, "From a hook");
    EXPECT_FALSE(rig.row("known")->inferred);
}

// A session found at start is titled by its latest prompt, as its row was
// while the program ran, not by the first one.
TEST(TranscriptDiscovery, TitleIsTheLatestPrompt) {
    DiscoveryRig rig;
    const fs::path p = rig.add_transcript("p", "0a1b.jsonl", 1'000, "Plan the release");
    test::write_file(p, transcript("/work/p", "Plan the release") + transcript("/work/p", "Ship it") +
                            R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
                            "\n");
    set_mtime(p, TickRig::kNow - 1'000);
    EXPECT_EQ(discover_transcript_sessions(*rig.ctx, rig.services()), 1u);
    EXPECT_EQ(rig.row("0a1b")->title, "Ship it");
    EXPECT_EQ(rig.row("0a1b")->cwd, std::optional<std::string>("/work/p"));
}

TEST(RegistryDiscovery, LiveEntriesAreAdoptedAndOldOnesSetAside) {
    DiscoveryRig rig;
    const std::uint64_t boot = TickRig::kNow - TickRig::kUptime;
    auto ms = [](std::uint64_t v) { return std::to_string(v); };
    rig.add_registry("1.json", R"({"sessionId":"live","updatedAt":)" + ms(TickRig::kNow - 5'000) +
                                   R"(,"status":"busy","name":"Live one","cwd":"/w/live"})");
    rig.add_registry("2.json", R"({"sessionId":"before-boot","startedAt":)" + ms(boot - 10) + R"(,"updatedAt":)" +
                                   ms(boot - 1) + R"(,"name":"Old","cwd":"/w/old"})");
    rig.add_registry("3.json", R"({"sessionId":"started-before","startedAt":)" + ms(boot - 10) + R"(,"updatedAt":)" +
                                   ms(boot + 10) + "}");
    rig.add_registry("4.json", R"({"sessionId":"untimed","name":"No time"})");

    test::LogCapture log;
    auto split = discover_registry_sessions(*rig.ctx, rig.services());
    ASSERT_EQ(split.stale.size(), 1u);
    EXPECT_EQ(split.stale[0].session_id, "before-boot");
    EXPECT_EQ(split.live.size(), 3u);
    EXPECT_TRUE(log.contains({"registry cold start complete", "inserted=3", "registry=3"}));
    EXPECT_EQ(rig.row("live")->status, Status::Working);
    EXPECT_EQ(rig.row("live")->title, "Live one");
    EXPECT_EQ(rig.row("live")->status_since_ms, TickRig::kNow - 5'000);
    EXPECT_TRUE(rig.row("started-before"));
    EXPECT_EQ(rig.row("untimed")->status_since_ms, TickRig::kNow);  // adopted at "now"
    EXPECT_FALSE(rig.row("before-boot"));
}

TEST(RetireUnconfirmed, OnlyAdoptedRowsWithNothingToConfirmThem) {
    struct Case {
        const char* what;
        bool registry_folder;
        bool retired;
    };
    for (const Case c : {Case{"empty registry folder", true, true}, Case{"no registry folder", false, false}}) {
        SCOPED_TRACE(c.what);
        DiscoveryRig rig;
        if (c.registry_folder) fs::create_directories(rig.claude / "sessions");
        rig.add_transcript("p", "adopted.jsonl", 100'000, "Adopted work");
        rig.add_transcript("p", "untitled.jsonl", 100'000, "");
        rig.add_transcript("p", "with-pid.jsonl", 100'000);
        rig.add_row("hooked", std::nullopt, "From a hook");
        const auto s = rig.services();
        discover_transcript_sessions(*rig.ctx, s);
        rig.edit("with-pid", [](auto& r) { r.claude_pid = 77; });
        rig.process(77, "claude");
        test::LogCapture log;
        retire_unconfirmed_sessions(*rig.ctx, s, {});
        EXPECT_EQ(!rig.row("adopted"), c.retired);
        EXPECT_EQ(!rig.row("untitled"), c.retired);
        EXPECT_TRUE(rig.row("with-pid"));
        EXPECT_TRUE(rig.row("hooked"));
        if (!c.retired) {
            EXPECT_FALSE(log.contains({"moved to recently closed"}));
            continue;
        }
        EXPECT_TRUE(
            log.contains({"discovered sessions without a running process moved to recently closed", "retired=2"}));
        // The untitled one is not worth a closed entry; the file holds the other.
        auto saved = load_closed_sessions(*rig.ctx->disk, rig.data);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].id, "adopted");
        EXPECT_EQ(saved[0].closed_at_ms, TickRig::kNow - 100'000);
    }
}

// A Claude Code killed with -9 leaves its registry file behind.
TEST(RetireUnconfirmed, ARegistryEntryWhoseProcessIsGoneIsClosedAtOnceAndOnlyOnce) {
    struct Case {
        const char* what;
        bool closed_already;
    } cases[] = {{"first start after the kill", false}, {"a later start: closed already", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryRig rig;
        rig.add_transcript("p", "killed.jsonl", 100'000, "Killed work");
        rig.add_transcript("p", "alive.jsonl", 100'000, "Live work");
        rig.add_registry("4242.json", R"({"sessionId":"killed","pid":4242,"status":"busy","updatedAt":)" +
                                          std::to_string(TickRig::kNow - 100'000) + "}");
        rig.add_registry("4343.json", R"({"sessionId":"alive","pid":4343,"status":"idle","updatedAt":)" +
                                          std::to_string(TickRig::kNow - 100'000) + "}");
        rig.process(4343, "claude");
        rig.process(4242, "bash");  // the pid went to another program
        if (c.closed_already) {
            core::ClosedSession earlier;
            earlier.id = "killed";
            earlier.title = "As it closed";
            earlier.closed_at_ms = TickRig::kNow - 200'000;
            rig.ctx->store.with([&](core::SessionStore& store) { store.closed.push_back(earlier); });
        }
        discover_and_carry_over(*rig.ctx, rig.services());
        EXPECT_FALSE(rig.row("killed"));
        ASSERT_TRUE(rig.row("alive"));
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        EXPECT_FALSE(rig.row("killed"));  // no "dead" row beside its closed entry
        const auto closed = rig.closed();
        ASSERT_EQ(std::count_if(closed.begin(), closed.end(), [](const auto& e) { return e.id == "killed"; }), 1);
        const auto& entry = *std::find_if(closed.begin(), closed.end(), [](const auto& e) { return e.id == "killed"; });
        EXPECT_EQ(entry.title, c.closed_already ? "As it closed" : "Killed work");
        EXPECT_EQ(entry.closed_at_ms, c.closed_already ? TickRig::kNow - 200'000 : TickRig::kNow - 100'000);
    }
}

core::ClosedSession closed(const std::string& id, std::uint64_t at, std::optional<std::string> group = std::nullopt) {
    core::ClosedSession c;
    c.id = id;
    c.project = "p";
    c.title = "Title " + id;
    c.closed_at_ms = at;
    c.group = std::move(group);
    return c;
}

// Whatever stopped the program, the sessions of its snapshot whose process is
// gone are Recently closed at the next start. After a reboot a row found only
// in Claude Code's files is gone too; after a restart of the program alone
// such a row says nothing, and it stays.
TEST(CarryOver, SnapshotSessionsWhoseProcessIsGoneBecomeRestartEntries) {
    const std::uint64_t boot = TickRig::kNow - TickRig::kUptime;
    struct Case {
        const char* what;
        std::uint64_t saved_at;
        bool in_prev_only;
        std::vector<std::string> closed;
    };
    const Case cases[] = {
        {"saved before the boot", boot - 1, false, {"adopted", "dead-pid", "gone"}},
        {"saved at the boot", boot, false, {"dead-pid", "gone"}},
        {"saved after the boot (a plain restart of the program)", boot + 1, false, {"dead-pid", "gone"}},
        {"current file unreadable, previous copy used", boot - 1, true, {"adopted", "dead-pid", "gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryRig rig;
        std::vector<core::ClosedSession> rows;
        for (const char* id : {"adopted", "dead-pid", "gone", "hooked", "live-pid"}) {
            rows.push_back(closed(id, boot - 30'000, std::string("w1-") + id));
            rows.back().program = std::string("/opt/claude/") + id;
        }
        const std::string text = serialize_snapshot({c.saved_at, rows});
        if (c.in_prev_only) {
            test::write_file(rig.data / kLiveSnapshotFile, "{not json");
            test::write_file(rig.data / kPrevSnapshotFile, text);
        } else {
            test::write_file(rig.data / kLiveSnapshotFile, text);
        }
        rig.add_row("adopted", std::nullopt, "Adopted title");
        rig.edit("adopted", [](auto& r) { r.inferred = true; });
        rig.add_row("dead-pid", 41, "Its pid runs a shell now");
        rig.process(41, "bash");
        rig.add_row("live-pid", 42);
        rig.process(42, "claude");
        rig.add_row("hooked");  // a hook event reached it since the start
        test::LogCapture log;
        carry_over_restart_sessions(*rig.ctx, rig.services(), {});
        EXPECT_FALSE(fs::exists(rig.data / kLiveSnapshotFile));
        EXPECT_FALSE(fs::exists(rig.data / kPrevSnapshotFile));
        rig.ctx->store.see([&](const core::SessionStore& store) {
            std::vector<std::string> closed_ids;
            for (const auto& e : store.closed) {
                closed_ids.push_back(e.id);
                EXPECT_TRUE(e.restart) << e.id;
                EXPECT_FALSE(e.forgotten) << e.id;
                EXPECT_EQ(e.group, std::optional<std::string>("w1-" + e.id));
                // What a resume runs when no claude is on the search path.
                EXPECT_EQ(e.program, std::optional<std::string>("/opt/claude/" + e.id));
                EXPECT_FALSE(store.sessions.count(e.id)) << e.id;
            }
            std::sort(closed_ids.begin(), closed_ids.end());
            EXPECT_EQ(closed_ids, c.closed);
            EXPECT_TRUE(store.sessions.count("hooked"));
            EXPECT_TRUE(store.sessions.count("live-pid"));
            EXPECT_TRUE(log.contains({"sessions open at the last restart kept for Reopen all",
                                      "n=" + std::to_string(c.closed.size()), "from_registry=0"}));
        });
    }
}

TEST(CarryOver, StaleRegistryEntriesRunningRowsAndEarlierClosings) {
    DiscoveryRig rig;
    const std::uint64_t boot = TickRig::kNow - TickRig::kUptime;
    const std::uint64_t seen = boot - 100'000;
    test::write_file(rig.data / kLiveSnapshotFile,
                     serialize_snapshot({boot - 1,
                                         {closed("running", seen), closed("adopted", seen, "w9-1"),
                                          closed("same", seen), closed("earlier", seen)}}));
    rig.add_row("running", std::nullopt, "Hooked since the start");  // a hook event reached it
    rig.add_row("adopted", std::nullopt, "Adopted title");
    rig.edit("adopted", [](auto& r) {
        r.inferred = true;
        r.cwd = "/w/adopted";
    });
    rig.ctx->store.with([&](core::SessionStore& store) {
        store.closed = {closed("same", seen - 300'000), closed("earlier", seen - 300'001)};
        store.closed[0].forgotten = true;
        store.closed[0].last_prompt.reset();
    });
    core::RegistryEntry dup;
    dup.session_id = "same";
    core::RegistryEntry reg;
    reg.session_id = "from-registry";
    reg.started_at = boot - 50'000;  // no updated_at, no name
    reg.cwd = "/home/me/repo/";
    core::RegistryEntry bare;
    bare.session_id = "bare";
    test::LogCapture log;
    carry_over_restart_sessions(*rig.ctx, rig.services(), {dup, reg, bare});
    EXPECT_TRUE(log.contains({"kept for Reopen all", "n=5", "from_registry=3"}));

    rig.ctx->store.see([&](const core::SessionStore& store) {
        auto find = [&](const std::string& id) -> const core::ClosedSession* {
            for (const auto& c : store.closed)
                if (c.id == id) return &c;
            return nullptr;
        };
        EXPECT_FALSE(find("running"));
        EXPECT_TRUE(store.sessions.count("running"));
        ASSERT_TRUE(find("adopted"));
        EXPECT_FALSE(store.sessions.count("adopted"));
        EXPECT_EQ(find("adopted")->title, "Adopted title");
        EXPECT_EQ(find("adopted")->group, std::optional<std::string>("w9-1"));
        EXPECT_TRUE(find("adopted")->restart);
        // 300,000 ms earlier is the same closing: updated in place.
        ASSERT_TRUE(find("same"));
        EXPECT_EQ(find("same")->closed_at_ms, seen - 300'000);
        EXPECT_TRUE(find("same")->restart);
        EXPECT_FALSE(find("same")->forgotten);
        // 300,001 ms earlier is replaced by the row.
        EXPECT_EQ(find("earlier")->closed_at_ms, seen);
        EXPECT_TRUE(find("earlier")->restart);
        ASSERT_TRUE(find("from-registry"));
        EXPECT_EQ(find("from-registry")->project, "repo");
        EXPECT_EQ(find("from-registry")->title, "");
        EXPECT_EQ(find("from-registry")->closed_at_ms, boot - 50'000);
        ASSERT_TRUE(find("bare"));
        EXPECT_EQ(find("bare")->project, "");
        EXPECT_EQ(find("bare")->closed_at_ms, TickRig::kNow);
    });
}

// Only sessions whose Claude Code ran at the stop and is gone now are kept
// for reopening. A session whose process runs on under another id (a /clear
// while the program was stopped) is Recently closed, never kept beside the
// Claude Code that runs on; one closed with its window before the stop keeps
// that reason; one whose process is gone is kept, as before.
TEST(CarryOver, OnlySessionsOpenAtTheStopAreKept) {
    DiscoveryRig rig;
    const std::uint64_t saved = TickRig::kNow - 60'000;  // a restart of the program alone
    Snapshot snap{
        saved, {closed("cleared", saved), closed("window", saved - 20'000, "w1-2"), closed("gone", saved)}, {}};
    snap.processes["cleared"] = SnapshotProcess{77, 500};
    snap.processes["gone"] = SnapshotProcess{78, 600};
    test::write_file(rig.data / kLiveSnapshotFile, serialize_snapshot(snap));
    rig.process_started(77, "claude", 500);  // runs on as "after-clear"
    rig.add_row("after-clear", 77, "After the clear");
    rig.ctx->store.with([&](core::SessionStore& store) {
        auto w = closed("window", saved - 10'000, "w1-2");
        w.window_closed = true;
        store.closed = {w};
    });
    carry_over_restart_sessions(*rig.ctx, rig.services(), {});
    const auto entries = rig.closed();
    const auto find = [&](const std::string& id) -> std::optional<core::ClosedSession> {
        for (const auto& c : entries)
            if (c.id == id) return c;
        return std::nullopt;
    };
    ASSERT_TRUE(find("cleared"));
    EXPECT_FALSE(find("cleared")->restart);
    EXPECT_FALSE(find("cleared")->window_closed);
    ASSERT_TRUE(find("window"));
    EXPECT_TRUE(find("window")->window_closed);
    EXPECT_FALSE(find("window")->restart);
    EXPECT_EQ(find("window")->closed_at_ms, saved - 10'000);
    ASSERT_TRUE(find("gone"));
    EXPECT_TRUE(find("gone")->restart);
    EXPECT_FALSE(find("after-clear"));
}

TEST(CarryOver, NothingToCarryLogsNothingButStillDeletesTheFiles) {
    DiscoveryRig rig;
    test::write_file(rig.data / kPrevSnapshotFile, serialize_snapshot({TickRig::kNow, {}}));
    test::LogCapture log;
    carry_over_restart_sessions(*rig.ctx, rig.services(), {});
    EXPECT_FALSE(fs::exists(rig.data / kPrevSnapshotFile));
    EXPECT_FALSE(fs::exists(rig.data / "closed-sessions.json"));
    EXPECT_FALSE(log.contains({"Reopen all"}));
}

// A session that dies and a program that restarts soon after, before the
// dead row's five minutes are up: the closed entry the next start shows must
// still name the Claude Code it ran, which no file of Claude Code's records
// (a native install: no claude on the program's search path). The periodic
// snapshot may never have seen the session open, and a quit or a crash ends
// the program before the row retires.
TEST(Restart, ASessionThatDiedJustBeforeARestartKeepsTheProgramItRan) {
    const std::string exe = "/home/u/.local/share/claude/versions/2.1.346";
    enum class End { system_quit, person_quit, crash };
    struct Case {
        const char* what;
        bool pass_saw_it;  // a snapshot pass ran while the session was open
        End end;
    };
    const Case cases[] = {
        {"the system's quit; no pass saw it open", false, End::system_quit},
        {"the system's quit; a pass saw it open", true, End::system_quit},
        {"the person's Quit", false, End::person_quit},
        {"a crash", false, End::crash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryRig first;
        SnapshotServices snap_services;
        snap_services.wall = &first.clock;
        OpenSessionsSnapshot snapshot(first.ctx, snap_services);
        snapshot.pass();  // the thread's first pass, before the session starts

        // The session starts, as Claude Code and its hooks leave it.
        first.clock.advance(1'000);
        const fs::path transcript = first.add_transcript("p", "s1.jsonl", 0, "Say hello");
        set_mtime(transcript, first.clock.now_ms());
        first.add_registry("4242.json", R"({"sessionId":"s1","pid":4242,"cwd":"/work/p","status":"idle","updatedAt":)" +
                                            std::to_string(first.clock.now_ms()) + "}");
        first.add_row("s1", 4242, "Say hello");
        first.edit("s1", [&](auto& r) {
            r.cwd = "/work/p";
            r.transcript_path = transcript.string();
        });
        first.process(4242, "2.1.346", "claude", exe);
        MaintenanceTick tick(first.ctx, first.services());
        for (int i = 0; i < 2; ++i) {
            first.clock.advance(10'000);
            tick.run();
        }
        set_mtime(transcript, first.clock.now_ms() - 15'000);  // the answer
        ASSERT_EQ(first.row("s1")->program, std::optional<std::string>(exe));
        if (c.pass_saw_it) snapshot.pass();

        // Killed: its registry file stays behind; the next tick finds it dead.
        first.processes->table.clear();
        first.clock.advance(5'000);
        tick.run();
        ASSERT_EQ(first.row("s1")->status, Status::Dead);
        first.clock.advance(1'000);
        switch (c.end) {
            case End::system_quit:
                snapshot.keep_for_next_start();
                // What the failing start's log showed: no session to keep.
                if (!c.pass_saw_it) {
                    EXPECT_TRUE(deserialize_snapshot(*first.ctx->disk, first.data / kLiveSnapshotFile)->sessions.empty());
                }
                break;
            case End::person_quit:
                remove_live_snapshots(*first.ctx->disk, first.data);
                break;
            case End::crash:
                break;
        }

        // The next start, on the same folders.
        DiscoveryRig next;
        next.claude = first.claude;
        next.data = next.ctx->data_dir = first.data;
        next.clock.set(first.clock.now_ms() + 10'000);
        next.ctx->store.with([&](core::SessionStore& store) {
            store.closed = load_closed_sessions(*next.ctx->disk, next.data);
        });
        discover_and_carry_over(*next.ctx, next.services());
        MaintenanceTick(next.ctx, next.services()).run();
        EXPECT_FALSE(next.row("s1"));
        const auto closed = next.closed();
        const auto entry = std::find_if(closed.begin(), closed.end(), [](const auto& e) { return e.id == "s1"; });
        ASSERT_NE(entry, closed.end());
        EXPECT_FALSE(entry->forgotten);
        EXPECT_EQ(entry->title, "Say hello");
        // What the resume from its row runs.
        EXPECT_EQ(entry->program, std::optional<std::string>(exe));
    }
}

// A transcript written just before the start says "working"; that must not
// outlast the session's real state when no hook event comes to correct it.
TEST(Discovery, ARecentWriteShowsWorkingOnlyUntilTheSessionSaysOtherwise) {
    struct Case {
        const char* what;
        const char* registry_status;  // none: no registry file at all
        std::uint64_t report_age;     // of the registry's report
        bool written_again;           // the transcript changes before the tick
        Status after_discovery, after_tick;
    };
    const Case cases[] = {
        {"the registry says idle", "idle", 114'000, false, Status::Idle, Status::Idle},
        {"the registry says waiting: a prompt is open", "waiting", 114'000, false, Status::Attention,
         Status::Attention},
        {"the registry says busy", "busy", 2'000, false, Status::Working, Status::Working},
        {"no registry, no further write", nullptr, 0, false, Status::Working, Status::Idle},
        {"no registry, still writing", nullptr, 0, true, Status::Working, Status::Working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryRig rig;
        const fs::path t = rig.add_transcript("p", "s1.jsonl", 5'000);
        if (c.registry_status) {
            rig.add_registry("4242.json", R"({"sessionId":"s1","pid":4242,"status":")" +
                                              std::string(c.registry_status) + R"(","updatedAt":)" +
                                              std::to_string(TickRig::kNow - c.report_age) + "}");
            rig.process(4242, "2.1.346", "claude", "/home/u/.local/share/claude/versions/2.1.346");
        }
        discover_and_carry_over(*rig.ctx, rig.services());
        ASSERT_TRUE(rig.row("s1"));
        EXPECT_EQ(rig.row("s1")->status, c.after_discovery);

        rig.clock.advance(10'000);
        if (c.written_again) set_mtime(t, rig.clock.now_ms() - 1'000);
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        ASSERT_TRUE(rig.row("s1"));
        EXPECT_EQ(rig.row("s1")->status, c.after_tick);
    }
}

// Claude Code's registry says "waiting" while a permission prompt is open in
// the terminal: after a restart nothing else tells of it.
TEST(Discovery, ASessionBlockedOnAPromptAtTheStartNeedsThePersonUntilItGoesOn) {
    struct Case {
        const char* what;
        const char* then;  // the registry's next status
        Status after;
    } cases[] = {
        {"still waiting", "waiting", Status::Attention},
        {"allowed in the terminal: back at work", "busy", Status::Working},
        {"refused in the terminal: back at its input", "idle", Status::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveryRig rig;
        rig.add_transcript("p", "s1.jsonl", 200'000);
        auto registry = [&](const std::string& status, std::uint64_t at) {
            rig.add_registry("4242.json", R"({"sessionId":"s1","pid":4242,"cwd":"/work/p","status":")" + status +
                                              R"(","updatedAt":)" + std::to_string(at) + "}");
        };
        registry("waiting", TickRig::kNow - 150'000);
        rig.process(4242, "2.1.346", "claude", "/home/u/.local/share/claude/versions/2.1.346");
        discover_and_carry_over(*rig.ctx, rig.services());
        ASSERT_TRUE(rig.row("s1"));
        EXPECT_EQ(rig.row("s1")->status, Status::Attention);
        EXPECT_EQ(counted_status(*rig.row("s1")), Status::Attention);  // one of "needs you"
        ASSERT_EQ(rig.toasts.size(), 1u);
        EXPECT_EQ(rig.toasts[0].first.kind, ToastKind::Attention);
        EXPECT_EQ(rig.toasts[0].first.key, "s1");
        EXPECT_EQ(rig.toasts[0].first.message, core::kAttentionFallback);

        rig.clock.advance(20'000);
        registry(c.then, rig.clock.now_ms() - 1'000);
        MaintenanceTick tick(rig.ctx, rig.services());
        tick.run();
        ASSERT_TRUE(rig.row("s1"));
        EXPECT_EQ(rig.row("s1")->status, c.after);
        EXPECT_EQ(rig.toasts.size(), 1u);  // one prompt, one toast
    }
}

TEST(Discovery, AllStepsOnAFixtureTree) {
    DiscoveryRig rig;
    fs::create_directories(rig.claude / "sessions");
    rig.add_transcript("p", "ran-before.jsonl", 60'000, "Was running");
    rig.add_transcript("p", "still-running.jsonl", 60'000, "Still running");
    rig.add_registry("9.json", R"({"sessionId":"still-running","pid":4242,"updatedAt":)" +
                                   std::to_string(TickRig::kNow - 2'000) + "}");
    rig.process(4242, "claude");
    discover_and_carry_over(*rig.ctx, rig.services());
    EXPECT_FALSE(rig.row("ran-before"));
    ASSERT_TRUE(rig.row("still-running"));
    EXPECT_EQ(rig.row("still-running")->claude_pid, std::optional<std::uint32_t>(4242));
    auto saved = load_closed_sessions(*rig.ctx->disk, rig.data);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, "ran-before");
    EXPECT_EQ(saved[0].title, "Was running");
}

}  // namespace
}  // namespace tallyhand::app
