// The tick's housekeeping: asks and permission prompts past their time, the
// spool and quarantine caps with the stray-file sweep, and the title check of
// closed sessions (once per id, within a time budget per tick).
#include <gtest/gtest.h>

#include "app/asks/prompt_files.hpp"
#include "app/shared/records.hpp"
#include "app/engine/housekeeping.hpp"
#include "tests/app/tick_rig.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::TickRig;

std::shared_ptr<PendingAsk> ask(std::string id, std::uint64_t deadline, bool persistent = false,
                                bool orphaned = false) {
    auto a = std::make_shared<PendingAsk>();
    a->id = std::move(id);
    a->session_id = "s1";
    a->deadline_ms = deadline;
    a->persistent = persistent;
    a->orphaned = orphaned;
    return a;
}

TEST(ExpireAsks, DeadlineReachedOnlyAndTheFileOnlyForAValidId) {
    TickRig rig;
    rig.add_row("s1", 1);
    rig.edit("s1", [](auto& r) {
        r.pending_human = 4;
        r.status = core::Status::Attention;
    });
    const std::uint64_t now = TickRig::kNow;
    for (auto& a : {ask("due", now), ask("later", now + 1), ask("kept", now - 1, true),
                    ask("orphan", now - 1, false, true), ask("../escape", now - 5)})
        rig.ctx->prompts->add_ask(a);
    rig.disk->add_file("/data/asks/due.json", "{}");
    rig.disk->add_file(ask_file_path("/data", "../escape"), "{}");
    bool hidden = false;
    auto s = rig.services();
    s.hide_ask_window = [&] { hidden = true; };
    test::LogCapture log;
    expire_asks(*rig.ctx, s);
    std::vector<std::string> left;
    for (const auto& a : rig.ctx->prompts->snapshot_asks()) left.push_back(a->id);
    EXPECT_EQ(left, (std::vector<std::string>{"later", "kept", "orphan"}));
    EXPECT_FALSE(rig.disk->exists("/data/asks/due.json"));
    EXPECT_TRUE(rig.disk->exists(ask_file_path("/data", "../escape")));
    EXPECT_EQ(rig.row("s1")->pending_human, 2u);
    EXPECT_TRUE(log.contains({"ask timed out", "ask_id=due"}));
    EXPECT_FALSE(hidden);  // asks are still pending

    for (const auto& id : left) rig.ctx->prompts->take_ask(id);
    rig.ctx->prompts->add_ask(ask("last", now));
    expire_asks(*rig.ctx, s);
    EXPECT_TRUE(hidden);
}

TEST(ExpirePerms, NinetySecondsAfterArrival) {
    TickRig rig;
    auto perm = [](std::string id, std::uint64_t at) {
        auto p = std::make_shared<PendingPerm>();
        p->id = std::move(id);
        p->received_at_ms = at;
        return p;
    };
    for (auto& p : {perm("old", TickRig::kNow - 90'000), perm("young", TickRig::kNow - 89'999),
                    perm("huge", std::numeric_limits<std::uint64_t>::max() - 5)})
        rig.ctx->prompts->add_perm(p);
    auto s = rig.services();
    bool hidden = false;
    s.hide_ask_window = [&] { hidden = true; };
    test::LogCapture log;
    expire_perms(*rig.ctx, s);
    EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 2u);
    EXPECT_TRUE(log.contains({"perm expired past its deadline (R-32.1)", "perm_id=old"}));
    EXPECT_EQ(rig.pushes.load(), 1);
    EXPECT_FALSE(hidden);
    rig.clock.advance(1);
    expire_perms(*rig.ctx, s);
    EXPECT_EQ(rig.ctx->prompts->snapshot_perms().size(), 1u);  // the saturated deadline never comes
    EXPECT_FALSE(hidden);
}

// A transcript line as Claude Code writes it around a tool use.
std::string use_line(const std::string& id, const std::string& name, const std::string& input) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"x"},)"
           R"({"type":"tool_use","id":")" +
           id + R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
std::string result_line(const std::string& id, const std::string& text) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":")" + text +
           R"(","is_error":true}]}})"
           "\n";
}
const std::string kRefusal = "The user doesn't want to proceed with this tool use.";

TEST(PermsDecidedInTheTerminal, AResultOfTheSameToolUseSaysSo) {
    const auto input = json::parse(R"({"command":"rm -rf build","description":"clean"})").value();
    const std::string use = use_line("toolu_1", "Bash", R"({"description":"clean","command":"rm -rf build"})");
    struct Case {
        const char* what;
        std::string transcript;
        bool decided;
    } cases[] = {
        {"the prompt is still open", use, false},
        {"refused with Esc", use + result_line("toolu_1", kRefusal), true},
        {"allowed and run", use + result_line("toolu_1", "removed"), true},
        {"another use's result",
         use + use_line("toolu_2", "Bash", R"({"command":"ls"})") + result_line("toolu_2", "a b"), false},
        {"the same input to another tool",
         use_line("toolu_3", "Write", R"({"command":"rm -rf build","description":"clean"})") +
             result_line("toolu_3", "ok"),
         false},
        {"a result before any use is known", result_line("toolu_1", kRefusal) + use, false},
        {"broken lines are passed over",
         "{\"tool_\n" + use + "not json \"tool_result\"\n" + result_line("toolu_1", kRefusal), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tool_use_has_result(c.transcript, "Bash", input), c.decided);
    }
}

TEST(PermsDecidedInTheTerminal, TheTickDropsThePromptsWhoseUseHasAResult) {
    TickRig rig;
    rig.add_row("s1", 1);
    rig.add_row("s2", 2);
    rig.edit("s1", [](auto& r) { r.transcript_path = "/claude/projects/p/s1.jsonl"; });
    rig.edit("s2", [](auto& r) { r.transcript_path = "/claude/projects/p/s2.jsonl"; });
    auto perm = [](std::string id, std::string session, std::string input, std::uint64_t at) {
        auto p = std::make_shared<PendingPerm>();
        p->id = std::move(id);
        p->session_id = std::move(session);
        p->tool_name = "Bash";
        p->tool_input = std::move(input);
        p->received_at_ms = at;
        return p;
    };
    rig.ctx->prompts->add_perm(perm("refused", "s1", R"({"command":"make"})", TickRig::kNow - 5'000));
    rig.ctx->prompts->add_perm(perm("open", "s2", R"({"command":"make"})", TickRig::kNow - 4'000));
    rig.disk->add_file("/claude/projects/p/s1.jsonl",
                       use_line("toolu_1", "Bash", R"({"command":"make"})") + result_line("toolu_1", kRefusal));
    rig.disk->add_file("/claude/projects/p/s2.jsonl", use_line("toolu_9", "Bash", R"({"command":"make"})"));
    std::vector<std::pair<std::string, std::uint64_t>> dropped;
    auto s = rig.services();
    s.drop_prompts_moved_past = [&](const std::vector<std::pair<std::string, std::uint64_t>>& moved_on) {
        dropped.insert(dropped.end(), moved_on.begin(), moved_on.end());
    };
    drop_perms_decided_in_terminal(*rig.ctx, s);
    EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::uint64_t>>{{"s1", TickRig::kNow - 5'000}}));
}

TEST(SpoolFolders, CapsAndTheStraySweep) {
    TickRig rig;
    for (int i = 0; i < 5'002; ++i)
        rig.disk->add_file("/data/spool/" + std::to_string(i) + ".json", "{}", TickRig::kNow - 100'000 + i);
    rig.disk->add_file("/data/spool/UPPER.JSON", "x", TickRig::kNow - 60'000);
    rig.disk->add_file("/data/spool/young.tmp", "x", TickRig::kNow - 59'999);
    rig.disk->add_file("/data/spool/noext", "x", TickRig::kNow - 70'000);
    rig.disk->add_dir("/data/spool/folder");
    for (int i = 0; i < 1'001; ++i)
        rig.disk->add_file("/data/spool-quarantine/q" + std::to_string(i), "x", TickRig::kNow - 100'000 + i);
    test::LogCapture log;
    cap_spool_folders(*rig.ctx, rig.services());
    EXPECT_TRUE(log.contains({"spool cap enforced on live path (R-3.5)", "removed=2"}));
    EXPECT_TRUE(log.contains({"quarantine cap enforced", "removed=1"}));
    EXPECT_TRUE(log.contains({"stray non-json spool files quarantined (R-3.5)", "swept=2"}));
    EXPECT_FALSE(rig.disk->exists("/data/spool/0.json"));
    EXPECT_FALSE(rig.disk->exists("/data/spool/1.json"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/2.json"));
    EXPECT_TRUE(rig.disk->exists("/data/spool-quarantine/UPPER.JSON"));
    EXPECT_TRUE(rig.disk->exists("/data/spool-quarantine/noext"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/young.tmp"));
    EXPECT_TRUE(rig.disk->exists("/data/spool/folder"));
}

TEST(SpoolFolders, AMissingSpoolIsNothingToSweep) {
    TickRig rig;
    auto swept = sweep_stray_spool_files(*rig.ctx, "/data/spool", "/data/spool-quarantine", TickRig::kNow);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 0u);
}

// Each read of the clock moves it on, as a slow transcript read would.
class StepClock final : public MonotonicClock {
public:
    explicit StepClock(std::uint64_t step) : step_(step) {}
    std::uint64_t now_ms() const override { return t_ += step_; }

private:
    std::uint64_t step_;
    mutable std::uint64_t t_ = 0;
};

std::string user_line(const std::string& prompt) {
    return R"({"type":"user","cwd":"/w","message":{"role":"user","content":")" + prompt + "\"}}\n";
}

TEST(ClosedTitles, CheckedOnceFromTheTranscriptWithinTheBudget) {
    TickRig rig;
    rig.ctx->store.with([](core::SessionStore& store) {
        auto add = [&](const std::string& id, const std::string& title, bool user_named = false) {
            core::ClosedSession c;
            c.id = id;
            c.title = title;
            c.user_named = user_named;
            c.closed_at_ms = TickRig::kNow;
            store.closed.push_back(c);
        };
        add("ae1", "Old words");
        add("e0", "Something");
        add("da", "Mine", true);
        add("b0-7", "Stays");
    });
    rig.disk->add_file("/claude/projects/p/ae1.jsonl",
                       user_line("First words") + R"({"type":"ai-title","aiTitle":"  Better words  "})" + "\n");
    rig.disk->add_file("/claude/projects/p/e0.jsonl", "{\"type\":\"system\"}\n");
    rig.disk->add_file("/claude/projects/p/da.jsonl", user_line("Not mine"));

    StepClock slow(30);  // 30 ms per look at the clock: one id per 50 ms tick
    auto s = rig.services();
    s.steady = &slow;
    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    EXPECT_EQ(rig.ctx->title_checks->checked(), std::set<std::string>{"ae1"});
    EXPECT_EQ(rig.closed()[0].title, "Better words");
    EXPECT_TRUE(rig.disk->exists("/data/closed-sessions.json"));

    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    check_closed_titles(*rig.ctx, s, kTitleCheckBudgetMs);
    EXPECT_EQ(rig.ctx->title_checks->checked(), (std::set<std::string>{"ae1", "e0", "b0-7"}));
    rig.ctx->store.see([](const core::SessionStore& store) {
        EXPECT_TRUE(store.closed[1].forgotten);
        EXPECT_EQ(store.closed[2].title, "Mine");
        EXPECT_EQ(store.closed[3].title, "Stays");
    });
}

// A closed session's title is the one its live row had, by the same rule:
// the name given in Claude Code, else its AI title, else the latest prompt.
// A transcript read after the close changes it only by what comes before
// the prompts.
TEST(ClosedTitles, TheRuleOfTheLiveRowHoldsAfterTheClose) {
    struct Case {
        const char* what;
        std::string transcript;
        std::string title;
    };
    const std::string long_title(70, 'x');
    const Case cases[] = {
        {"the first prompt does not replace the latest", user_line("First prompt") + user_line("Latest prompt"),
         "Latest prompt"},
        {"an AI title written after the close",
         user_line("First prompt") + R"({"type":"ai-title","aiTitle":"Dates"})" + "\n", "Dates"},
        {"a name given in Claude Code before an AI title",
         R"({"type":"ai-title","aiTitle":"Dates"})"
         "\n"
         R"({"type":"custom-title","customTitle":"My dates"})"
         "\n",
         "My dates"},
        {"cut as a live row's title is", R"({"type":"ai-title","aiTitle":")" + long_title + "\"}\n",
         std::string(59, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickRig rig;
        rig.ctx->store.with([](core::SessionStore& store) {
            core::ClosedSession closed;
            closed.id = "ab";
            closed.title = "Latest prompt";
            closed.closed_at_ms = TickRig::kNow;
            store.closed.push_back(closed);
        });
        rig.disk->add_file("/claude/projects/p/ab.jsonl", c.transcript);
        check_closed_titles(*rig.ctx, rig.services(), kTitleCheckBudgetMs);
        EXPECT_EQ(rig.closed()[0].title, c.title);
    }
}

}  // namespace
}  // namespace tallyhand::app
