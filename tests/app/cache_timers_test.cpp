// Status-line captures into the shared tables, the automatic keep-alive wake
// (its idle rule, its cap per idle stretch, who is never woken, and the check
// that the pid is still Claude Code), and the cache-cold toast once per expiry.
#include <gtest/gtest.h>

#include "app/engine/cache_timers.hpp"
#include "app/engine/maintenance.hpp"
#include "app/state/session_marks.hpp"
#include "app/data/status_info.hpp"
#include "app/history/week_cost.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

using core::Status;
using test::TickRig;

StatusInfo cache(std::optional<std::uint64_t> expires, std::optional<std::string> ttl, std::optional<bool> warm) {
    StatusInfo i;
    i.cache_expires_at = expires;
    i.cache_ttl = std::move(ttl);
    i.cache_warm = warm;
    return i;
}

TEST(CacheCandidates, WarmthWindowAndTtl) {
    const std::uint64_t now = 1'000'000'000;
    EXPECT_EQ(keep_alive_candidate(now, "a", cache(now + 360'000, "5m", true)),
              (KeepAlive{"a", now + 360'000, 300'000}));
    EXPECT_TRUE(keep_alive_candidate(now, "a", cache(now + 1, "5m", std::nullopt)));
    EXPECT_FALSE(keep_alive_candidate(now, "a", cache(now + 1, "5m", false)));
    EXPECT_FALSE(keep_alive_candidate(now, "a", cache(now + 360'001, "5m", true)));
    EXPECT_FALSE(keep_alive_candidate(now, "a", cache(now, "5m", true)));
    EXPECT_FALSE(keep_alive_candidate(now, "a", cache(now + 1, "soon", true)));
    EXPECT_FALSE(keep_alive_candidate(now, "a", cache(now + 1, std::nullopt, true)));
    EXPECT_TRUE(cache_cold_candidate(now, "a", cache(now + 300'000, std::nullopt, std::nullopt)));
    EXPECT_FALSE(cache_cold_candidate(now, "a", cache(now + 300'001, std::nullopt, true)));
    EXPECT_FALSE(cache_cold_candidate(now, "a", cache(now + 1, std::nullopt, false)));

    EXPECT_EQ(wake_cap(3, 300'000), std::optional<std::uint32_t>(36));
    EXPECT_EQ(wake_cap(3, 3'600'000), std::optional<std::uint32_t>(3));
    EXPECT_EQ(wake_cap(1, 7'000'000), std::optional<std::uint32_t>(1));  // rounded up
    EXPECT_EQ(wake_cap(0, 300'000), std::nullopt);
    EXPECT_EQ(wake_cap(3, 0), std::nullopt);
    EXPECT_EQ(wake_cap(4'000'000, 1), std::optional<std::uint32_t>(4'294'967'295u));
}

struct WakeRig : TickRig {
    WakeRig() {
        add_row("a1", 501, "Session A");
        process(501, "claude");
    }
    // A capture read by the tick: the cache expires in `left` ms with this ttl.
    void capture(const std::string& id, std::uint64_t left, const std::string& ttl, bool warm = true) {
        auto i = std::make_shared<StatusInfo>(cache(clock.now_ms() + left, ttl, warm));
        ctx->cache_timers->edit_status([&](StatusInfoTable& table) { table[id] = i; });
    }
    void wake() { auto_wake_caches(*ctx, services(), settings); }
};

TEST(AutoWake, OnlyAfterTenIdleMinutes) {
    struct Case {
        const char* ttl;
        bool woken;
    };
    for (const Case c : {Case{"15m", false}, Case{"16m", true}}) {
        SCOPED_TRACE(c.ttl);
        WakeRig rig;
        rig.capture("a1", 360'000, c.ttl);
        test::LogCapture log;
        rig.wake();
        EXPECT_EQ(rig.typed.size(), c.woken ? 1u : 0u);
        if (!c.woken) continue;
        EXPECT_EQ(rig.typed[0], (std::pair<std::uint32_t, std::string>{501, "(keep-alive: reply OK)"}));
        EXPECT_EQ(rig.threads, std::vector<std::string>{"tallyhand-auto-wake"});
        EXPECT_TRUE(log.contains({"cache woken automatically (R-51.5)", "session=a1", "count=1"}));
        EXPECT_EQ(rig.ctx->marks->typed_at("a1"), std::optional<std::uint64_t>(TickRig::kNow));
    }
}

TEST(AutoWake, NeverForTheseSessions) {
    struct Case {
        const char* what;
        std::function<void(WakeRig&)> arrange;
    };
    auto shelf = [](bool later) {
        return [later](WakeRig& r) { r.ctx->shelves->pin(Pinned{"a1", "p", "t", {}, 1, later}); };
    };
    const Case cases[] = {
        {"working", [](WakeRig& r) { r.edit("a1", [](auto& row) { row.status = row.raw_status = Status::Working; }); }},
        {"in front",
         [](WakeRig& r) {
             r.ctx->marks->edit([](SessionMarks& m) {
                 m.focused = "a1";
                 m.here = true;
             });
         }},
        {"on Later", shelf(true)},
        {"pinned while pinnedInList is off",
         [shelf](WakeRig& r) {
             shelf(false)(r);
             r.settings.pinned_in_list = false;
         }},
        {"its pid now runs another program",
         [](WakeRig& r) {
             r.processes->table.clear();
             r.process(501, "bash");
         }},
        {"its process is gone", [](WakeRig& r) { r.processes->table.clear(); }},
        {"dead", [](WakeRig& r) { r.edit("a1", [](auto& row) { row.status = row.raw_status = Status::Dead; }); }},
        {"cache cold", [](WakeRig& r) { r.capture("a1", 360'000, "1h", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WakeRig rig;
        rig.capture("a1", 360'000, "1h");
        c.arrange(rig);
        rig.wake();
        EXPECT_TRUE(rig.typed.empty());
    }
    // Pinned while pinnedInList is on is woken.
    WakeRig rig;
    rig.capture("a1", 360'000, "1h");
    shelf(false)(rig);
    rig.wake();
    EXPECT_EQ(rig.typed.size(), 1u);
}

TEST(AutoWake, CapPerIdleStretchAndTheBlockUntilTheCacheIsWritten) {
    WakeRig rig;
    rig.settings.auto_wake_hours = 1;  // 1 h / 20 min ttl: 3 wakes per stretch
    // Each wake's cache write lands 100 s after it: the stretch goes on.
    for (int round = 0; round < 4; ++round) {
        rig.capture("a1", 300'000, "20m");
        rig.wake();
        const auto woken = rig.typed.size();
        rig.clock.advance(60'000);
        rig.wake();  // the same capture: the wake's write has not appeared yet
        EXPECT_EQ(rig.typed.size(), woken);
        rig.clock.advance(940'000);
    }
    EXPECT_EQ(rig.typed.size(), 3u);
    EXPECT_EQ(rig.ctx->cache_timers->wakes().at("a1").second, 3u);

    // A cache write more than 3 minutes after the last wake starts a new stretch.
    rig.clock.advance(30 * 60'000);
    rig.capture("a1", 300'000, "20m");
    rig.wake();
    EXPECT_EQ(rig.typed.size(), 4u);
    EXPECT_EQ(rig.ctx->cache_timers->wakes().at("a1").second, 1u);

    // Sessions that left the status table leave the wake table.
    rig.ctx->cache_timers->edit_status([](StatusInfoTable& table) { table.clear(); });
    rig.capture("b2", 300'000, "20m");
    rig.wake();
    EXPECT_FALSE(rig.ctx->cache_timers->wakes().count("a1"));
}

TEST(CacheCold, OneToastPerExpiryForIdleSessionsOutOfView) {
    WakeRig rig;
    rig.add_row("b2", 502, "Session B");
    rig.edit("b2", [](auto& r) { r.status = r.raw_status = Status::Working; });
    rig.capture("a1", 200'000, "5m");
    rig.capture("b2", 200'000, "5m");
    warn_cold_caches(*rig.ctx, rig.services());
    warn_cold_caches(*rig.ctx, rig.services());
    ASSERT_EQ(rig.toasts.size(), 1u);
    EXPECT_EQ(rig.toasts[0].first.key, "a1");
    EXPECT_EQ(rig.toasts[0].first.message, "Session A");
    EXPECT_EQ(rig.toasts[0].first.kind, ToastKind::Cachecold);
    EXPECT_FALSE(rig.toasts[0].second);
    rig.capture("a1", 250'000, "5m");  // written again: a new expiry
    warn_cold_caches(*rig.ctx, rig.services());
    EXPECT_EQ(rig.toasts.size(), 2u);
}

TEST(StatusInfoRefresh, CapturesOfValidIdsWithMemoryAndWeek) {
    TickRig rig;
    rig.add_row("a1", 1);
    rig.add_row("b2", 2);
    rig.add_row("../x", 3);
    const std::uint64_t exp_s = 1'800'000'100;  // seconds
    rig.disk->add_file("/data/statusline/a1.json",
                       R"({"prompt_cache":{"warm":true,"expires_at":)" + std::to_string(exp_s) +
                           R"(,"ttl":"5m"},"rate_limits":{"seven_day":{"used_percentage":40,"resets_at":1800000000}}})",
                       TickRig::kNow - 5);
    rig.disk->add_file("/data/statusline/b2.json",
                       R"({"rate_limits":{"seven_day":{"used_percentage":55,"resets_at":1800000030}}})",
                       TickRig::kNow - 5);
    rig.disk->add_file("/data/x.json", "{}", TickRig::kNow - 5);
    rig.ctx->cache_timers->edit_status([](StatusInfoTable& table) { table["gone"] = std::make_shared<StatusInfo>(); });
    refresh_status_info(*rig.ctx, rig.services());
    rig.ctx->cache_timers->visit_status([&](const StatusInfoTable& table) {
        EXPECT_EQ(table.size(), 2u);
        EXPECT_FALSE(table.count("../x"));
        EXPECT_EQ(table.at("a1")->cache_expires_at, std::optional<std::uint64_t>(exp_s * 1000));
    });
    rig.ctx->tallies->visit_cache_memory(
        [&](const SessionFigures& memory) { EXPECT_EQ(memory.at("a1"), exp_s * 1000); });
    auto week = rig.ctx->week->sample();
    ASSERT_TRUE(week);
    EXPECT_EQ(week->used_percentage, 55);
    EXPECT_EQ(week->resets_at_ms, 1'800'000'030'000u);

    // The week survives the sessions; a remembered expiry goes a day after it.
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.clear(); });
    rig.clock.set(exp_s * 1000 + 86'400'001);
    refresh_status_info(*rig.ctx, rig.services());
    EXPECT_TRUE(rig.ctx->week->sample());
    rig.ctx->tallies->visit_cache_memory([](const SessionFigures& memory) { EXPECT_TRUE(memory.empty()); });
}

std::optional<double> cost_of(TickRig& rig, const std::string& id) {
    return rig.ctx->cache_timers->visit_status([&](const StatusInfoTable& table) { return table.at(id)->cost_usd; });
}

// A capture is looked at again only once its folder's time moved: a capture is
// written under another name and renamed in.
TEST(StatusInfo, CapturesAreLookedAtOnlyWhenTheirFolderChanged) {
    TickRig rig;
    rig.add_row("a1");
    rig.add_row("b2");  // no capture
    const std::filesystem::path folder = "/data/statusline";
    rig.disk->add_file(folder / "a1.json", R"({"cost":{"total_cost_usd":1.5}})", TickRig::kNow - 5);
    rig.disk->set_mtime_ms(folder, TickRig::kNow - 5);
    StatusFolderSeen seen;
    refresh_status_info(*rig.ctx, rig.services(), &seen);
    EXPECT_EQ(cost_of(rig, "a1"), std::optional<double>(1.5));

    const std::uint64_t a1 = rig.disk->asks_of(folder / "a1.json"), b2 = rig.disk->asks_of(folder / "b2.json");
    for (int i = 0; i < 3; ++i) refresh_status_info(*rig.ctx, rig.services(), &seen);
    EXPECT_EQ(rig.disk->asks_of(folder / "a1.json"), a1);
    EXPECT_EQ(rig.disk->asks_of(folder / "b2.json"), b2);

    // A new capture moves the folder's time; a session new to the table is looked at at once.
    rig.disk->add_file(folder / "b2.json", R"({"cost":{"total_cost_usd":2.5}})", TickRig::kNow - 1);
    rig.disk->set_mtime_ms(folder, TickRig::kNow - 1);
    refresh_status_info(*rig.ctx, rig.services(), &seen);
    EXPECT_EQ(cost_of(rig, "b2"), std::optional<double>(2.5));
    rig.add_row("c3");
    rig.disk->add_file(folder / "c3.json", R"({"cost":{"total_cost_usd":3.5}})", TickRig::kNow - 1);
    refresh_status_info(*rig.ctx, rig.services(), &seen);
    EXPECT_EQ(cost_of(rig, "c3"), std::optional<double>(3.5));
}

// The tick keeps `statusline/` to the captures something still reads: those
// of the table's rows, and those written within a day (a session the table
// has not learned of yet, or one just ended). Once an hour, not every tick.
TEST(StatusInfo, TheTickRemovesCapturesOfSessionsGoneForADay) {
    TickRig rig;
    rig.add_row("a1", 501);
    rig.process(501, "claude");
    const std::filesystem::path folder = "/data/statusline";
    const std::uint64_t day = kCaptureKeepMs;
    struct Case {
        const char* what;
        std::string name;
        std::uint64_t age_ms;
        bool kept;
    };
    const Case cases[] = {
        {"a row's capture, however old", "a1.json", 3 * day, true},
        {"no row, written two days ago", "b2.json", 2 * day, false},
        {"no row, written just over a day ago", "c3.json", day + 1, false},
        {"no row, written within the day", "d4.json", day, true},
        {"the latest of all, however old", "_latest.json", 3 * day, true},
        {"not a session's name", "notes.txt", 3 * day, true},
        {"a capture's temporary file", "e5.tmp812", 3 * day, true},
    };
    for (const auto& c : cases) rig.disk->add_file(folder / c.name, "{}", TickRig::kNow - c.age_ms);
    rig.disk->add_dir(folder / "f6.json");  // not a file: the start-up sweep's
    rig.disk->set_mtime_ms(folder / "f6.json", TickRig::kNow - 3 * day);

    MaintenanceTick tick(rig.ctx, rig.services());
    tick.run();
    for (const auto& c : cases) EXPECT_EQ(rig.disk->exists(folder / c.name), c.kept) << c.what;
    EXPECT_TRUE(rig.disk->exists(folder / "f6.json"));

    // Within the hour another old capture stays; an hour later it goes.
    rig.disk->add_file(folder / "b7.json", "{}", TickRig::kNow - 2 * day);
    rig.clock.set(TickRig::kNow + kCapturePruneEveryMs - 1);
    tick.run();
    EXPECT_TRUE(rig.disk->exists(folder / "b7.json"));
    rig.clock.set(TickRig::kNow + kCapturePruneEveryMs);
    tick.run();
    EXPECT_FALSE(rig.disk->exists(folder / "b7.json"));
    EXPECT_TRUE(rig.disk->exists(folder / "a1.json"));
}

}  // namespace
}  // namespace tallyhand::app
