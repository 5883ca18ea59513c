#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/app/prompt_rig.hpp"
#include "core/common/text.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::PromptRig;
namespace fs = std::filesystem;

namespace {

const fs::path kPerms = "/data/perms";
const fs::path kPermQuarantine = "/data/spool-quarantine";

// The hook writes the request now; the watch reports it.
void ingest(PromptRig& rig, const std::string& id, const std::string& bytes) {
    rig.disk->add_file(kPerms / (id + ".json"), bytes, rig.clock.now_ms());
    ingest_perm_file(*rig.ctx, rig.s, kPermQuarantine, kPerms / (id + ".json"));
}

}  // namespace

TEST(PermIngest, RecordsThePromptAndAsksForAttention) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    test::LogCapture logs;
    ingest(rig, "perm-1-2",
           R"({"session_id":"s-1","tool_name":"Bash","tool_input":"{\"command\":\"ls\"}","cwd":"/x"})");

    auto perms = rig.perms();
    ASSERT_EQ(perms.size(), 1u);
    EXPECT_EQ(perms[0]->id, "perm-1-2");
    EXPECT_EQ(perms[0]->tool_name, "Bash");
    EXPECT_EQ(perms[0]->tool_summary, "{\n  \"command\": \"ls\"\n}");
    EXPECT_EQ(perms[0]->session_id, "s-1");
    EXPECT_EQ(perms[0]->session_label, "api");
    EXPECT_EQ(perms[0]->cwd, std::nullopt);
    EXPECT_EQ(perms[0]->received_at_ms, rig.clock.now_ms());
    EXPECT_EQ(perms[0]->agent_id, std::nullopt);
    // The request is its hook's: it takes it back when it stops waiting.
    EXPECT_TRUE(rig.disk->exists(kPerms / "perm-1-2.json"));
    EXPECT_EQ(rig.row("s-1").pending_human, 1u);
    EXPECT_EQ(rig.row("s-1").status, core::Status::Attention);
    EXPECT_EQ(rig.pushes, 1);
    EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NewPerm});
    ASSERT_EQ(rig.shown().size(), 1u);
    EXPECT_NE(rig.shown()[0].builder.body.find("requests permission to run Bash"), std::string::npos)
        << rig.shown()[0].builder.body;
    EXPECT_TRUE(logs.contains({"perm ingested", "perm_id=perm-1-2", "matched=true"}));
}

// The hook's ask time comes from the request's id, else its file's time; a
// time that cannot be the ask (after the pick-up, older than any wait, by the
// second only) gives way to the next.
TEST(PermIngest, TheAskTimeIsTheHooksNotThePickUp) {
    const std::uint64_t picked = 1'800'000'000'000, written = picked - 700;
    const std::string asked = std::to_string(picked - 900);
    struct Case {
        const char* what;
        std::string id;
        std::uint64_t written;
        std::uint64_t asked;
    } cases[] = {
        {"the hook's start in the id", "perm-" + asked + "-4242", written, picked - 900},
        {"the id's time even without the file's", "perm-" + asked + "-4242", 0, picked - 900},
        {"an id without a time: the file's", "perm-x-4242", written, written},
        {"an id in seconds: the file's", "perm-1799999999-4242", written, written},
        {"an id after the pick-up: the file's", "perm-" + std::to_string(picked + 5) + "-1", written, written},
        {"an id older than any wait: the file's", "perm-" + std::to_string(picked - kPermLifetimeMs - 1) + "-1",
         written, written},
        {"the oldest ask a hook can still wait for", "perm-" + std::to_string(picked - kPermLifetimeMs) + "-1", 0,
         picked - kPermLifetimeMs},
        {"no pid after the time", "perm-" + asked, written, written},
        {"a file time after the pick-up: the pick-up", "p", picked + 1, picked},
        {"nothing: the pick-up", "p", 0, picked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(perm_asked_at(c.id, c.written, picked), c.asked);
    }

    // Ingest keeps it beside the pick-up.
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    const std::uint64_t hook = rig.clock.now_ms() - 600;
    const std::string id = "perm-" + std::to_string(hook) + "-77";
    rig.disk->add_file(kPerms / (id + ".json"), R"({"session_id":"s-1"})", hook + 20);
    ingest_perm_file(*rig.ctx, rig.s, kPermQuarantine, kPerms / (id + ".json"));
    ASSERT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.perms()[0]->asked_at_ms, hook);
    EXPECT_EQ(rig.perms()[0]->received_at_ms, rig.clock.now_ms());
}

TEST(PermIngest, OurOwnToolsToastWhatTheAgentWants) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    // Claude Code asks before the agent's first question reaches us; the
    // input is the tool's arguments as the model gave them.
    ingest(
        rig, "perm-1-3",
        R"({"session_id":"s-1","tool_name":"mcp__tallyhand__ask_user",)"
        R"("tool_input":"{\"context\":\"/work/api\",\"options\":[\"Ship it\",\"Wait\"],\"question\":\"Ship today?\"}"})");
    ASSERT_EQ(rig.shown().size(), 1u);
    EXPECT_EQ(rig.shown()[0].builder.title, "api needs you");
    EXPECT_EQ(rig.shown()[0].builder.body, "wants to ask you: Ship today?\n\u2022 Ship it\n\u2022 Wait");

    const std::string long_question(300, 'q');
    struct Case {
        std::string tool, input, text;
    } cases[] = {
        {"mcp__tallyhand__ask_user", R"({"question":" Go?\n\u202Eyes ","options":["A",3,"  ",{"label":"B"}]})",
         "wants to ask you: Go? yes\n\u2022 A\n\u2022 B"},
        {"mcp__tallyhand__ask_user",
         R"({"question":"top","options":["x"],"questions":[{"question":" "},{"question":"Layout?","options":["Tabs"]}]})",
         "wants to ask you: Layout?\n\u2022 Tabs"},
        {"mcp__tallyhand__ask_user", R"({"question":")" + long_question + R"("})",
         "wants to ask you: " + long_question.substr(0, 199) + "\u2026"},
        {"mcp__tallyhand__ask_user", R"({"options":["1","2","3","4","5","6","7"],"question":"n?"})",
         "wants to ask you: n?\n\u2022 1\n\u2022 2\n\u2022 3\n\u2022 4\n\u2022 5\n\u2022 6"},
        // Cut short by the hook's cap: no longer JSON.
        {"mcp__tallyhand__ask_user", R"({"question":"Ship to)", "wants to ask you a question"},
        {"mcp__tallyhand__notify_user", R"({"message":"Build is green"})", "wants to tell you: Build is green"},
        {"mcp__tallyhand__cancel_ask", R"({"ask_id":"ask-1-0"})", "wants to withdraw a question it asked you"},
        {"mcp__tallyhand__update_ask", R"({"ask_id":"ask-1-0"})", "wants to change a question it asked you"},
        {"mcp__other__ask_user", R"({"question":"Go?"})", "requests permission to run mcp__other__ask_user"},
        {"mcp__tallyhand__later_tool", "{}", "requests permission to run mcp__tallyhand__later_tool"},
        {"Bash", R"({"command":"ls"})", "requests permission to run Bash"},
    };
    for (const auto& c : cases) EXPECT_EQ(perm_toast_text(c.tool, c.input), c.text) << c.tool << " " << c.input;
}

TEST(PermIngest, AttributionBySessionThenFolder) {
    struct Case {
        const char* what;
        std::string request;
        std::optional<std::string> session;
        std::optional<std::string> cwd;
        std::string toast_name;
    };
    const std::vector<Case> cases = {
        {"unknown session, folder differing in case, slashes and a trailing separator",
         R"({"session_id":"nope","cwd":"C:\\Work\\API\\"})", "s-old", std::nullopt, "api"},
        {"empty session id falls back to the folder", R"({"session_id":"","cwd":"c:/work/api"})", "s-old", std::nullopt,
         "api"},
        {"no session, unknown folder", R"({"cwd":"/home/ann/web/"})", std::nullopt, "/home/ann/web/", "web"},
        {"neither session nor folder", R"({})", std::nullopt, std::nullopt, "Agent"},
    };
    for (const auto& c : cases) {
        PromptRig rig;
        // Listing order puts the more recent one first.
        rig.add_session("s-old", "c:/work/api", std::nullopt, 200);
        rig.add_session("s-new", "C:/Work/api/", std::nullopt, 100);
        ingest(rig, "p", c.request);
        auto perms = rig.perms();
        ASSERT_EQ(perms.size(), 1u) << c.what;
        EXPECT_EQ(perms[0]->session_id, c.session) << c.what;
        EXPECT_EQ(perms[0]->cwd, c.cwd) << c.what;
        EXPECT_EQ(perms[0]->tool_name, "(unknown tool)") << c.what;
        ASSERT_EQ(rig.shown().size(), 1u) << c.what;
        EXPECT_EQ(rig.shown()[0].builder.title.rfind(c.toast_name, 0), 0u)
            << c.what << ": " << rig.shown()[0].builder.title;
    }
}

// The request stays in the folder while its hook waits, and each request
// becomes one prompt once: seen again while it waits, or after it left the
// page (answered, or by its own evidence) while its hook still holds the
// file, it is left alone.
TEST(PermIngest, TheRequestIsTheHooksAndBecomesOnePromptOnce) {
    PromptRig rig;
    rig.hooks_wait(PromptRig::Hooks::takes);
    ingest(rig, "p", R"({"tool_name":"Edit","agent_id":"a1b2"})");
    ingest(rig, "p", R"({"tool_name":"Other"})");
    ASSERT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.perms()[0]->tool_name, "Edit");
    EXPECT_EQ(rig.perms()[0]->agent_id, "a1b2");
    EXPECT_TRUE(rig.disk->exists(kPerms / "p.json"));
    EXPECT_EQ(rig.pushes, 1);

    ASSERT_TRUE(apply_perm_answer(*rig.ctx, rig.s, "p", PermDecision::allow, std::nullopt));
    ingest(rig, "q", R"({"tool_name":"Bash"})");
    drop_perms_claude_left(*rig.ctx, rig.s, {{"q", PermLeaving::answered_in_terminal}});
    const int pushes = rig.pushes;
    // The rescan before the hooks read their decisions sees both files again.
    ASSERT_TRUE(scan_perms_dir(*rig.ctx, rig.s, kPerms, kPermQuarantine).ok());
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.pushes, pushes);
    EXPECT_EQ(rig.shown().size(), 2u);

    // Long after, the ids are forgotten; a request of a hook that was killed
    // outright is older than any wait by then, and goes.
    rig.clock.advance(kLeftPermMemoryMs + 1);
    ASSERT_TRUE(scan_perms_dir(*rig.ctx, rig.s, kPerms, kPermQuarantine).ok());
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.disk->names(kPerms), std::vector<std::string>{});
}

// A request written longer ago than any hook waits has nobody waiting for
// its decision: it is removed, not shown. One of no known time is shown.
TEST(PermIngest, ARequestOlderThanAnyWaitIsRemoved) {
    struct Case {
        const char* what;
        std::int64_t age_ms;  // -1: no time
        bool shown;
    } cases[] = {
        {"written just now", 0, true},
        {"as old as the longest wait", static_cast<std::int64_t>(kPermLifetimeMs), true},
        {"older than any wait", static_cast<std::int64_t>(kPermLifetimeMs) + 1, false},
        {"written ahead of the clock", -5'000, true},
        {"no time known", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PromptRig rig;
        const std::uint64_t now = rig.clock.now_ms();
        rig.disk->add_file(kPerms / "p.json", R"({"tool_name":"Bash"})",
                           c.age_ms == -1 ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age_ms));
        ASSERT_TRUE(scan_perms_dir(*rig.ctx, rig.s, kPerms, kPermQuarantine).ok());
        EXPECT_EQ(rig.perms().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(rig.disk->exists(kPerms / "p.json"), c.shown);
    }
}

TEST(PermIngest, BadFilesGoToQuarantineAndOthersAreLeftAlone) {
    PromptRig rig;
    test::LogCapture logs;
    ingest(rig, "bad", R"({"tool_input":{"command":"ls"}})");
    rig.disk->add_file(kPerms / "locked.json", "{}");
    rig.disk->fail(test::MemoryDisk::Op::open, kPerms / "locked.json", std::errc::permission_denied);
    ingest_perm_file(*rig.ctx, rig.s, kPermQuarantine, kPerms / "locked.json");
    rig.disk->add_file(kPerms / "upper.JSON", "{}");
    rig.disk->add_file(kPerms / ".p.json.tmp-1-2", "{}");
    EXPECT_TRUE(scan_perms_dir(*rig.ctx, rig.s, kPerms, kPermQuarantine));

    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.disk->names(kPermQuarantine), (std::vector<std::string>{"bad.json", "locked.json"}));
    EXPECT_EQ(rig.disk->names(kPerms), (std::vector<std::string>{".p.json.tmp-1-2", "upper.JSON"}));
    EXPECT_TRUE(logs.contains({"quarantining malformed perm file (R-3.5)", "bad.json"}));
    EXPECT_TRUE(logs.contains({"quarantining unreadable perm file (R-3.5)", "locked.json"}));
    EXPECT_EQ(rig.pushes, 0);
}

TEST(PermIngest, TerminalInFrontDefersAtOnce) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    rig.front->chain = {900, 4242, 1};  // the session's process is under the window in front
    ingest(rig, "p", R"({"session_id":"s-1","tool_name":"Bash"})");
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.disk->contents("/data/perm-answers/p.json"),
              "{\n  \"decision\": \"defer\",\n  \"answeredAtMs\": " + std::to_string(rig.clock.now_ms()) + "\n}");
    EXPECT_EQ(rig.row("s-1").pending_human, 0u);
    EXPECT_TRUE(rig.shown().empty());
    EXPECT_EQ(rig.pushes, 0);

    // A session without a known process is never taken to be in front.
    rig.add_session("s-2", "/work/web");
    ingest(rig, "q", R"({"session_id":"s-2","tool_name":"Bash"})");
    EXPECT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.front->samples, 1);
}

TEST(PermIngest, ForegroundChainIsReusedForTwoSeconds) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    rig.front->chain = {7};
    ingest(rig, "a", R"({"session_id":"s-1"})");
    EXPECT_EQ(rig.front->samples, 1);
    rig.mono.advance(1'900);
    ingest(rig, "b", R"({"session_id":"s-1"})");
    EXPECT_EQ(rig.front->samples, 1);
    rig.mono.advance(200);  // 2.1 s after the sample
    ingest(rig, "c", R"({"session_id":"s-1"})");
    EXPECT_EQ(rig.front->samples, 2);
    EXPECT_EQ(rig.perms().size(), 3u);
}

TEST(PermIngest, NoToastWhenAttentionToastsAreOffOrThePopupIsInView) {
    PromptRig rig;
    rig.settings.notify_attention = false;
    ingest(rig, "a", "{}");
    rig.settings.notify_attention = true;
    rig.popup_in_view = true;
    ingest(rig, "b", "{}");
    EXPECT_EQ(rig.perms().size(), 2u);
    EXPECT_TRUE(rig.shown().empty());
}

TEST(PermText, ToolNameAndSummaryAsShown) {
    EXPECT_EQ(clean_tool_name(std::string(250, 'a')), std::string(199, 'a') + "…");
    EXPECT_EQ(clean_tool_name(""), "(unknown tool)");
    EXPECT_EQ(clean_tool_name("\u202E\u2066"), "(unknown tool)");
    EXPECT_EQ(clean_tool_name("mcp__x\u202E__y"), "mcp__x__y");

    struct Case {
        std::string input, shown;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {R"({"b":1,"a":{"d":[1,2],"c":"\u003c"}})",
         "{\n  \"a\": {\n    \"c\": \"<\",\n    \"d\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1\n}"},
        {R"("just text")", "\"just text\""},
        // Cut off: shown raw, printable escapes decoded, others kept.
        {R"({"command":"echo \u003cb\u003e\nnext\u0007)", R"({"command":"echo <b>\nnext\u0007)"},
        {R"(\\u0041 and \u00e9 and \U0041 and \u004)", R"(\A and \u00e9 and \U0041 and \u004)"},
        {"{\"a\":1} trailing", "{\"a\":1} trailing"},
        {"x\u202Ey", "xy"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_summary(c.input), c.shown) << c.input;
    EXPECT_EQ(text::grapheme_count(tool_summary("\"" + std::string(20'000, 'z'))), kToolSummaryMax);
}

TEST(PermSweep, DecisionFilesLeaveOnlyWhenOlderThanTheLimit) {
    PromptRig rig;
    const std::uint64_t now = rig.clock.now_ms();
    const fs::path dir = "/data/perm-answers";
    rig.disk->add_file(dir / "young.json", "{}", now - 179'999);
    rig.disk->add_file(dir / "old.json", "{}", now - 180'000);
    rig.disk->add_file(dir / "future.json", "{}", now + 5'000);
    rig.disk->add_file(dir / "old.txt", "{}", now - 900'000);
    sweep_perm_answers(rig.s, dir);
    EXPECT_EQ(rig.disk->names(dir), (std::vector<std::string>{"future.json", "old.txt", "young.json"}));
}

TEST(PermAnswer, WritesTheDecisionThenTakesThePromptOff) {
    PromptRig rig;
    rig.hooks_wait(PromptRig::Hooks::takes);
    rig.add_session("s-1", "/work/api", 4242);
    ingest(rig, "a", R"({"session_id":"s-1"})");
    ingest(rig, "b", R"({"session_id":"s-1"})");
    rig.surfaced.clear();
    test::LogCapture logs;

    ASSERT_TRUE(apply_perm_answer(*rig.ctx, rig.s, "a", PermDecision::deny, std::string("  ")));
    EXPECT_EQ(rig.taken["a"],
              "{\n  \"decision\": \"deny\",\n  \"answeredAtMs\": " + std::to_string(rig.clock.now_ms()) + "\n}");
    EXPECT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.row("s-1").pending_human, 1u);
    EXPECT_TRUE(rig.surfaces().empty());  // one prompt is still waiting

    ASSERT_TRUE(apply_perm_answer(*rig.ctx, rig.s, "b", PermDecision::defer, std::nullopt));
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.row("s-1").pending_human, 0u);
    EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NothingPending});
    EXPECT_TRUE(logs.contains({"perm answered", "perm_id=b", "decision=Defer"}));
}

// An answer succeeds only once a hook that waits for it took it: its request
// stands in `perms` while it waits, whether or not the program lists the
// prompt, and it removes the decision once read. A prompt the terminal
// answered already (Yes leaves its hook waiting, and an answer taken then
// goes nowhere) is refused as such; one that left otherwise, or whose hook
// ended, is told so, and nothing is left for a hook to read.
TEST(PermAnswer, SucceedsOnlyWhenAWaitingHookTookIt) {
    using Hooks = PromptRig::Hooks;
    struct Case {
        const char* what;
        bool listed;
        bool request;
        Hooks hooks = Hooks::takes;
        bool terminal_answered = false;  // Claude Code's word says so now
        std::function<void(PromptRig&)> before = {};
        std::string error = {};  // empty: succeeds
        bool listed_after = false;
    } cases[] = {
        {"listed, its hook waiting", true, true},
        {"not listed, a hook waiting (a restart before the rescan)", false, true},
        {"listed, its hook ended", true, false, Hooks::takes, false, {}, std::string(kPermNoLongerWaited), true},
        {"neither", false, false, Hooks::takes, false, {}, std::string(kPermNoLongerWaited)},
        {"listed, Yes in the terminal a moment ago, its hook waiting",
         true,
         true,
         Hooks::takes,
         true,
         {},
         std::string(kPermAnsweredInTerminal),
         true},
        {"left as answered in the terminal, its hook still there", true, true, Hooks::takes, false,
         [](PromptRig& rig) {
             (void)drop_perms_claude_left(*rig.ctx, rig.s, {{"p", PermLeaving::answered_in_terminal}});
             (void)rig.disk->remove("/data/perm-answers/p.json");
         },
         std::string(kPermAnsweredInTerminal)},
        {"answered here already, its hook about to take it", true, true, Hooks::takes, false,
         [](PromptRig& rig) { (void)rig.ctx->prompts->take_perm("p"); }, std::string(kPermAlreadyAnswered)},
        {"listed, its hook ends without reading it",
         true,
         true,
         Hooks::ends,
         false,
         {},
         std::string(kPermNoLongerWaited)},
        {"listed, its hook does not take it in time",
         true,
         true,
         Hooks::silent,
         false,
         {},
         std::string(kPermNotTakenYet)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PromptRig rig;
        rig.hooks_wait(c.hooks);
        int judged = 0;
        rig.s.answered_in_terminal = [&](const PendingPerm& p) {
            EXPECT_EQ(p.id, "p");
            ++judged;
            return c.terminal_answered;
        };
        rig.add_session("s-1", "/work/api", 4242);
        if (c.listed) ingest(rig, "p", R"({"session_id":"s-1"})");
        if (c.request && !c.listed) rig.disk->add_file(kPerms / "p.json", "{}", rig.clock.now_ms());
        if (!c.request) (void)rig.disk->remove(kPerms / "p.json");
        if (c.before) c.before(rig);
        const int before = rig.pushes;
        test::LogCapture logs;
        auto r = apply_perm_answer(*rig.ctx, rig.s, "p", PermDecision::allow, std::nullopt);
        EXPECT_EQ(r.ok(), c.error.empty());
        if (!r) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(logs.contains({"perm answered", "perm_id=p"}), c.error.empty());
        EXPECT_EQ(rig.taken.count("p"), c.error.empty() ? 1u : 0u);
        // A decision no hook took is not left for one to find later, except
        // for a hook that may still take it.
        EXPECT_EQ(rig.disk->exists("/data/perm-answers/p.json"), c.hooks == Hooks::silent);
        EXPECT_EQ(rig.perms().size(), c.listed_after ? 1u : 0u);
        EXPECT_EQ(judged, c.listed && c.request && !c.before ? 1 : 0);
        if (c.error.empty() || c.hooks != Hooks::takes) {
            EXPECT_EQ(rig.pushes, before + 1);
            EXPECT_EQ(rig.row("s-1").pending_human, 0u);
        } else {
            EXPECT_EQ(rig.pushes, before);
        }
    }
}

// A decision file that cannot be written leaves the prompt listed and its
// row waiting.
TEST(PermAnswer, AFailedWriteLeavesThePromptAnswerable) {
    PromptRig rig;
    rig.hooks_wait(PromptRig::Hooks::takes);
    rig.add_session("s-1", "/work/api", 4242);
    ingest(rig, "p", R"({"session_id":"s-1"})");
    rig.disk->fail(test::MemoryDisk::Op::replace, "/data/perm-answers/p.json", std::errc::no_space_on_device);
    EXPECT_FALSE(apply_perm_answer(*rig.ctx, rig.s, "p", PermDecision::allow, std::nullopt));
    EXPECT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.row("s-1").pending_human, 1u);
}

TEST(PermAnswer, RefusedIdChangesNothing) {
    PromptRig rig;
    ingest(rig, "a", "{}");
    const int before = rig.pushes;
    for (const char* id : {"", ".", "..", "a/b", "a\\b", "C:x"}) {
        auto r = apply_perm_answer(*rig.ctx, rig.s, id, PermDecision::allow, std::nullopt);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), std::string("invalid id: ") + id);
    }
    EXPECT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.pushes, before);
    EXPECT_FALSE(rig.disk->exists("/data/perm-answers"));
}

TEST(EndedSessions, CancelTheirAsksAndDropTheirPrompts) {
    PromptRig rig;
    rig.add_session("s-1", "/work/api", 4242);
    rig.add_session("s-2", "/work/web");
    ingest(rig, "p1", R"({"session_id":"s-1"})");
    ingest(rig, "p2", R"({"session_id":"s-2"})");
    AppAskHost host(rig.ctx, rig.s);
    auto ticket = host.ask(AskRequest{std::nullopt, "Go?", {}, {}, {}, std::string("/work/api")});
    rig.ctx->store.with([](core::SessionStore& store) { store.ended_ids = {"s-1"}; });
    rig.surfaced.clear();
    test::LogCapture logs;

    drop_prompts_of_ended_sessions(*rig.ctx, rig.s);
    auto got = ticket.answer.try_take();
    ASSERT_EQ(got.state, OneshotState::ready);
    EXPECT_EQ(got.value, (AskAnswer{"", AnswerKind::cancelled}));
    ASSERT_EQ(rig.perms().size(), 1u);
    EXPECT_EQ(rig.perms()[0]->id, "p2");
    EXPECT_TRUE(rig.asks().empty());
    EXPECT_FALSE(rig.disk->exists("/data/perm-answers/p1.json"));
    EXPECT_TRUE(logs.contains({"perm dropped: session ended/died (R-32.2)", "perm_id=p1", "session_id=s-1"}));
    EXPECT_EQ(rig.row("s-1").pending_human, 0u);
    EXPECT_TRUE(rig.ctx->store.see([](const core::SessionStore& store) { return store.ended_ids.empty(); }));

    rig.ctx->store.with([](core::SessionStore& store) { store.ended_ids = {"s-2"}; });
    drop_prompts_of_ended_sessions(*rig.ctx, rig.s);
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_EQ(rig.surfaces().back(), SurfaceTask::NothingPending);
}

// A prompt leaves by its own evidence only, and only the one named: one
// answered in the terminal gets "defer" (its hook waits on and would hold the
// request for its whole 85 s), one whose hook ended gets nothing, since
// nobody would read it. The session's other prompts stay.
TEST(PromptsClaudeLeft, LeaveOneByOneWithTheirEvidence) {
    for (const PermLeaving why : {PermLeaving::answered_in_terminal, PermLeaving::hook_ended}) {
        const bool terminal = why == PermLeaving::answered_in_terminal;
        SCOPED_TRACE(terminal ? "answered in the terminal" : "its hook ended");
        PromptRig rig;
        rig.add_session("s-1", "/work/api", 4242);
        rig.add_session("s-2", "/work/web");
        ingest(rig, "p1", R"({"session_id":"s-1","tool_name":"Bash"})");
        ingest(rig, "p1b", R"({"session_id":"s-1","tool_name":"Bash","agent_id":"a9"})");
        ingest(rig, "p2", R"({"session_id":"s-2","tool_name":"Bash"})");
        ASSERT_EQ(rig.row("s-1").pending_human, 2u);
        rig.clock.advance(10'000);
        rig.pushes = 0;
        rig.surfaced.clear();
        test::LogCapture logs;

        EXPECT_EQ(drop_perms_claude_left(*rig.ctx, rig.s, {{"p1", why}, {"gone-already", why}}),
                  std::vector<std::string>{"p1"});

        std::vector<std::string> left;
        for (const auto& p : rig.perms()) left.push_back(p->id);
        EXPECT_EQ(left, (std::vector<std::string>{"p1b", "p2"}));
        EXPECT_EQ(rig.row("s-1").pending_human, 1u);
        EXPECT_EQ(rig.row("s-1").status, core::Status::Attention);
        if (terminal) {
            EXPECT_EQ(
                rig.disk->contents("/data/perm-answers/p1.json"),
                "{\n  \"decision\": \"defer\",\n  \"answeredAtMs\": " + std::to_string(rig.clock.now_ms()) + "\n}");
            EXPECT_TRUE(logs.contains({"perm dropped: answered in the terminal", "perm_id=p1", "session_id=s-1"}));
        } else {
            EXPECT_FALSE(rig.disk->exists("/data/perm-answers/p1.json"));
            EXPECT_TRUE(logs.contains({"perm dropped: its hook ended", "perm_id=p1", "session_id=s-1"}));
        }
        EXPECT_FALSE(logs.contains({"gone-already"}));
        EXPECT_FALSE(rig.disk->exists("/data/perm-answers/gone-already.json"));
        EXPECT_EQ(rig.pushes, 1);
        EXPECT_TRUE(rig.surfaces().empty());  // prompts still wait

        // A row held for word of how its dialog closed keeps its wait; the
        // session's other rows and prompts go as ever.
        drop_perms_claude_left(*rig.ctx, rig.s, {{"p1b", why, /*row_held=*/true}, {"p2", why}});
        EXPECT_TRUE(rig.perms().empty());
        EXPECT_EQ(rig.row("s-1").pending_human, 1u);
        EXPECT_EQ(rig.row("s-1").status, core::Status::Attention);
        EXPECT_EQ(rig.row("s-2").pending_human, 0u);
        EXPECT_EQ(rig.surfaces(), std::vector<SurfaceTask>{SurfaceTask::NothingPending});
    }
}

// The hook takes its request back when its wait ends; a watcher report that
// comes after that finds nothing, which is no fault of the file.
TEST(PermIngest, AFileAlreadyGoneIsNoFault) {
    PromptRig rig;
    test::LogCapture logs;
    ingest_perm_file(*rig.ctx, rig.s, kPermQuarantine, kPerms / "gone.json");
    EXPECT_TRUE(rig.perms().empty());
    EXPECT_FALSE(rig.disk->exists(kPermQuarantine / "gone.json"));
    EXPECT_FALSE(logs.contains({"quarantining"}));
}

// Another user who can reach the perms folder must not be able to put words
// in the prompt a person approves: a request file not of the user's own, or a
// link, never becomes a prompt; it is moved aside and logged.
TEST(PermIngest, OnlyTheUsersOwnRegularRequestFilesAreShown) {
    const passwd* nobody = ::getpwnam("nobody");
    const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
    test::TempDir tmp;
    const fs::path perms = tmp.path() / "perms";
    const fs::path quarantine = tmp.path() / "spool-quarantine";
    const std::string request = R"({"tool_name":"Bash","tool_input":"{\"command\":\"ls\"}"})";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // the request's path
        bool shown;
        const char* error;  // logged why it was refused
    };
    const std::vector<Case> cases = {
        {"the user's own file", [&](const fs::path& p) { test::write_file(p, request); }, true, ""},
        {"a file another user owns",
         [&](const fs::path& p) {
             test::write_file(p, request);
             ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         false, "error=another user owns the file"},
        {"a link to the user's own file",
         [&](const fs::path& p) {
             test::write_file(tmp.path() / "elsewhere.json", request);
             fs::create_symlink(tmp.path() / "elsewhere.json", p);
         },
         false, "error=the file is a link"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!can_chown && std::string(c.what).find("another user") != std::string::npos) continue;
        PromptRig rig;
        rig.s.disk = std::make_shared<disk::RealDisk>();
        test::LogCapture logs;
        const fs::path path = perms / ("perm-" + std::to_string(++n) + ".json");
        fs::create_directories(perms);
        c.plant(path);
        EXPECT_TRUE(scan_perms_dir(*rig.ctx, rig.s, perms, quarantine));
        EXPECT_EQ(rig.perms().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(rig.pushes, c.shown ? 1 : 0);
        // A shown request stays its hook's; a refused one is moved aside.
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.shown);
        if (!c.shown) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(quarantine / path.filename())));
            EXPECT_TRUE(logs.contains({"quarantining unreadable perm file (R-3.5)", c.error}));
        }
        fs::remove(path);  // its hook takes it back
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere.json")) << "a link's target is not touched";
    if (!can_chown) GTEST_SKIP() << "a file of another user can be made only as root";
}
