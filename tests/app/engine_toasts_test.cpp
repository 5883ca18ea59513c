// Which toasts of applied hook events the user sees: kind settings, marks,
// the window in front, the popup in front, and the assistant's text on idle
// toasts. A toast that does not go out is taken back from the row's memory.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/engine_toasts.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/events.hpp"
#include "core/usage.hpp"
#include "tests/app/ctx_support.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

// One instant serves as the rig's clock, the time the spool bytes are read, the toast's own time
// and the time in the row's memory, so a fresh toast matches exactly what its row remembers.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Each test drives after_ingest through this rig: row_with_toast makes a row and returns its
// toast, the test passes that toast on with `services`, and then shown() and remembered() read the
// two results, what went out and what the row still remembers.
struct ToastRig {
    test::CtxRig base;
    // Members initialise in the order they are declared, so `base` has to stay above this line.
    std::shared_ptr<SharedCtx> ctx = base.ctx;
    ManualClock clock{kNow};
    Settings settings;
    bool popup_front = false;
    std::vector<std::uint32_t> chain;
    ToastFilterServices services;

    ToastRig() {
        // Only these two kinds are switched on here; the cases named "defaults" rely on idle and
        // attention being on in a plain Settings.
        settings.notify_reminder = true;
        settings.notify_cache = true;
        // The callbacks read the rig's fields when called, so a test may change them after
        // construction. They hold `this`, so a copy of the rig would still answer from the first
        // one.
        services.settings = [this] { return settings; };
        services.popup_in_view = [this] { return popup_front; };
        services.foreground_chain = [this] { return chain; };
        services.wall = &clock;
    }

    // A row for `id` whose Claude Code runs as `pid`, with a toast of `kind`
    // recorded at kNow in its memory.
    core::Toast row_with_toast(const std::string& id, std::uint8_t kind, std::uint32_t pid = 0,
                               const std::string& transcript = "") {
        // A pid of 0 or an empty transcript leaves its key out of the event altogether. The values
        // are pasted in without JSON escaping, so they must contain no quotes or backslashes.
        std::string extra = pid ? R"(,"extra":{"claudePid":)" + std::to_string(pid) + "}" : "";
        std::string path = transcript.empty() ? "" : R"(,"transcript_path":")" + transcript + "\"";
        auto read = core::read_spool_bytes(R"({"event":"SessionStart","payload":{"session_id":")" + id +
                                               R"(","cwd":"/w/proj")" + path + "}" + extra + "}",
                                           kNow);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(read.kind, core::SpoolRead::Kind::Event) << read.error.text();
        return ctx->store.with([&](core::SessionStore& store) {
            core::apply_event(store, read.event);
            // The event has to be applied first, since at() needs the row to exist. Setting the
            // time by hand makes the row look as if this very toast had just been recorded.
            store.sessions.at(id).toast_times[kind] = kNow;
            return core::Toast{id, "proj", "done", kNow, kind};
        });
    }
    bool remembered(const std::string& id, std::uint8_t kind) {
        return ctx->store.see(
            [&](const core::SessionStore& store) { return store.sessions.at(id).toast_times.count(kind) > 0; });
    }
    std::vector<platform::fake::FakeToasts::Call> shown() {
        std::vector<platform::fake::FakeToasts::Call> out;
        // The fake also lists calls that were not shown, so these are filtered out. The cast to a
        // reference throws if the context holds another kind of toasts.
        for (auto& c : dynamic_cast<platform::fake::FakeToasts&>(*ctx->toasts).calls())
            if (c.shown) out.push_back(c);
        return out;
    }
};

constexpr auto kIdle = static_cast<std::uint8_t>(ToastKind::Idle);
constexpr auto kAttention = static_cast<std::uint8_t>(ToastKind::Attention);
constexpr auto kAsk = static_cast<std::uint8_t>(ToastKind::Ask);
constexpr auto kReminder = static_cast<std::uint8_t>(ToastKind::Reminder);
constexpr auto kCache = static_cast<std::uint8_t>(ToastKind::Cachecold);

TEST(AfterIngest, KindSettingsForegroundAndPopupDecide) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        bool all_off;   // every notify setting off
        bool in_front;  // the session's Claude Code is in the foreground chain
        bool popup_front;
        bool raised;
    } cases[] = {
        {"idle, defaults", kIdle, false, false, false, true},
        {"attention, defaults", kAttention, false, false, false, true},
        {"reminder on", kReminder, false, false, false, true},
        {"cache on", kCache, false, false, false, true},
        {"idle, settings off", kIdle, true, false, false, false},
        {"attention, settings off", kAttention, true, false, false, false},
        {"reminder, settings off", kReminder, true, false, false, false},
        {"cache, settings off", kCache, true, false, false, false},
        {"ask ignores the settings", kAsk, true, false, false, true},
        {"ask, terminal in front", kAsk, true, true, false, false},
        {"attention, terminal in front", kAttention, false, true, false, false},
        {"attention, popup in front", kAttention, false, false, true, false},
        {"ask, popup in front", kAsk, false, false, true, true},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps earlier calls and remembered times out of the counts.
        ToastRig rig;
        if (c.all_off) {
            rig.settings.notify_idle = rig.settings.notify_attention = false;
            rig.settings.notify_reminder = rig.settings.notify_cache = false;
        }
        rig.popup_front = c.popup_front;
        // The row's pid 4242 stands between two others, so a check of only the first or last entry
        // of the chain would fail these cases.
        rig.chain = c.in_front ? std::vector<std::uint32_t>{1, 4242, 77} : std::vector<std::uint32_t>{1, 77};
        auto toast = rig.row_with_toast("aa01", c.kind, 4242);
        after_ingest(*rig.ctx, rig.services, {toast});
        EXPECT_EQ(rig.shown().size(), c.raised ? 1u : 0u) << c.what;
        // Not shown: the next toast of the kind must not count as a repeat.
        EXPECT_EQ(rig.remembered("aa01", c.kind), c.raised) << c.what;
    }
}

TEST(AfterIngest, AMarkSilencesOnlyItsSessionsIdleToastForFiveMinutes) {
    // The two ages sit on either side of the limit in milliseconds: at 299'999 the mark still
    // silences the toast, at exactly 300'000 it no longer does.
    for (std::uint64_t age : {299'999ull, 300'000ull}) {
        ToastRig rig;
        // The mark takes its time from this clock, so the clock goes back before marking and
        // returns to kNow before after_ingest reads it through services.wall.
        rig.clock.set(kNow - age);
        mark_session(*rig.ctx, "aa01", rig.clock);
        rig.clock.set(kNow);
        auto marked = rig.row_with_toast("aa01", kIdle);
        auto other = rig.row_with_toast("bb02", kIdle);
        after_ingest(*rig.ctx, rig.services, {marked, other});
        const bool raised = age >= 300'000;
        EXPECT_EQ(rig.shown().size(), raised ? 2u : 1u) << age;
        EXPECT_EQ(rig.remembered("aa01", kIdle), raised) << age;
        EXPECT_TRUE(rig.remembered("bb02", kIdle)) << age;
    }
}

TEST(AfterIngest, OnlyTheToastsOwnTimeIsTakenBack) {
    ToastRig rig;
    rig.settings.notify_attention = false;
    auto toast = rig.row_with_toast("aa01", kAttention);
    rig.ctx->store.with([](core::SessionStore& store) {
        // The toast carries kNow but the row now remembers kNow + 5. With attention off the toast
        // is held back, and taking it back must compare times rather than erase whatever the kind
        // has.
        store.sessions.at("aa01").toast_times[kAttention] = kNow + 5;  // a newer one since
    });
    after_ingest(*rig.ctx, rig.services, {toast});
    const auto kept = rig.ctx->store.see(
        [](const core::SessionStore& store) { return store.sessions.at("aa01").toast_times.at(kAttention); });
    EXPECT_EQ(kept, kNow + 5);
}

TEST(AfterIngest, IdleToastCarriesTheLatestAssistantTextWhenStatsAreOn) {
    test::TempDir dir;
    const auto transcript = dir / "t.jsonl";
    {
        std::ofstream out(transcript);
        // In the raw string \n, \t and \r stay JSON escapes for the parser to decode; the "\n"
        // streamed after it is the real end of the transcript line. The enclosing block closes the
        // file before anything reads it.
        out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  Done:\n\tall   tests\r\npass.  "}],"usage":{"input_tokens":3,"output_tokens":4}}})"
            << "\n";
    }
    for (bool stats : {true, false}) {
        ToastRig rig;
        rig.settings.show_token_stats = stats;
        auto toast = rig.row_with_toast("aa01", kIdle, 0, transcript.string());
        after_ingest(*rig.ctx, rig.services, {toast});
        ASSERT_EQ(rig.shown().size(), 1u);
        const auto call = rig.shown()[0];
        // The text is searched for across every form of the toast, so the test does not depend on
        // which one carries it.
        const std::string text =
            call.document + call.shell.body + call.builder.body + call.builder.third_line.value_or("");
        EXPECT_EQ(text.find("Done: all tests pass.") != std::string::npos, stats) << text;
        EXPECT_EQ(rig.ctx->tallies->visit_usage([](const UsageTable& usage) { return usage.count("aa01"); }),
                  stats ? 1u : 0u);
    }
}

TEST(AfterIngest, NothingHappensWithoutToasts) {
    ToastRig rig;
    // Counts calls to either callback: an empty list must return before the settings or the
    // foreground chain are asked for.
    int reads = 0;
    rig.services.settings = [&] {
        ++reads;
        return Settings{};
    };
    rig.services.foreground_chain = [&] {
        ++reads;
        return std::vector<std::uint32_t>{};
    };
    after_ingest(*rig.ctx, rig.services, {});
    EXPECT_EQ(reads, 0);
}

// Runs of white space become one space and control characters vanish, though the printable rest of
// an escape sequence stays. The limit includes the ellipsis: 90 q's pass whole, 100 become 89 plus
// the ellipsis. An e with a combining accent is one cluster, so 1 + 88 letters plus the ellipsis
// again make 90.
TEST(ToastExtraText, OneLineTrimmedAndCutAtNinetyClusters) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"  a\n\tb   c\r\n", "a b c"},
        {" \n\t ", ""},
        {"x\x1b[31my\x07z", "x[31myz"},
        {std::string(90, 'q'), std::string(90, 'q')},
        {std::string(100, 'q'), std::string(89, 'q') + "\u2026"},
        {"e\u0301" + std::string(95, 'e'), "e\u0301" + std::string(88, 'e') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(toast_extra_text(c.in), c.want) << c.in;
}

TEST(UsageTable, FollowsTheSessionTableWhileStatsAreOn) {
    test::TempDir dir;
    const auto transcript = dir / "t.jsonl";
    test::write_file(
        transcript,
        R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":3,"output_tokens":4}}})"
        "\n");
    ToastRig rig;
    rig.row_with_toast("aa01", kIdle, 0, transcript.string());
    rig.row_with_toast("bb02", kIdle);
    // This entry has no row in the store, and bb02 is a row without a transcript, so the refresh
    // must drop the one and add nothing for the other, leaving just aa01.
    rig.ctx->tallies->edit_usage(
        [](UsageTable& usage) { usage.emplace("gone", std::make_shared<core::SessionUsage>()); });
    refresh_usage_table(*rig.ctx, true);
    rig.ctx->tallies->visit_usage([](const UsageTable& usage) {
        EXPECT_EQ(usage.size(), 1u);
        ASSERT_TRUE(usage.count("aa01"));
        EXPECT_EQ(usage.at("aa01")->main.last_text, "hi");
    });
    // Switching stats off empties the table even though both rows are still in the store.
    refresh_usage_table(*rig.ctx, false);
    EXPECT_TRUE(rig.ctx->tallies->visit_usage([](const UsageTable& usage) { return usage.empty(); }));
}

}  // namespace
}  // namespace tallyhand::app
