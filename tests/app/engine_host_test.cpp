// The engine thread on an in-memory disk, a clock that moves only when told
// and a watcher channel the test feeds: start-up, ingest, the loop's timers,
// and the two ways tracking keeps going (undeletable files, a lost watch).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/asks/prompts.hpp"
#include "app/engine/engine_host.hpp"
#include "app/engine/maintenance.hpp"
#include "app/engine/settled_prompts.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/json.hpp"
#include "core/naming.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::MemoryDisk;

const fs::path kData = "/data";
const fs::path kSpool = kData / "spool";
const fs::path kQuarantine = kData / "spool-quarantine";
constexpr std::uint64_t kStart = 1'800'000'000'000;


std::string event(const std::string& kind, const std::string& session, const std::string& extra = "") {
    return R"({"event":")" + kind + R"(","payload":{"session_id":")" + session + R"(","cwd":"/w/)" + session + "\"" +
           extra + "}}";
}

struct Rig {
    test::CtxRig base{kData};
    std::shared_ptr<SharedCtx> ctx = base.ctx;
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>();
    ManualClock clock{kStart};
    std::pair<Sender<FolderChange>, Receiver<FolderChange>> channel = make_channel<FolderChange>();
    std::optional<Sender<FolderChange>> sender{std::move(channel.first)};
    int pushes = 0, drops = 0, ticks = 0, ask_shows = 0, watch_starts = 0;
    bool watch_fails = false, asks_waiting = false, ask_visible = false;
    std::vector<std::string> steps;  // start-up steps that report themselves

    Rig() {
        ctx->disk = disk;
        ctx->store.with([&](core::SessionStore& store) { store.clock = std::make_unique<test::ClockRef>(clock); });
        disk->add_dir(kData);
    }

    EngineServices services() {
        EngineServices s;
        s.wall = &clock;
        s.steady = &clock;
        s.toasts.settings = [] { return Settings{}; };
        s.toasts.popup_in_view = [] { return false; };
        s.toasts.foreground_chain = [] { return std::vector<std::uint32_t>{}; };
        s.toasts.wall = &clock;
        s.watch_folder = [this](const fs::path& folder) -> Result<FolderWatchStream> {
            ++watch_starts;
            steps.push_back("watch " + folder.string());
            if (watch_fails) return err("inotify is out of watches");
            disk->add_dir(folder);
            if (!sender) {
                channel = make_channel<FolderChange>();
                sender.emplace(std::move(channel.first));
            }
            return FolderWatchStream{nullptr, std::move(channel.second)};
        };
        // The wait never blocks: an empty channel is the wait running out.
        s.receive = [](Receiver<FolderChange>& r, std::chrono::milliseconds) { return r.try_recv(); };
        s.sleep = [](std::chrono::milliseconds) {};
        s.start_thread = [this](std::string name, std::function<void()>) -> Result<void> {
            steps.push_back("thread " + name);
            return err("Resource temporarily unavailable");
        };
        s.push_ui_state = [this] {
            ++pushes;
            steps.push_back("push");
        };
        s.drop_prompts_of_ended_sessions = [this] { ++drops; };
        s.asks_empty = [this] { return !asks_waiting; };
        s.ask_window_visible = [this] { return ask_visible; };
        s.show_ask_window = [this] { ++ask_shows; };
        s.discover_sessions = [this] { steps.push_back("discover"); };
        s.carry_over_sessions = [this] { steps.push_back("carry over"); };
        s.maintenance_tick = [this] { ++ticks; };
        s.periodic_threads = {{"tallyhand-restart", "failed to start the open-sessions snapshot", [] {}},
                              {"tallyhand-tokens", "failed to start the token tally", [] {}}};
        return s;
    }

    void send(const fs::path& p) { ASSERT_TRUE(sender->send(FolderChange{FolderChange::Kind::path, p})); }
    bool tracked(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.count(id) > 0; });
    }
    // A copy of the row.
    core::TrackedSession row(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.at(id); });
    }
    std::size_t toasts_shown() {
        std::size_t n = 0;
        for (const auto& c : dynamic_cast<platform::fake::FakeToasts&>(*ctx->toasts).calls()) n += c.shown;
        return n;
    }
};

TEST(EngineStartUp, StepsRunInOrderAndReplayRaisesNoToast) {
    test::LogCapture log;
    Rig rig;
    // Work that finished while the program was not running: a prompt and its Stop.
    rig.disk->add_file(kSpool / "a.json", event("UserPromptSubmit", "5e551", R"(,"prompt":"fix the build")"), 1);
    rig.disk->add_file(kSpool / "b.json", event("Stop", "5e551"), 2);
    rig.disk->add_file(kSpool / "bad.json", "{not json", 3);
    rig.disk->add_file(kData / "session-names.json", R"({"5e551": "Build fixer", "5e559": 4})");

    EngineHost host(rig.ctx, rig.services());
    host.start_up();

    EXPECT_TRUE(rig.tracked("5e551"));
    EXPECT_EQ(rig.row("5e551").custom_name, "Build fixer");
    EXPECT_EQ(rig.toasts_shown(), 0u) << "an event from before the start raised a toast";
    EXPECT_FALSE(rig.disk->stat(kSpool / "a.json").ok());
    EXPECT_TRUE(rig.disk->stat(kQuarantine / "bad.json").ok());
    EXPECT_TRUE(log.contains({"spool replay complete", "replayed=2", "quarantined=1", "discarded_old=0"}));

    // Discovery, carry-over, the first push, the threads, then the watch; the
    // gap sweep found nothing, so there is no second push.
    const std::vector<std::string> order{"discover",
                                         "carry over",
                                         "push",
                                         "thread tallyhand-restart",
                                         "thread tallyhand-tokens",
                                         "watch " + kSpool.string()};
    EXPECT_EQ(rig.steps, order);
    EXPECT_TRUE(log.contains({"failed to start the open-sessions snapshot", "Resource temporarily unavailable"}));
    EXPECT_TRUE(log.contains({"failed to start the token tally"}));
    EXPECT_FALSE(log.contains({"gap swept"}));
    EXPECT_TRUE(host.watching());
}

TEST(EngineStartUp, ClosedListKeepsTheNewestRecordOfEachIdNewestFirst) {
    Rig rig;
    const std::string tagged = "<command-name>/review</command-name> the parser";
    const std::uint64_t t = kStart - 1000;
    auto rec = [](const std::string& id, std::uint64_t at, const std::string& title) {
        return R"({"id":")" + id + R"(","project":"p","title":)" + json::compact(json::Value(title)) +
               R"(,"closedAtMs":)" + std::to_string(at) + "}";
    };
    rig.disk->add_file(kData / "closed-sessions.json",
                       "[" + rec("a", t - 5, "old a") + "," + rec("b", t, "first b") + "," + rec("a", t - 1, "new a") +
                           "," + rec("b", t, "second b") + "," + rec("c", t - 9, tagged) + "," +
                           rec("d", t - 10, "<>") + "," + rec("e", kStart - 40ull * kMsPerDay, "too old") + "]");
    EngineHost host(rig.ctx, rig.services());
    host.start_up();

    rig.ctx->store.see([&](const core::SessionStore& store) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : store.closed) got.emplace_back(r.id, r.title);
        auto derived = core::title_from_text(tagged);
        ASSERT_TRUE(derived.has_value());
        const std::vector<std::pair<std::string, std::string>> want{
            {"b", "first b"}, {"a", "new a"}, {"c", core::clean_title(*derived)}, {"d", "<>"}, {"e", "too old"}};
        EXPECT_EQ(got, want);
        // The limits of the settings hold (a week by default): the old record is
        // forgotten, and the changed list is written back at once.
        EXPECT_TRUE(store.closed.back().forgotten);
        EXPECT_FALSE(store.closed[0].forgotten);
        EXPECT_FALSE(store.closed_dirty);
        EXPECT_NE(rig.disk->read(kData / "closed-sessions.json", 1 << 20)->find("\"forgotten\": true"),
                  std::string::npos);
    });
}

TEST(EngineStartUp, EmptySpoolStillReportsTheReplay) {
    test::LogCapture log;
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();
    EXPECT_TRUE(log.contains({"spool replay complete", "replayed=0", "quarantined=0", "discarded_old=0"}));
    EXPECT_EQ(rig.pushes, 1);
}

TEST(EngineStartUp, HookScriptsAreRewrittenWhenTheirBytesOrTheirOwnershipDiffer) {
    test::LogCapture log;
    Rig rig;
    rig.disk->add_file("/src/tallyhand-hook.ps1", "ps1 v2");
    rig.disk->add_file("/src/tallyhand-hook.sh", "sh v1");
    rig.disk->add_file("/src/tallyhand-hook-helper", "helper v1");
    rig.disk->add_file(kData / "hooks" / "tallyhand-hook.ps1", "ps1 v1");
    rig.disk->add_file(kData / "hooks" / "tallyhand-hook.sh", "sh v1");
    rig.disk->add_file(kData / "hooks" / "tallyhand-hook-helper", "helper v1");
    std::vector<std::string> written;
    EngineServices s = rig.services();
    s.hook_scripts_source = [] { return std::optional<fs::path>("/src"); };
    s.write_hook_file = [&](const fs::path& p, std::string_view bytes) -> Result<void, std::error_code> {
        written.push_back(p.filename().string());
        return rig.disk->replace(p, bytes);
    };
    EngineHost host(rig.ctx, s);

    EXPECT_EQ(host.refresh_hook_scripts(), std::vector<std::string>{"tallyhand-hook.ps1"});
    EXPECT_TRUE(log.contains({"installed hook scripts refreshed", "tallyhand-hook.ps1"}));
    EXPECT_EQ(written, std::vector<std::string>{"tallyhand-hook.ps1"});
    EXPECT_EQ(*rig.disk->read(kData / "hooks" / "tallyhand-hook.ps1", 100), "ps1 v2");

    // Identical now: no write.
    EXPECT_TRUE(host.refresh_hook_scripts().empty());
    EXPECT_EQ(written.size(), 1u);

    // Without the hooks folder nothing is written and no folder is made.
    Rig bare;
    bare.disk->add_file("/src/tallyhand-hook.sh", "sh v1");
    EngineServices t = bare.services();
    t.hook_scripts_source = s.hook_scripts_source;
    t.write_hook_file = [&](const fs::path& p, std::string_view) -> Result<void, std::error_code> {
        written.push_back(p.filename().string());
        return {};
    };
    EngineHost bare_host(bare.ctx, t);
    EXPECT_TRUE(bare_host.refresh_hook_scripts().empty());
    EXPECT_EQ(written.size(), 1u);
    EXPECT_FALSE(bare.disk->stat(kData / "hooks").ok());
}

// Only the installer puts a script in place: a copy missing from the hooks
// folder (the Windows script here) is not made by the refresh.
TEST(EngineStartUp, AMissingHookScriptIsNotCreated) {
    Rig rig;
    rig.disk->add_file("/src/tallyhand-hook.ps1", "ps1 v2");
    rig.disk->add_file("/src/tallyhand-hook.sh", "sh v2");
    rig.disk->add_file("/src/tallyhand-hook-helper", "helper v2");
    rig.disk->add_file(kData / "hooks" / "tallyhand-hook.sh", "sh v1");
    EngineServices s = rig.services();
    s.hook_scripts_source = [] { return std::optional<fs::path>("/src"); };
    s.write_hook_file = [&](const fs::path& p, std::string_view bytes) -> Result<void, std::error_code> {
        return rig.disk->replace(p, bytes);
    };
    EngineHost host(rig.ctx, s);
    EXPECT_EQ(host.refresh_hook_scripts(), (std::vector<std::string>{"tallyhand-hook-helper", "tallyhand-hook.sh"}));
    EXPECT_FALSE(rig.disk->exists(kData / "hooks" / "tallyhand-hook.ps1"));
    EXPECT_EQ(*rig.disk->read(kData / "hooks" / "tallyhand-hook.sh", 100), "sh v2");

    // Without the POSIX script installed its helper is not brought either.
    Rig other;
    other.disk->add_file("/src/tallyhand-hook.sh", "sh v2");
    other.disk->add_file("/src/tallyhand-hook-helper", "helper v2");
    other.disk->add_dir(kData / "hooks");
    EngineServices t = other.services();
    t.hook_scripts_source = s.hook_scripts_source;
    t.write_hook_file = [&](const fs::path& p, std::string_view bytes) -> Result<void, std::error_code> {
        return other.disk->replace(p, bytes);
    };
    EngineHost other_host(other.ctx, t);
    EXPECT_TRUE(other_host.refresh_hook_scripts().empty());
    EXPECT_TRUE(other.disk->names(kData / "hooks").empty());
}

// Claude Code runs the installed copies as the user: one with the right bytes
// that another user owns, that has a second name someone else can write
// through, a link, or the wrong mode is replaced, by rename, all the same.
TEST(EngineStartUp, HookScriptsOfTheRightBytesButNotTheUsersOwnAreReplaced) {
    struct Case {
        const char* what;
        bool own;
        std::uint64_t links;
        std::uint32_t mode;
        bool link;
        bool replaced;
        bool folder = false;
    } cases[] = {
        {"the user's own, 0700", true, 1, 0700, false, false},
        {"owned by another user", false, 1, 0700, false, true},
        {"a second hard link", true, 2, 0700, false, true},
        {"group-writable", true, 1, 0770, false, true},
        {"a link", true, 1, 0, true, true},
        // No rename replaces a folder: it is moved aside first.
        {"a folder", true, 1, 0, false, true, true},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        Rig rig;
        rig.disk->add_file("/src/tallyhand-hook.sh", "sh v1");
        const fs::path installed = kData / "hooks" / "tallyhand-hook.sh";
        if (c.folder) {
            rig.disk->add_dir(installed);
            rig.disk->add_file(installed / "inside", "x");
        } else if (c.link) {
            rig.disk->add_symlink(installed);
        } else {
            rig.disk->add_file(installed, "sh v1");
            rig.disk->set_facts(installed, c.own, c.links, c.mode);
        }
        EngineServices s = rig.services();
        s.hook_scripts_source = [] { return std::optional<fs::path>("/src"); };
        s.write_hook_file = [&](const fs::path& p, std::string_view bytes) -> Result<void, std::error_code> {
            return rig.disk->replace(p, bytes);
        };
        EngineHost host(rig.ctx, s);
        EXPECT_EQ(host.refresh_hook_scripts().size(), c.replaced ? 1u : 0u) << c.what;
        EXPECT_EQ(rig.disk->contents(installed), "sh v1") << c.what;
        EXPECT_FALSE(disk::untrusted(*rig.disk->stat(installed))) << c.what;
        EXPECT_EQ(log.contains({"installed hook file is not the user's own"}), c.replaced && c.mode != 0770) << c.what;
        if (c.folder) {
            EXPECT_TRUE(rig.disk->exists(kQuarantine / "tallyhand-hook.sh" / "inside"));
        }
    }

    // Without a source to replace it from, another user's copy only goes.
    Rig rig;
    const fs::path installed = kData / "hooks" / "tallyhand-hook.sh";
    rig.disk->add_file(installed, "sh v1");
    rig.disk->set_facts(installed, false, 1, 0700);
    EngineHost host(rig.ctx, rig.services());
    EXPECT_TRUE(host.refresh_hook_scripts().empty());
    EXPECT_FALSE(rig.disk->exists(installed));
    EXPECT_EQ(rig.disk->contents(kQuarantine / "tallyhand-hook.sh"), "sh v1");
}

TEST(EngineIngest, FilesAreAppliedQuarantinedDeletedOrLeftAlone) {
    test::LogCapture log;
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    const std::uint64_t old = kStart - 25ull * 3600 * 1000;
    struct Case {
        const char* name;
        std::string bytes;
        bool applied;
        bool stays;  // still in the spool afterwards
        bool quarantined;
    } cases[] = {
        {"event.json", event("SessionStart", "e1"), true, false, false},
        {"event.tmp", event("SessionStart", "e2"), false, true, false},
        {"event.JSON", event("SessionStart", "e3"), false, true, false},
        {"noext", event("SessionStart", "e4"), false, true, false},
        {"broken.json", "{\"event\":", false, false, true},
        {"stale.json",
         R"({"event":"SessionStart","receivedAt":)" + std::to_string(old) + R"(,"payload":{"session_id":"e5"}})", false,
         false, false},
    };
    for (const auto& c : cases) {
        rig.disk->add_file(kSpool / c.name, c.bytes);
        EXPECT_EQ(host.ingest_spool_file(kSpool / c.name), c.applied) << c.name;
        EXPECT_EQ(rig.disk->stat(kSpool / c.name).ok(), c.stays) << c.name;
        EXPECT_EQ(rig.disk->stat(kQuarantine / c.name).ok(), c.quarantined) << c.name;
    }
    EXPECT_TRUE(rig.tracked("e1"));
    for (const char* id : {"e2", "e3", "e4", "e5"}) EXPECT_FALSE(rig.tracked(id)) << id;
    EXPECT_TRUE(log.contains({"quarantining malformed spool file", "broken.json"}));
    EXPECT_FALSE(host.ingest_spool_file(kSpool / "gone.json"));
    EXPECT_EQ(rig.pushes, 0) << "ingest alone never pushes";
}

// An id that no Claude Code session can have would reach file names, links
// and the saved shelves: such an event never becomes a row, whichever road
// brings it in.
TEST(EngineIngest, ImpossibleSessionIdsAreQuarantinedOnEveryRoad) {
    const std::string ids[] = {"../../etc/passwd", "abc;touch x", "ab\\nINFO forged", "", std::string(65, 'a')};
    const char* roads[] = {"start-up replay", "live watcher", "safety sweep"};
    for (const char* road : roads) {
        SCOPED_TRACE(road);
        test::LogCapture log;
        Rig rig;
        EngineHost host(rig.ctx, rig.services());
        auto plant = [&] {
            int n = 0;
            for (const auto& id : ids)
                rig.disk->add_file(kSpool / ("bad" + std::to_string(n++) + ".json"), event("SessionStart", id), 1);
            rig.disk->add_file(kSpool / "good.json", event("SessionStart", "0a1b-ff"), 1);
        };
        if (std::string(road) == "start-up replay") plant();
        host.start_up();
        if (std::string(road) == "live watcher") {
            plant();
            for (const auto& name : rig.disk->names(kSpool)) host.ingest_spool_file(kSpool / name);
        } else if (std::string(road) == "safety sweep") {
            plant();
            rig.clock.advance(kWatchedSweepEverySeconds * 1000);
            host.turn();
        }
        EXPECT_TRUE(rig.tracked("0a1b-ff"));
        EXPECT_EQ(rig.ctx->store.see([](const core::SessionStore& store) { return store.sessions.size(); }), 1u);
        EXPECT_TRUE(rig.disk->names(kSpool).empty());
        // An empty id never was an event; the others are moved aside.
        EXPECT_EQ(rig.disk->names(kQuarantine).size(), std::size(ids));
        EXPECT_TRUE(log.contains({"quarantining malformed spool file", "bad1.json", "not a session id"}));
    }
}

TEST(EngineLoop, ABurstIsIngestedBeforeOnePush) {
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();
    rig.pushes = 0;
    for (int i = 0; i < 10; ++i) {
        const fs::path p = kSpool / ("f" + std::to_string(i) + ".json");
        rig.disk->add_file(p, event("SessionStart", "b" + std::to_string(i)));
        rig.send(p);
    }
    host.turn();
    EXPECT_EQ(rig.pushes, 1);
    EXPECT_EQ(rig.drops, 1);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rig.tracked("b" + std::to_string(i)));

    // A batch that applies nothing (only a malformed file) pushes nothing.
    rig.disk->add_file(kSpool / "bad.json", "[]");
    rig.send(kSpool / "bad.json");
    host.turn();
    EXPECT_EQ(rig.pushes, 1);
}

// The session's own events say nothing of its open permission prompts (its
// Stop and next prompt come while its background agents' prompts wait; a
// message typed while the dialog is open brings a prompt event of its own):
// the prompts stay. The loop looks at the open prompts every 400 ms, and the
// one whose hook took its request back leaves then.
TEST(EngineLoop, NoSessionEventTakesAPromptAwayTheLookAtOpenPromptsDoes) {
    Rig rig;
    EngineServices s = rig.services();
    TickServices tick;
    tick.wall = &rig.clock;
    PromptServices prompts;
    prompts.disk = rig.disk;
    prompts.clock = &rig.clock;
    tick.drop_perms_claude_left = [&](const std::vector<PermLeft>& left) {
        return drop_perms_claude_left(*rig.ctx, prompts, left);
    };
    int looks = 0;
    HeldRows held;
    s.check_open_prompts = [&] {
        ++looks;
        return check_open_prompts(*rig.ctx, tick, held);
    };
    EngineHost host(rig.ctx, s);
    host.start_up();
    for (const char* id : {"p-agent", "p-own"}) {
        rig.disk->add_file(kData / "perms" / (std::string(id) + ".json"), "{}", kStart);
        auto p = std::make_shared<PendingPerm>();
        p->id = id;
        p->session_id = "5e1";
        p->received_at_ms = kStart - 2'000;
        rig.ctx->prompts->add_perm(p);
    }
    const auto timed = [&](const std::string& kind) {
        std::string e = event(kind, "5e1");
        return e.insert(1, R"("receivedAt":)" + std::to_string(kStart - 1'000) + ",");
    };
    const std::pair<const char*, std::string> files[] = {
        {"a.json", timed("UserPromptSubmit")}, {"b.json", timed("Stop")}, {"c.json", timed("UserPromptSubmit")}};
    for (const auto& [name, bytes] : files) {
        rig.disk->add_file(kSpool / name, bytes);
        rig.send(kSpool / name);
    }
    host.turn();
    EXPECT_EQ(looks, 0);  // not due yet
    rig.clock.advance(kPromptCheckMs);
    host.turn();
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 2u);

    // The session's own agent's hook ends (Esc in the terminal).
    ASSERT_TRUE(rig.disk->remove(kData / "perms" / "p-own.json"));
    host.turn();
    EXPECT_EQ(looks, 1);
    rig.clock.advance(kPromptCheckMs);
    host.turn();
    EXPECT_EQ(looks, 2);
    const auto left = rig.ctx->prompts->snapshot_perms();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->id, "p-agent");
}

// While a permission prompt is open the loop turns every 400 ms, so a prompt
// whose hook ended leaves within a second. At rest with the watch running it
// waits for its next timer (every 2 s only while a question waits), and a
// prompt added on another thread ends that wait at once.
TEST(EngineLoop, TheLoopRestsUntilItsNextTimerOrANewPrompt) {
    Rig rig;
    EngineServices s = rig.services();
    std::vector<std::chrono::milliseconds> waits;
    std::function<Received<FolderChange>(Receiver<FolderChange>&, std::chrono::milliseconds)> wait_how =
        [](Receiver<FolderChange>& r, std::chrono::milliseconds) { return r.try_recv(); };
    s.receive = [&](Receiver<FolderChange>& r, std::chrono::milliseconds wait) {
        waits.push_back(wait);
        return wait_how(r, wait);
    };
    bool open = true;
    s.check_open_prompts = [&] { return open; };
    s.on_prompt_added = [&](std::function<void()> added) { rig.ctx->prompts->on_added(std::move(added)); };
    EngineHost host(rig.ctx, s);
    host.start_up();
    const auto turn_after_check = [&] {
        rig.clock.advance(kPromptCheckMs);
        host.turn();  // looks at the prompts at its end
        waits.clear();
        host.turn();
        return waits.at(0);
    };
    EXPECT_EQ(turn_after_check(), kEngineWait);
    open = false;
    // The tick is next, 10 s after the start-up's.
    EXPECT_EQ(turn_after_check(), kRestingEngineWait - std::chrono::milliseconds(2 * kPromptCheckMs));
    rig.asks_waiting = true;
    EXPECT_EQ(turn_after_check(), std::chrono::seconds(kAskCheckEverySeconds) - std::chrono::milliseconds(3 * kPromptCheckMs));
    rig.asks_waiting = false;
    open = true;
    EXPECT_EQ(turn_after_check(), kEngineWait);
    open = false;
    rig.clock.advance(kPromptCheckMs);
    host.turn();

    // A prompt that comes while the loop rests wakes it, and is looked at.
    std::atomic<bool> waiting{false};
    wait_how = [&](Receiver<FolderChange>& r, std::chrono::milliseconds wait) {
        waiting = true;
        return r.recv_for(wait);
    };
    std::thread hook([&] {
        while (!waiting) std::this_thread::yield();
        PendingPerm perm;
        perm.id = "p1";
        rig.ctx->prompts->add_perm(std::make_shared<PendingPerm>(std::move(perm)));
    });
    waits.clear();
    const auto started = std::chrono::steady_clock::now();
    host.turn();
    hook.join();
    ASSERT_GT(waits.at(0), std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the prompt did not wake the loop";
    open = true;
    rig.clock.advance(kPromptCheckMs);
    wait_how = [](Receiver<FolderChange>& r, std::chrono::milliseconds) { return r.try_recv(); };
    waits.clear();
    host.turn();
    EXPECT_EQ(waits.at(0), kEngineWait);
}

// A session that ends is in the closed list's file when its batch is done, not
// only at the next tick: a quit in between would leave the next start only
// what Claude Code's files say of it, and they name no program to resume with.
TEST(EngineLoop, ASessionThatEndsIsOnDiskBeforeTheNextTick) {
    Rig rig;
    EngineServices s = rig.services();
    s.maintenance_tick = [] {};  // a tick would write the file too
    EngineHost host(rig.ctx, s);
    host.start_up();
    rig.disk->add_file(kSpool / "a.json", event("UserPromptSubmit", "5e7", R"(,"prompt":"fix the build")"));
    rig.send(kSpool / "a.json");
    host.turn();
    const std::string exe = "/home/u/.local/share/claude/versions/2.1.346";
    rig.ctx->store.with([&](core::SessionStore& store) { store.sessions.at("5e7").program = exe; });

    rig.disk->add_file(kSpool / "b.json", event("SessionEnd", "5e7", R"(,"reason":"prompt_input_exit")"));
    rig.send(kSpool / "b.json");
    host.turn();
    ASSERT_FALSE(rig.tracked("5e7"));
    const auto saved = load_closed_sessions(*rig.disk, kData);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, "5e7");
    EXPECT_EQ(saved[0].program, exe);
}

TEST(EngineLoop, TimersSweepTickAndBringBackTheAskWindow) {
    test::LogCapture log;
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();
    rig.pushes = 0;

    // A file the watcher never reported waits for the sweep, which runs once a minute while the
    // watch runs.
    rig.disk->add_file(kSpool / "missed.json", event("SessionStart", "a1"));
    const std::uint64_t listed = rig.disk->asks_of(kSpool);

    // Ask window: nothing while no question waits, even when hidden.
    EXPECT_EQ(rig.ask_shows, 0);
    rig.clock.advance(2000);  // 2 s since start
    host.turn();
    EXPECT_EQ(rig.ask_shows, 0);
    rig.asks_waiting = true;
    rig.ask_visible = true;
    rig.clock.advance(2000);
    host.turn();
    EXPECT_EQ(rig.ask_shows, 0) << "the window is shown already";
    rig.ask_visible = false;
    rig.clock.advance(1000);
    host.turn();
    EXPECT_EQ(rig.ask_shows, 0) << "checked again before 2 s had passed";
    rig.clock.advance(1000);
    host.turn();
    EXPECT_EQ(rig.ask_shows, 1);

    // The tick, every 10 s from the start.
    EXPECT_EQ(rig.ticks, 0);
    rig.clock.set(kStart + 9'999);
    host.turn();
    EXPECT_EQ(rig.ticks, 0);
    rig.clock.set(kStart + 10'000);
    host.turn();
    EXPECT_EQ(rig.ticks, 1);
    rig.clock.set(kStart + 19'999);
    host.turn();
    EXPECT_EQ(rig.ticks, 1);
    rig.clock.set(kStart + 20'000);
    host.turn();
    EXPECT_EQ(rig.ticks, 2);

    EXPECT_FALSE(rig.tracked("a1"));
    rig.clock.set(kStart + kWatchedSweepEverySeconds * 1000 - 1);
    host.turn();
    EXPECT_FALSE(rig.tracked("a1")) << "swept before a minute had passed";
    EXPECT_EQ(rig.disk->asks_of(kSpool), listed) << "the folder was listed while the watch ran";
    EXPECT_EQ(rig.pushes, 0);
    rig.clock.set(kStart + kWatchedSweepEverySeconds * 1000);
    host.turn();
    EXPECT_TRUE(rig.tracked("a1"));
    EXPECT_EQ(rig.pushes, 1);
    EXPECT_TRUE(log.contains({"spool safety-net sweep ingested files the live watcher missed", "recovered=1"}));
}

// A file the watcher has seen but still holds back (the folder was not quiet
// long enough) is not "missed": the sweep leaves it alone while the watch runs
// and counts a file only once it is older than the watcher could take.
TEST(EngineLoop, TheSweepCountsOnlyFilesTheWatcherReallyMissed) {
    const auto grace = static_cast<std::uint64_t>(kWatcherGrace.count());
    const std::uint64_t every = kWatchedSweepEverySeconds * 1000;
    struct Case {
        const char* name;
        std::int64_t written_ms_before_sweep;  // negative: a time ahead of the clock
        bool delivered_after_sweep;            // the watcher reports it after the first sweep
        bool swept_first;                      // ingested by the first sweep
        bool warned;
    } cases[] = {
        {"just written, then reported", 100, true, false, false},
        {"just written, never reported", 100, false, false, true},
        {"at the edge of the grace", static_cast<std::int64_t>(grace) - 1, false, false, true},
        {"older than the grace", static_cast<std::int64_t>(grace), false, true, true},
        {"dated far ahead of the clock", -static_cast<std::int64_t>(grace) - 60'000, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Rig rig;
        EngineHost host(rig.ctx, rig.services());
        host.start_up();
        const fs::path p = kSpool / "young.json";
        rig.disk->add_file(
            p, event("SessionStart", "b1"),
            static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart + every) - c.written_ms_before_sweep));
        rig.clock.advance(every);
        host.turn();
        EXPECT_EQ(rig.tracked("b1"), c.swept_first);
        if (c.delivered_after_sweep) rig.send(p);
        // The next sweeps take what is left once it is old enough.
        for (std::uint64_t t = 0; t < grace + every; t += every) {
            rig.clock.advance(every);
            host.turn();
        }
        EXPECT_TRUE(rig.tracked("b1"));
        EXPECT_FALSE(rig.disk->stat(p).ok());
        EXPECT_EQ(log.contains({"safety-net sweep ingested", "recovered=1"}), c.warned);
    }
}

// Without a watch there is nothing to miss: the sweep takes every file at once
// and says nothing; a rescan (the watcher lost events) takes even a young one.
TEST(EngineLoop, SweepsWithoutAWatchOrOnARescanTakeYoungFilesAtOnce) {
    for (const bool rescan : {false, true}) {
        SCOPED_TRACE(rescan ? "rescan" : "no watch");
        test::LogCapture log;
        Rig rig;
        rig.watch_fails = !rescan;
        EngineHost host(rig.ctx, rig.services());
        host.start_up();
        rig.disk->add_file(kSpool / "new.json", event("SessionStart", "c1"), kStart);
        if (rescan) {
            ASSERT_TRUE(rig.sender->send(FolderChange{FolderChange::Kind::rescan, {}}));
            rig.sender.reset();
        } else {
            rig.clock.advance(1000);
        }
        host.turn();
        EXPECT_TRUE(rig.tracked("c1"));
        EXPECT_EQ(log.contains({"safety-net sweep ingested", "recovered=1"}), rescan);
    }
}

TEST(EngineLoop, AnUndeletableFileIsAppliedOnceAndItsFailureLoggedOnce) {
    test::LogCapture log;
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();

    const fs::path stuck = kSpool / "stuck.json";
    rig.disk->add_file(stuck, event("UserPromptSubmit", "d1", R"(,"prompt":"first")"));
    rig.disk->fail(MemoryDisk::Op::remove, stuck, std::errc::permission_denied);
    rig.send(stuck);
    host.turn();
    ASSERT_TRUE(rig.tracked("d1"));
    EXPECT_EQ(rig.row("d1").status, core::Status::Working);

    // A newer event says idle; the stuck file must not say "working" again.
    rig.disk->add_file(kSpool / "stop.json", event("Stop", "d1"));
    rig.send(kSpool / "stop.json");
    host.turn();
    for (int i = 0; i < 5; ++i) {
        rig.clock.advance(kWatchedSweepEverySeconds * 1000);
        host.turn();
    }
    EXPECT_EQ(rig.row("d1").status, core::Status::Idle);
    std::size_t logged = 0;
    for (const auto& line : log.lines())
        logged += line.find("failed to delete an applied spool file") != std::string::npos;
    EXPECT_EQ(logged, 1u);
    EXPECT_FALSE(log.contains({"safety-net sweep ingested"}));

    // The deletion keeps being tried and succeeds once the disk lets it.
    rig.disk->clear_failures();
    rig.clock.advance(kWatchedSweepEverySeconds * 1000);
    host.turn();
    EXPECT_FALSE(rig.disk->stat(stuck).ok());
    EXPECT_TRUE(host.applied_files().empty());
}

TEST(EngineLoop, AWatchThatCannotStartLeavesTheLoopSweepingAndIsRetried) {
    test::LogCapture log;
    Rig rig;
    rig.watch_fails = true;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();
    EXPECT_FALSE(host.watching());
    EXPECT_TRUE(log.contains({"spool watcher failed to start", "inotify is out of watches"}));
    EXPECT_FALSE(log.contains({"startup gap re-drain failed"}));
    EXPECT_FALSE(log.contains({"gap swept"}));

    // Still tracking: the sweep picks files up every second.
    rig.disk->add_file(kSpool / "a.json", event("SessionStart", "f1"));
    rig.clock.advance(1000);
    host.turn();
    EXPECT_TRUE(rig.tracked("f1"));

    // Retried every 30 s, logged once; once it works the loop watches again.
    for (int i = 0; i < 29; ++i) {
        rig.clock.advance(1000);
        host.turn();
    }
    EXPECT_EQ(rig.watch_starts, 2);
    rig.watch_fails = false;
    for (int i = 0; i < 30; ++i) {
        rig.clock.advance(1000);
        host.turn();
    }
    EXPECT_EQ(rig.watch_starts, 3);
    EXPECT_TRUE(host.watching());
    std::size_t logged = 0;
    for (const auto& line : log.lines()) logged += line.find("spool watcher failed to start") != std::string::npos;
    EXPECT_EQ(logged, 1u);

    // A channel that closes drops back to sweeping, logged once.
    rig.sender.reset();
    host.turn();
    EXPECT_FALSE(host.watching());
    EXPECT_TRUE(log.contains({"spool watcher channel closed"}));
}

// A spool that cannot be read: with no watch to fall back on, the person is
// told once, with the reason; while the watch runs it still brings every
// file, so a failed safety-net sweep tells nobody.
TEST(EngineLoop, ASpoolNeitherWatchedNorReadIsToldOnce) {
    for (const bool watch_fails : {true, false}) {
        SCOPED_TRACE(watch_fails ? "no watch" : "watched");
        Rig rig;
        rig.watch_fails = watch_fails;
        rig.disk->fail(test::MemoryDisk::Op::list, kSpool, std::errc::permission_denied);
        EngineHost host(rig.ctx, rig.services());
        host.start_up();
        for (int i = 0; i < 150; ++i) {
            rig.clock.advance(1000);
            host.turn();
        }
        std::vector<std::string> told;
        for (const auto& c : dynamic_cast<platform::fake::FakeToasts&>(*rig.ctx->toasts).calls())
            if (c.shown) told.push_back(c.builder.body);
        if (!watch_fails) {
            EXPECT_TRUE(told.empty());
            continue;
        }
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("cannot read its spool folder"), std::string::npos) << told[0];
        EXPECT_NE(told[0].find("Permission denied"), std::string::npos) << told[0];
    }
}

TEST(EngineLoop, ARescanRequestSweepsAtOnce) {
    Rig rig;
    EngineHost host(rig.ctx, rig.services());
    host.start_up();
    rig.disk->add_file(kSpool / "lost.json", event("SessionStart", "e1"));
    ASSERT_TRUE(rig.sender->send(FolderChange{FolderChange::Kind::rescan, {}}));
    rig.sender.reset();  // the restarted watch gets a fresh channel
    host.turn();
    EXPECT_TRUE(rig.tracked("e1"));
    EXPECT_TRUE(host.watching());
}

// Once another folder stands where the data folder was, the loop reads
// nothing more from it (a hook event waiting there included), runs no timer
// and leaves it once; until then it goes on as ever.
TEST(EngineLoop, AReplacedDataFolderIsLeftBeforeAnythingIsReadFromIt) {
    Rig rig;
    bool replaced = false;
    int left = 0;
    EngineServices s = rig.services();
    s.data_folder_replaced = [&] { return replaced; };
    s.leave_replaced_data_folder = [&] { ++left; };
    EngineHost host(rig.ctx, std::move(s));
    host.start_up();
    rig.disk->add_file(kSpool / "before.json", event("SessionStart", "b1"));
    rig.send(kSpool / "before.json");
    host.turn();
    EXPECT_TRUE(rig.tracked("b1"));
    EXPECT_EQ(left, 0);

    replaced = true;
    rig.disk->add_file(kSpool / "theirs.json", event("SessionStart", "t1"));
    rig.send(kSpool / "theirs.json");
    const int ticks = rig.ticks;
    for (int i = 0; i < 3; ++i) {
        rig.clock.advance(kTickEverySeconds * 1000);
        host.turn();
    }
    EXPECT_EQ(left, 1);
    EXPECT_TRUE(host.left_data_folder());
    EXPECT_FALSE(rig.tracked("t1"));
    EXPECT_TRUE(rig.disk->exists(kSpool / "theirs.json")) << "nothing of the new folder is touched";
    EXPECT_EQ(rig.ticks, ticks);
}

TEST(EngineForeground, FixedChainReadsCommaSeparatedIds) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {"", {}},
        {"12", {12}},
        {" 1, 2 ,3", {1, 2, 3}},
        {"1,x,-2,4294967296,+7,", {1, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_foreground_chain(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tallyhand::app
