// What takes an open permission prompt off the page: its hook's end, the
// terminal closing the dialog of the session's own agent (by Claude Code's
// registry file), and nothing else.
#include <gtest/gtest.h>

#include <functional>

#include "app/asks/prompts.hpp"
#include "app/engine/settled_prompts.hpp"
#include "core/common/datetime.hpp"
#include "core/reports.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

using core::Status;
using test::TickRig;

core::RegistryEntry report(std::string session, std::string status, std::optional<std::uint64_t> changed,
                           std::optional<std::uint64_t> updated = std::nullopt) {
    core::RegistryEntry e;
    e.session_id = std::move(session);
    e.status = std::move(status);
    e.status_updated_at = changed;
    e.updated_at = updated ? updated : changed;
    return e;
}

// The dialog counts as closed only by a report of the prompt's own session,
// written after the prompt came, that has said so for the hold: a report
// from before speaks of an earlier moment, and the status may pass through
// "busy" between two dialogs.
TEST(DialogClosed, OnlyALaterReportThatHeldSaysTheTerminalAnswered) {
    const std::uint64_t asked = 1'800'000'000'000, now = asked + 10'000, hold = 1'000;
    struct Case {
        const char* what;
        core::RegistryEntry entry;
        std::optional<bool> ran;  // none: not closed
    } cases[] = {
        {"the dialog still shows", report("s1", "waiting", now - 5'000), std::nullopt},
        {"Yes: the tool runs", report("s1", "busy", now - 5'000), true},
        {"the turn is over", report("s1", "idle", now - 5'000), false},
        {"any case and blanks", report("s1", " Busy ", now - 5'000), true},
        {"Waiting in capitals", report("s1", "WAITING", now - 5'000), std::nullopt},
        {"a report from before the prompt", report("s1", "busy", asked - 1), std::nullopt},
        {"a report at the moment the prompt came", report("s1", "busy", asked), std::nullopt},
        {"closed for less than the hold", report("s1", "busy", now - hold + 1), std::nullopt},
        {"closed for just the hold", report("s1", "busy", now - hold), true},
        {"a time ahead of the clock", report("s1", "busy", now + 5), std::nullopt},
        {"another session at that process", report("s2", "busy", now - 5'000), std::nullopt},
        {"no status", report("s1", "", now - 5'000), std::nullopt},
        {"no time of the status: the file's time", report("s1", "busy", std::nullopt, now - 5'000), true},
        {"no time at all", report("s1", "busy", std::nullopt, std::nullopt), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.entry.status == std::optional<std::string>("")) c.entry.status.reset();
        const auto closed = dialog_closed(c.entry, "s1", asked, now, hold);
        ASSERT_EQ(closed.has_value(), c.ran.has_value());
        if (closed) {
            EXPECT_EQ(closed->ran, *c.ran);
            EXPECT_EQ(closed->at_ms, *(c.entry.status_updated_at ? c.entry.status_updated_at : c.entry.updated_at));
        }
    }
}

std::string registry_file(const std::string& session, const std::string& status, std::uint64_t changed) {
    return R"({"pid":4242,"sessionId":")" + session + R"(","status":")" + status + R"(","updatedAt":)" +
           std::to_string(changed) + R"(,"statusUpdatedAt":)" + std::to_string(changed) + "}";
}

// A transcript where the person refused the prompt's `make` at `at`.
std::string refusal_at(std::uint64_t asked, std::uint64_t at) {
    return R"({"type":"assistant","timestamp":")" + format_utc_millis(asked - 200) +
           R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"make"}}]}})"
           "\n"
           R"({"type":"user","timestamp":")" +
           format_utc_millis(at) +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"The user doesn't want to proceed with this tool use."}]}})"
           "\n";
}

// How long after its hook asked the program picked each prompt up (a busy
// machine, a folder watched by rescanning).
constexpr std::uint64_t kPickedUpAfter = 800;

// Row s1 working behind its open prompt perm-1 (Bash `make`, whose hook asked
// at `asked`, picked up `kPickedUpAfter` later), as a tick left it that read
// Claude Code's registry saying busy while the turn ran.
void open_prompt(TickRig& rig, std::uint64_t asked, bool agent) {
    rig.add_row("s1", 4242);
    rig.edit("s1", [&](auto& r) {
        r.transcript_path = "/claude/projects/p/s1.jsonl";
        r.raw_status = Status::Working;
        r.status = Status::Working;
        r.newest_hook_ms = asked - 1'000;
        r.registry_busy = true;
        r.busy = true;
        r.registry_updated_ms = asked - 500;
    });
    rig.ctx->store.with([](core::SessionStore& store) { core::push_human_wait(store, "s1"); });
    auto perm = std::make_shared<PendingPerm>();
    perm->id = "perm-1";
    perm->session_id = "s1";
    perm->tool_name = "Bash";
    perm->tool_input = R"({"command":"make"})";
    perm->asked_at_ms = asked;
    perm->received_at_ms = asked + kPickedUpAfter;
    if (agent) perm->agent_id = "a1b2c3";
    rig.ctx->prompts->add_perm(perm);
}

// The tick's services with the real drop of the prompts Claude Code left;
// every list handed to the drop is kept in `left`.
struct Dropping {
    explicit Dropping(TickRig& rig) {
        prompts.disk = rig.disk;
        prompts.clock = &rig.clock;
        s = rig.services();
        s.drop_perms_claude_left = [this, &rig](const std::vector<PermLeft>& l) {
            left.insert(left.end(), l.begin(), l.end());
            return drop_perms_claude_left(*rig.ctx, prompts, l);
        };
    }
    Dropping(const Dropping&) = delete;
    Dropping& operator=(const Dropping&) = delete;

    PromptServices prompts;
    TickServices s;
    std::vector<PermLeft> left;
};

// Each open prompt is looked at on its own evidence; the session's row first
// takes what that evidence says of the session. A prompt of the session's own
// agent whose hook ended before any word of how its dialog closed leaves, and
// its row goes on waiting for the person.
TEST(OpenPrompts, EachLeavesOnlyByItsOwnEvidence) {
    const std::uint64_t asked = TickRig::kNow - 5'000;
    const std::string refusal = refusal_at(asked, asked + 1'000);
    struct Case {
        const char* what;
        bool agent;            // a background agent's prompt
        bool request_left;     // its hook took the request back
        std::string registry;  // the session's registry file ("": none)
        std::string transcript;
        std::optional<PermLeaving> leaves;
        Status row;         // the row after the look
        bool held = false;  // the row waits on for word of the dialog
    } cases[] = {
        {"the dialog shows, the hook waits", false, false, registry_file("s1", "waiting", asked - 20), "", std::nullopt,
         Status::Attention},
        {"Yes in the terminal: the hook waits on", false, false, registry_file("s1", "busy", asked + 2'000), "",
         PermLeaving::answered_in_terminal, Status::Working},
        {"Yes a moment ago (within the hold)", false, false, registry_file("s1", "busy", TickRig::kNow - 300), "",
         std::nullopt, Status::Attention},
        {"Yes before the program picked the prompt up", false, false, registry_file("s1", "busy", asked + 300), "",
         PermLeaving::answered_in_terminal, Status::Working},
        {"the session was busy before the hook asked (the turn, an earlier prompt)", false, false,
         registry_file("s1", "busy", asked - 20), "", std::nullopt, Status::Attention},
        {"the registry's waiting came just after the hook asked", false, false,
         registry_file("s1", "waiting", asked + 40), "", std::nullopt, Status::Attention},
        {"another session now runs at that process", false, false, registry_file("s9", "idle", asked + 2'000), "",
         std::nullopt, Status::Attention},
        {"no registry file", false, false, "", "", std::nullopt, Status::Attention},
        {"a background agent's prompt while the session is busy", true, false,
         registry_file("s1", "busy", asked + 2'000), "", std::nullopt, Status::Attention},
        {"a background agent's prompt after the session stopped", true, false,
         registry_file("s1", "idle", asked + 2'000), "", std::nullopt, Status::Attention},
        {"Esc: the hook ended and the session waits at its prompt", false, true,
         registry_file("s1", "idle", asked + 2'000), "", PermLeaving::hook_ended, Status::Idle},
        {"the hook ended, the transcript shows the refusal", false, true, "", refusal, PermLeaving::hook_ended,
         Status::Idle},
        {"Esc before the pick-up, the transcript shows it", false, true, "", refusal_at(asked, asked + 200),
         PermLeaving::hook_ended, Status::Idle},
        {"the hook ended, the transcript shows only a refusal from before it asked", false, true, "",
         refusal_at(asked, asked - 100), PermLeaving::hook_ended, Status::Attention, true},
        {"the hook ended, nothing tells how yet", false, true, "", "", PermLeaving::hook_ended, Status::Attention,
         true},
        {"the hook ended, the registry not yet written", false, true, registry_file("s1", "waiting", asked - 20), "",
         PermLeaving::hook_ended, Status::Attention, true},
        {"a background agent's hook ended", true, true, registry_file("s1", "busy", asked - 20), "",
         PermLeaving::hook_ended, Status::Working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        open_prompt(rig, asked, c.agent);
        if (!c.request_left) rig.disk->add_file("/data/perms/perm-1.json", "{}", asked - 300);
        if (!c.registry.empty()) rig.disk->add_file("/claude/sessions/4242.json", c.registry);
        if (!c.transcript.empty()) rig.disk->add_file("/claude/projects/p/s1.jsonl", c.transcript);

        Dropping drop(rig);
        auto& s = drop.s;
        const auto& left = drop.left;
        test::LogCapture log;
        HeldRows held;
        const bool again = check_open_prompts(*rig.ctx, s, held);

        EXPECT_EQ(held.held.size(), c.held ? 1u : 0u);
        EXPECT_EQ(again, !c.leaves || c.held);
        if (c.leaves) {
            EXPECT_EQ(left, (std::vector<PermLeft>{{"perm-1", *c.leaves, c.held}}));
            EXPECT_TRUE(rig.ctx->prompts->no_perms());
            EXPECT_EQ(rig.row("s1")->pending_human, c.held ? 1u : 0u);
            // Only a hook that still waits is told to stop waiting.
            EXPECT_EQ(rig.disk->exists("/data/perm-answers/perm-1.json"),
                      *c.leaves == PermLeaving::answered_in_terminal);
            EXPECT_TRUE(log.contains({*c.leaves == PermLeaving::hook_ended ? "perm dropped: its hook ended"
                                                                           : "perm dropped: answered in the terminal",
                                      "perm_id=perm-1", "session_id=s1"}));
        } else {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 1u);
            EXPECT_EQ(rig.row("s1")->pending_human, 1u);
        }
        EXPECT_EQ(rig.row("s1")->status, c.row);
    }
}

// Esc on a busy machine: the hook's end is seen before Claude Code wrote how
// the dialog closed. The row waits for the person until the word comes, and
// then takes it; it lets go without word once the session moved on or died,
// or after the limit, and a prompt answered from the page meanwhile holds
// nothing.
TEST(OpenPrompts, ARowHeldForWordTakesItWhenItComes) {
    const std::uint64_t asked = TickRig::kNow - 5'000, ended = TickRig::kNow;
    struct Case {
        const char* what;
        std::uint64_t later;  // ms after the hook's end seen
        std::function<void(TickRig&)> then;
        std::optional<Status> row;  // none: no row
        bool still_held = false;
    } cases[] = {
        {"the registry says the turn is over", 400,
         [&](TickRig& rig) {
             rig.disk->add_file("/claude/sessions/4242.json", registry_file("s1", "idle", ended + 50));
         },
         Status::Idle},
        {"the registry says the tool runs", 400,
         [&](TickRig& rig) {
             rig.disk->add_file("/claude/sessions/4242.json", registry_file("s1", "busy", ended + 50));
         },
         Status::Working},
        {"the transcript shows the refusal", 400,
         [&](TickRig& rig) { rig.disk->add_file("/claude/projects/p/s1.jsonl", refusal_at(asked, ended + 50)); },
         Status::Idle},
        {"the transcript shows the refusal, a tick read busy after it", 400,
         [&](TickRig& rig) {
             rig.disk->add_file("/claude/projects/p/s1.jsonl", refusal_at(asked, ended + 50));
             rig.edit("s1", [&](auto& r) { r.registry_updated_ms = ended + 100; });
         },
         Status::Working},
        {"no word yet, within the limit", kHeldRowWordMs - 1, [](TickRig&) {}, Status::Attention, true},
        {"no word past the limit", kHeldRowWordMs, [](TickRig&) {}, Status::Working},
        {"no word past the limit, the wall clock set back an hour", kHeldRowWordMs,
         [](TickRig& rig) { rig.clock.set(TickRig::kNow - 3'600'000); }, Status::Working},
        {"a status-setting event came after the hook's end", 400,
         [&](TickRig& rig) {
             // A Stop, and a tick since that read the registry's "idle".
             rig.edit("s1", [&](auto& r) {
                 r.newest_hook_ms = ended + 100;
                 r.raw_status = Status::Idle;
                 r.registry_busy = r.busy = false;
             });
         },
         Status::Idle},
        {"the session died", 400, [](TickRig& rig) { rig.edit("s1", [](auto& r) { r.raw_status = Status::Dead; }); },
         Status::Dead},
        {"the row is gone", 400,
         [](TickRig& rig) { rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("s1"); }); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        open_prompt(rig, asked, false);
        // Still "waiting": Claude Code has not written the dialog's end yet.
        rig.disk->add_file("/claude/sessions/4242.json", registry_file("s1", "waiting", asked - 20));
        Dropping drop(rig);
        auto& s = drop.s;
        HeldRows held;
        ASSERT_TRUE(check_open_prompts(*rig.ctx, s, held));
        ASSERT_EQ(held.held.size(), 1u);
        ASSERT_TRUE(rig.ctx->prompts->no_perms());
        ASSERT_EQ(rig.row("s1")->status, Status::Attention);

        rig.clock.advance(c.later);
        rig.steady.advance(c.later);
        c.then(rig);
        rig.pushes = 0;
        EXPECT_EQ(check_open_prompts(*rig.ctx, s, held), c.still_held);
        EXPECT_EQ(held.held.size(), c.still_held ? 1u : 0u);
        EXPECT_EQ(rig.pushes, c.still_held ? 0 : 1);
        const auto row = rig.row("s1");
        ASSERT_EQ(row.has_value(), c.row.has_value());
        if (!row) continue;
        EXPECT_EQ(row->status, *c.row);
        EXPECT_EQ(row->pending_human, c.still_held ? 1u : 0u);
    }

    // The same command asked again before the word came: the word lets the
    // first prompt's row go, and the new prompt stays open and keeps the row
    // waiting for the person.
    {
        TickRig rig;
        open_prompt(rig, asked, false);
        Dropping drop(rig);
        auto& s = drop.s;
        HeldRows held;
        ASSERT_TRUE(check_open_prompts(*rig.ctx, s, held));
        ASSERT_EQ(held.held.size(), 1u);
        auto again = std::make_shared<PendingPerm>();
        again->id = "perm-2";
        again->session_id = "s1";
        again->tool_name = "Bash";
        again->tool_input = R"({"command":"make"})";
        again->received_at_ms = ended + 200;
        rig.ctx->prompts->add_perm(again);
        rig.ctx->store.with([](core::SessionStore& store) { core::push_human_wait(store, "s1"); });
        rig.disk->add_file("/data/perms/perm-2.json", "{}", ended + 200);
        rig.clock.advance(400);
        rig.steady.advance(400);
        rig.disk->add_file("/claude/sessions/4242.json", registry_file("s1", "idle", ended + 50));
        EXPECT_TRUE(check_open_prompts(*rig.ctx, s, held));
        EXPECT_TRUE(held.held.empty());
        EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 1u);
        EXPECT_EQ(rig.row("s1")->pending_human, 1u);
        EXPECT_EQ(rig.row("s1")->status, Status::Attention);
    }

    // Answered from the page between the look and the drop: the answer let
    // the row go, and nothing is held that would let it go twice.
    TickRig rig;
    open_prompt(rig, asked, false);
    rig.edit("s1", [](auto& r) { ++r.pending_human; });  // another prompt of the session waits
    auto s = rig.services();
    s.drop_perms_claude_left = [&](const std::vector<PermLeft>& l) {
        EXPECT_TRUE(l.at(0).row_held);
        (void)rig.ctx->prompts->take_perm("perm-1");
        return std::vector<std::string>{};
    };
    HeldRows held;
    EXPECT_FALSE(check_open_prompts(*rig.ctx, s, held));
    EXPECT_TRUE(held.held.empty());
    EXPECT_EQ(rig.row("s1")->pending_human, 2u);
}

// Asked when an answer comes from a page or a phone: whether Claude Code's
// word already says the terminal answered the prompt. A dialog that closed a
// moment ago is asked about again once the hold is over, since the status
// may pass through "busy" between two dialogs.
TEST(OpenPrompts, WhetherTheTerminalAnsweredAPromptAnsweredFromAPage) {
    const std::uint64_t asked = TickRig::kNow - 5'000;
    struct Case {
        const char* what;
        bool agent;
        std::string registry;
        std::string transcript;
        std::string after_the_hold;  // the registry then ("": unchanged)
        bool answered;
        std::uint64_t slept;  // ms
    } cases[] = {
        {"Yes a while ago", false, registry_file("s1", "busy", asked + 300), "", "", true, 0},
        {"the dialog shows", false, registry_file("s1", "waiting", asked + 40), "", "", false, 0},
        {"busy since before the hook asked", false, registry_file("s1", "busy", asked - 20), "", "", false, 0},
        {"Yes a moment ago, still busy after the hold", false, registry_file("s1", "busy", TickRig::kNow - 300), "", "",
         true, 700},
        {"busy a moment ago, then the next dialog", false, registry_file("s1", "busy", TickRig::kNow - 300), "",
         registry_file("s1", "waiting", TickRig::kNow + 100), false, 700},
        {"no registry, the transcript shows the refusal", false, "", refusal_at(asked, asked + 200), "", true, 0},
        {"no registry, a refusal from before the hook asked", false, "", refusal_at(asked, asked - 100), "", false, 0},
        {"a background agent's prompt", true, registry_file("s1", "busy", asked + 300), "", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        open_prompt(rig, asked, c.agent);
        if (!c.registry.empty()) rig.disk->add_file("/claude/sessions/4242.json", c.registry);
        if (!c.transcript.empty()) rig.disk->add_file("/claude/projects/p/s1.jsonl", c.transcript);
        std::uint64_t slept = 0;
        const auto sleep = [&](std::chrono::milliseconds d) {
            slept += static_cast<std::uint64_t>(d.count());
            rig.clock.advance(static_cast<std::uint64_t>(d.count()));
            if (!c.after_the_hold.empty()) rig.disk->add_file("/claude/sessions/4242.json", c.after_the_hold);
        };
        const auto perm = rig.ctx->prompts->snapshot_perms().at(0);
        EXPECT_EQ(answered_in_terminal(*rig.ctx, rig.services().registry_dir, *perm, rig.clock, sleep), c.answered);
        EXPECT_EQ(slept, c.slept);
    }
}

// With nothing open, the look reads nothing at all.
TEST(OpenPrompts, NothingOpenReadsNothing) {
    TickRig rig;
    rig.add_row("s1", 4242);
    rig.disk->add_file("/claude/sessions/4242.json", registry_file("s1", "busy", TickRig::kNow));
    bool called = false;
    auto s = rig.services();
    s.drop_perms_claude_left = [&](const std::vector<PermLeft>&) {
        called = true;
        return std::vector<std::string>{};
    };
    const auto reads = rig.disk->asks_of("/claude/sessions/4242.json");
    HeldRows held;
    EXPECT_FALSE(check_open_prompts(*rig.ctx, s, held));
    EXPECT_EQ(rig.disk->asks_of("/claude/sessions/4242.json"), reads);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tallyhand::app
