#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/desktop/state_feed.hpp"
#include "app/state/phone_view.hpp"
#include "app/state/ui_state.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

SessionRow bare_row(std::string id) {
    SessionRow r;
    r.id = std::move(id);
    r.project = "api";
    r.title = "Fix";
    r.status = core::Status::Dead;
    r.since_ms = 5;
    r.cwd = "/w";
    return r;
}

}  // namespace

TEST(UiStatePayload, EmptyStateWritesEveryListAndNoOptionalPart) {
    EXPECT_EQ(ui_state_text(UiState{}),
              R"({"sessions":[],"closed":[],"asks":[],"perms":[],"hooksInstalled":false,)"
              R"("counts":{"attention":0,"working":0,"waiting":0,"idle":0,"dead":0},"pinned":[]})");
    EXPECT_EQ(*initial_ui_state().text, ui_state_text(UiState{}));
}

// Absent optional members leave no key, no null and no stray comma.
TEST(UiStatePayload, MembersInOrderAndAbsentOnesLeftOut) {
    struct Case {
        const char* name;
        UiState state;
        std::string_view expected_part;
    };
    UiState bare;
    bare.sessions = {bare_row("a")};

    UiState full;
    SessionRow r = bare_row("b");
    r.branch = "main";
    r.status = core::Status::Working;
    r.inferred = true;
    r.subagents = 2;
    r.age_ms = 7;
    r.work_started_ms = 8;
    r.last_work_ms = 9;
    r.ctx_tokens = 10;
    r.ctx_percent = 100;
    r.spend = "1.5k";
    r.spend_approx = true;
    r.subagent_spend = "2k";
    r.pid = 42;
    r.last_prompt = "go";
    r.unseen = r.focused = r.desktop = r.here = true;
    r.cost_usd = 2.0;
    r.ctx_size = 11;
    r.total_tokens = 12;
    r.cache_expires_ms = 13;
    r.cache_ttl = "5m";
    r.finished_at_ms = 14;
    r.visited_at_ms = 15;
    full.sessions = {r};

    UiState closed;
    core::ClosedSession quiet{.id = "c1", .project = "p", .title = "t", .closed_at_ms = 3};
    core::ClosedSession restart = quiet;
    restart.restart = true;
    restart.cwd = "/x";
    closed.closed = {quiet, restart};

    UiState shelves;
    shelves.pinned = {Pinned{"p1", "api", "T", std::nullopt, 1, false}, Pinned{"p2", "api", "U", "/w", 2, true}};

    UiState asks;
    asks.asks = {AskView{.id = "a1", .question = "Q?", .queued_at = 4},
                 AskView{.id = "a2",
                         .session_id = "s",
                         .question = "",
                         .questions = std::vector<core::AskQuestion>{{"Which?", std::nullopt, {}, false},
                                                                     {"More?", "Head", {"x", "y"}, true}},
                         .timeout_at = 9,
                         .orphaned = true,
                         .queued_at = 5}};
    asks.perms = {PermView{.id = "p", .tool_name = "Bash", .tool_input = "ls", .queued_at = 1000, .expires_at = 91000}};

    UiState week;
    week.week = WeekView{.used_pct = std::numeric_limits<double>::quiet_NaN(), .resets_at_ms = 1, .pace_delta = -2.5};
    UiState week_cost;
    week_cost.week = WeekView{.used_pct = 60,
                              .resets_at_ms = 1,
                              .pace_delta = 10,
                              .cost_usd = 2.0,
                              .cost_24h_usd = 1e21,
                              .cost_by_model = {{"opus", 0.1}}};

    UiState update;
    update.update = UpdateStatus{"1.2.0", "notes", 99, "failed", 0, "Nope"};

    const Case cases[] = {
        {"bare row has exactly the always-present keys", bare,
         R"({"id":"a","project":"api","title":"Fix","status":"dead","inferred":false,"sinceMs":5,"cwd":"/w",)"
         R"("subagents":0,"spendApprox":false,"unseen":false,"focused":false,"desktop":false,"here":false})"},
        {"full row in declaration order", full,
         R"({"id":"b","project":"api","title":"Fix","branch":"main","status":"working","inferred":true,)"
         R"("sinceMs":5,"cwd":"/w","subagents":2,"ageMs":7,"workStartedMs":8,"lastWorkMs":9,"ctxTokens":10,)"
         R"("ctxPercent":100,"spend":"1.5k","spendApprox":true,"subagentSpend":"2k","pid":42,"lastPrompt":"go",)"
         R"("unseen":true,"focused":true,"desktop":true,"costUsd":2.0,"ctxSize":11,"totalTokens":12,)"
         R"("cacheExpiresMs":13,"cacheTtl":"5m","finishedAtMs":14,"visitedAtMs":15,"here":true})"},
        {"closed flags only when true", closed,
         R"("closed":[{"id":"c1","project":"p","title":"t","closedAtMs":3},)"
         R"({"id":"c1","project":"p","title":"t","cwd":"/x","closedAtMs":3,"restart":true}])"},
        {"later only on the Later shelf", shelves,
         R"("pinned":[{"id":"p1","project":"api","title":"T","pinnedAtMs":1},)"
         R"({"id":"p2","project":"api","title":"U","cwd":"/w","pinnedAtMs":2,"later":true}])"},
        {"asks: no options or form when absent; a block always has options", asks,
         R"("asks":[{"id":"a1","question":"Q?","orphaned":false,"queuedAt":4},)"
         R"({"id":"a2","sessionId":"s","question":"","questions":[{"question":"Which?","multiSelect":false,"options":[]},)"
         R"({"header":"Head","question":"More?","multiSelect":true,"options":["x","y"]}],"timeoutAt":9,)"
         R"("orphaned":true,"queuedAt":5}],"perms":[{"id":"p","toolName":"Bash","toolInput":"ls","queuedAt":1000,)"
         R"("expiresAt":91000}])"},
        {"non-finite usedPct is null; empty model list left out", week,
         R"("dead":0},"week":{"usedPct":null,"resetsAtMs":1,"paceDelta":-2.5},"pinned":[])"},
        {"f64: 2.0 and 1e21", week_cost,
         R"("week":{"usedPct":60.0,"resetsAtMs":1,"paceDelta":10.0,"costUsd":2.0,"cost24hUsd":1e21,)"
         R"("costByModel":[{"model":"opus","usd":0.1}]})"},
        {"update last, error when present", update,
         R"("pinned":[],"update":{"version":"1.2.0","notes":"notes","size":99,"state":"failed","progress":0,)"
         R"("error":"Nope"}})"},
    };
    for (const auto& c : cases) {
        const std::string text = ui_state_text(c.state);
        EXPECT_NE(text.find(c.expected_part), std::string::npos) << c.name << "\n" << text;
        // The text holds null only for a number that is not finite.
        const bool nan_week = c.state.week && std::isnan(c.state.week->used_pct);
        EXPECT_EQ(text.find("null") != std::string::npos, nan_week) << c.name;
    }
}

TEST(UiStatePayload, StringsEscapeControlsInLowerCaseAndKeepUtf8) {
    UiState s;
    SessionRow r = bare_row("x");
    r.title = std::string("q\"b\\n\nt\tc\x01\x1f\b\f\r") + "日本語é";
    s.sessions = {r};
    const std::string text = ui_state_text(s);
    EXPECT_NE(text.find(R"("title":"q\"b\\n\nt\tc\u0001\u001f\b\f\r日本語é")"), std::string::npos) << text;
}

TEST(UiStatePayload, SettingsWordsAndMcpCommandOnlyWhenPresent) {
    UiState s;
    s.settings = UiSettings{};
    s.settings->data_dir = "/d";
    s.settings->version = "1.0.0";
    const std::string without = ui_state_text(s);
    EXPECT_NE(without.find(R"("popupDock":"none","takeoverPermissions":true)"), std::string::npos);
    EXPECT_NE(
        without.find(R"("rowSort":"status","ctxStyle":"line","finishedStyle":"ember","resumeShell":"powershell")"),
        std::string::npos);
    EXPECT_NE(
        without.find(R"("mcpCliAvailable":false,"dataDir":"/d","version":"1.0.0","claudeSettings":""},"pinned":[])"),
        std::string::npos)
        << without;
    s.settings->mcp_command = "claude mcp add";
    Settings docked;
    docked.popup_dock = PopupDock::Right;
    s.settings->stored = shown_settings(docked);
    s.settings->claude_settings = "~/.claude/settings.json";
    s.settings->build_folder = "/src/build/debug";
    const std::string with = ui_state_text(s);
    EXPECT_NE(with.find(R"("mcpCliAvailable":false,"mcpCommand":"claude mcp add","dataDir")"), std::string::npos);
    EXPECT_NE(with.find(R"("claudeSettings":"~/.claude/settings.json","buildFolder":"/src/build/debug"})"),
              std::string::npos)
        << with;
    EXPECT_NE(with.find(R"("popupDock":"right")"), std::string::npos);
    // What this machine cannot do is said only when it is so.
    EXPECT_EQ(with.find("launchAtLoginSkipped"), std::string::npos);
    EXPECT_EQ(with.find("quickHotkeyMissing"), std::string::npos);
    s.settings->launch_at_login_skipped = true;
    s.settings->quick_hotkey_missing = true;
    EXPECT_NE(ui_state_text(s).find(R"("buildFolder":"/src/build/debug","launchAtLoginSkipped":true,)"
                                    R"("quickHotkeyMissing":true})"),
              std::string::npos);
}

TEST(UiStatePayload, ValueFormCarriesTheSameMembers) {
    UiState s;
    s.sessions = {bare_row("a")};
    s.counts.dead = 1;
    const json::Value v = ui_state_value(s);
    EXPECT_EQ(v, json::parse(ui_state_text(s)).value());
    EXPECT_FALSE(v.contains("settings"));
}

TEST(UiStateCache, EditsAreWholeAndAPoisonedLockAnswersItsText) {
    AppState cache;
    EXPECT_EQ(*get_ui_state(cache).text, *initial_ui_state().text);
    auto edited = edit_cached_ui_state(cache, [](UiState& s) { s.hooks_installed = true; });
    ASSERT_TRUE(edited);
    EXPECT_TRUE(get_ui_state(cache).state->hooks_installed);
    EXPECT_EQ(*get_ui_state(cache).text, ui_state_text(*edited->state));
    EXPECT_FALSE(initial_ui_state().state->hooks_installed);

    try {
        auto g = cache.state.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    auto r = edit_cached_ui_state(cache, [](UiState&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// ---------------------------------------------------------------------------
// The phone message.

TEST(PhoneView, SortedKeysTimeRewriteAndDefaults) {
    UiState s;
    SessionRow a = bare_row("a");
    a.since_ms = 1'500;
    a.age_ms = 0;
    a.cache_expires_ms = 1;
    SessionRow b = bare_row("b");
    b.since_ms = 12'000;
    s.sessions = {a, b};
    const std::string text = phone_state_text(s, 10'999);
    EXPECT_EQ(
        text,
        R"({"asks":[],"closed":[],"counts":{"attention":0,"dead":0,"idle":0,"waiting":0,"working":0},)"
        R"("finishedStyle":"ember","perms":[],"pinned":[],"sessions":[)"
        R"({"cacheExpiresMs":1,"cwd":"/w","desktop":false,"focused":false,"here":false,"id":"a","inferred":false,)"
        R"("project":"api","spendApprox":false,"startedMs":10000,"status":"dead","statusSinceMs":9000,)"
        R"("subagents":0,"title":"Fix","unseen":false},)"
        R"({"cwd":"/w","desktop":false,"focused":false,"here":false,"id":"b","inferred":false,)"
        R"("project":"api","spendApprox":false,"status":"dead","statusSinceMs":0,)"
        R"("subagents":0,"title":"Fix","unseen":false}],"t":"state","week":null})");
    s.settings = UiSettings{};
    Settings ping;
    ping.finished_style = FinishedStyle::Ping;
    s.settings->stored = shown_settings(ping);
    EXPECT_NE(phone_state_text(s, 10'999).find(R"("finishedStyle":"ping")"), std::string::npos);
}

// The phone screens read "expired" for an ask that outlived the run that asked it.
TEST(PhoneView, OrphanedAsksReachPhonesAsExpired) {
    UiState s;
    s.asks = {AskView{.id = "a1", .question = "Q?", .queued_at = 4},
              AskView{.id = "a2", .question = "Old?", .orphaned = true, .queued_at = 5}};
    auto msg = json::parse(phone_state_text(s, 0)).value();
    ASSERT_EQ(msg["asks"].size(), 2u);
    for (const auto& a : msg["asks"]) EXPECT_FALSE(a.contains("orphaned")) << a;
    EXPECT_EQ(msg["asks"][0]["expired"], false);
    EXPECT_EQ(msg["asks"][1]["expired"], true);
    EXPECT_EQ(msg["asks"][1]["question"], "Old?");
}

TEST(PhoneView, KeepsTheFirstFortyClosedEntries) {
    for (std::size_t n : {40u, 41u}) {
        UiState s;
        for (std::size_t i = 0; i < n; ++i)
            s.closed.push_back(core::ClosedSession{.id = "c" + std::to_string(i), .closed_at_ms = i});
        auto msg = json::parse(phone_state_text(s, 0)).value();
        ASSERT_EQ(msg["closed"].size(), 40u) << n;
        EXPECT_EQ(msg["closed"][0]["id"], "c0");
        EXPECT_EQ(msg["closed"][39]["id"], "c39");
    }
}

// Elapsed times become whole-second moments, so a rebuild 300 ms later gives
// the same text, which wakes nobody.
TEST(PhoneView, UnchangedListWakesNobody) {
    phone::WatchedText feed;
    UiState s;
    SessionRow r = bare_row("a");
    std::uint64_t now = 1'000'005'500;
    r.since_ms = 5'100;
    s.sessions = {r};
    publish_phone_state(s, feed, [&] { return now; });
    EXPECT_EQ(feed.version(), 0u) << "nobody watches: nothing built";
    EXPECT_FALSE(feed.current());

    auto watcher = feed.watch();
    publish_phone_state(s, feed, [&] { return now; });
    const auto v = feed.version();
    ASSERT_TRUE(feed.current());
    EXPECT_NE(feed.current()->find(R"("statusSinceMs":1000000000)"), std::string::npos);
    s.sessions[0].since_ms = 5'400;
    now = 1'000'005'800;
    publish_phone_state(s, feed, [&] { return now; });
    EXPECT_EQ(feed.version(), v);
}
