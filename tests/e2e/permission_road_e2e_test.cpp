// Permission prompts of the real Claude Code (run interactively in a tmux
// server of the test's own, permission mode "default") answered in the
// running program, as a user answers them in the popup: the prompt shows in
// the state with its tool and input, "allow" runs the command, "deny" tells
// the model the reason, and a prompt left alone leaves the popup when its
// hook stops waiting (85 s) while Claude Code's own prompt stays in the
// terminal, still answerable there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"

using tallyhand::test::real_disk;

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

using test::perm_for;

// How many times the stand-in model has logged `text`.
std::size_t times_logged(const test::ModelApi& api, const std::string& text) {
    const std::string log = test::slurp(api.log);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

class PermissionRoad : public test::InteractiveTest {};

TEST_F(PermissionRoad, AnsweredInTheProgramOrLeftToTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(prepare("permission_road", /*permission_hook=*/true));
    auto& f = folders();
    const fs::path project = f.project("perm-project");
    ASSERT_EQ(hook_events().back(), "PermissionRequest");
    // Claude Code's own default here is a mode without prompts.
    auto settings = core::read_settings(real_disk, f.claude() / "settings.json");
    ASSERT_TRUE(settings.ok());
    (*settings)["permissions"]["defaultMode"] = "default";
    ASSERT_TRUE(core::write_settings(f.claude() / "settings.json", *settings, std::nullopt).ok());

    ASSERT_NO_FATAL_FAILURE(start());
    const auto& api = this->api();
    const auto& tmux = this->tmux();
    const auto& program = this->program();
    auto* popup = &this->popup();

    const std::string pane = tmux.new_window(claude_command(project));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);

    struct Case {
        const char* name;
        std::string marker;
        std::string decision;  // empty: left alone
        std::string reason;
        bool runs;
        std::string result;  // what the model is told
    } cases[] = {
        {"allow", "allowed-marker", "allow", "", true, "(Bash completed with no output)"},
        {"deny with a reason", "denied-marker", "deny", "Not now: the e2e test says no", false,
         "Not now: the e2e test says no"},
        {"left alone", "terminal-marker", "", "", true, "(Bash completed with no output)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path marker = project / c.marker;
        const std::string command = "touch " + marker.string();
        tmux.type(pane, "PLEASE_RUN: " + command);
        json::Value perm;
        ASSERT_TRUE(test::eventually([&] { return !(perm = perm_for(popup->state(), command)).is_null(); },
                                     std::chrono::seconds(60)))
            << popup->state().dump() << tmux.screen(pane) << program.log();
        EXPECT_EQ(perm.value("toolName", ""), "Bash");
        // Matched to the session it came from.
        EXPECT_EQ(perm.value("project", ""), "perm-project");
        EXPECT_EQ(perm.value("sessionId", ""), test::row_in(popup->state(), project).value("id", "?"));
        const std::string id = perm.value("id", "");
        const std::string told =
            "TOOL_RESULT " + json::compact(json::Value{{"content", c.result}, {"is_error", !c.runs}});
        const std::size_t told_before = times_logged(api, told);
        auto model_told = [&] { return times_logged(api, told) > told_before; };

        if (!c.decision.empty()) {
            json::Value args{{"permId", id}, {"decision", c.decision}};
            if (!c.reason.empty()) args["reason"] = c.reason;
            auto answered = popup->invoke("answer_perm", args);
            EXPECT_TRUE(answered.value("ok", false)) << answered.dump();
            ASSERT_TRUE(test::eventually(model_told, std::chrono::seconds(60)))
                << tmux.screen(pane) << test::slurp(api.log) << program.log();
            EXPECT_EQ(fs::exists(marker), c.runs);
            EXPECT_TRUE(perm_for(popup->state(), command).is_null());
            const std::string by_hook =
                c.runs ? "Allowed by PermissionRequest hook" : "Denied by PermissionRequest hook";
            // The terminal draws the hook's verdict a moment after the model
            // was told; on a busy machine that moment can be seconds.
            std::string screen;
            EXPECT_TRUE(
                test::eventually([&] { return (screen = tmux.screen(pane)).find(by_hook) != std::string::npos; },
                                 std::chrono::seconds(20)))
                << screen;
            continue;
        }

        // Left alone: the hook gives up after its 85 s and takes its request
        // back, so the popup drops it then (before its 90 s expiry); Claude
        // Code has no answer and the terminal asks on.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            test::eventually([&] { return perm_for(popup->state(), command).is_null(); }, std::chrono::seconds(130)))
            << popup->state().dump() << program.log();
        const double gone_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_GE(gone_after, 80.0);
        EXPECT_TRUE(program.logged("perm dropped: its hook ended perm_id=" + id)) << program.log();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(model_told()) << test::slurp(api.log);
        EXPECT_FALSE(fs::exists(f.data() / "perms" / (id + ".json")));
        const std::string screen = tmux.screen(pane);
        EXPECT_NE(screen.find("Do you want to proceed?"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Allowed by PermissionRequest hook", screen.find("terminal-marker")), std::string::npos)
            << screen;
        std::printf("[ figures ] an unanswered permission prompt left the popup %.1f s after it appeared\n",
                    gone_after);

        // Answered where it stayed: in the terminal.
        tmux.keys(pane, "Enter");
        ASSERT_TRUE(test::eventually(model_told, std::chrono::seconds(60)))
            << tmux.screen(pane) << test::slurp(api.log);
        EXPECT_TRUE(fs::exists(marker));
    }
}

// The first question an agent asks through Tallyhand's MCP tool: Claude Code
// asks permission to run the tool itself, with the tool's arguments as its
// input, and the person is told what the agent wants to ask, options and
// all, rather than the tool's name. Allowed, the question comes through and
// its answer reaches the model. Asked again with the same words, it is a
// prompt of its own, which the first one's answer does not close.
TEST_F(PermissionRoad, OurQuestionToolIsAskedForAsTheQuestion) {
    ASSERT_NO_FATAL_FAILURE(prepare("permission_road_ask", /*permission_hook=*/true));
    auto& f = folders();
    // Trusted before anything else writes Claude Code's own file.
    const fs::path project = f.project("ask-project");
    auto settings = core::read_settings(real_disk, f.claude() / "settings.json");
    ASSERT_TRUE(settings.ok());
    (*settings)["permissions"]["defaultMode"] = "default";
    ASSERT_TRUE(core::write_settings(f.claude() / "settings.json", *settings, std::nullopt).ok());

    let_program_run_claude();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto& api = this->api();
    const auto& tmux = this->tmux();
    const auto& program = this->program();
    auto* popup = &this->popup();

    // Agent questions turned on as the person turns them on: the program
    // registers the relay that Claude Code starts for each session.
    ASSERT_TRUE(turn_agent_questions_on()) << test::slurp(f.claude() / ".claude.json") << program.log();

    // MCP tools offered to the model directly, not through tool search.
    const std::string claude = (test::kE2eDir / "node_modules" / ".bin" / "claude").string();
    const std::string pane = tmux.new_window("cd " + core::sh_quote(project.string()) + " && exec " +
                                             test::interactive_claude_env(f, api.port) + " ENABLE_TOOL_SEARCH=false " +
                                             core::sh_quote(claude));
    ASSERT_TRUE(tmux.claude_ready(pane)) << tmux.screen(pane);
    const std::string question = "Ship the walrus migration today?";
    const json::Value input{
        {"context", project.string()}, {"options", {"Ship it", "Wait a day"}}, {"question", question}};
    json::Value perm;
    auto find_perm = [&] {
        const auto state = popup->state();
        if (!state.is_object() || !state.contains("perms")) return false;
        for (const auto& p : state["perms"])
            if (p.value("toolName", "") == "mcp__tallyhand__ask_user") perm = p;
        return !perm.is_null();
    };
    // Claude Code sends the turn without waiting for its MCP servers; the
    // stand-in model waits for ours through Claude Code's own tool for that
    // (a busy machine can take many seconds to connect it) before it calls.
    tmux.type(pane, "PLEASE_CALL: mcp__tallyhand__ask_user " + json::compact(input));
    ASSERT_TRUE(test::eventually(find_perm, std::chrono::seconds(150)))
        << popup->state().dump() << tmux.screen(pane) << test::slurp(api.log) << program.log();
    // Claude Code hands over the tool's arguments as the model gave them.
    auto shown_input = json::parse(perm.value("toolInput", ""));
    ASSERT_TRUE(shown_input) << perm.dump();
    EXPECT_EQ(*shown_input, input);
    std::printf("[ figures ] the permission request's tool_input for ask_user: %s\n",
                json::compact(*shown_input).c_str());

    // The toast says what the agent wants to ask, once, with its options.
    json::Value toast;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::istringstream lines(test::slurp(f.data() / "notifier-calls.jsonl"));
            for (std::string line; std::getline(lines, line);)
                if (auto t = json::parse(line); t && t->value("sessionId", "") == "perm-" + perm.value("id", ""))
                    toast = *t;
            return !toast.is_null();
        },
        std::chrono::seconds(30)))
        << test::slurp(f.data() / "notifier-calls.jsonl");
    EXPECT_EQ(toast.value("title", ""), "ask-project needs you");
    EXPECT_EQ(toast.value("body", ""), "wants to ask you: " + question + "\n\u2022 Ship it\n\u2022 Wait a day");

    // Allowed: the question itself comes, and its answer reaches the model.
    auto allowed = popup->invoke("answer_perm", {{"permId", perm.value("id", "")}, {"decision", "allow"}});
    EXPECT_TRUE(allowed.value("ok", false)) << allowed.dump();
    json::Value ask;
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto state = popup->state();
            if (state.is_object() && state.contains("asks"))
                for (const auto& a : state["asks"])
                    if (a.value("question", "") == question) ask = a;
            return !ask.is_null();
        },
        std::chrono::seconds(60)))
        << popup->state().dump() << tmux.screen(pane) << program.log();
    auto answered =
        popup->invoke("answer_ask", {{"askId", ask.value("id", "")}, {"answer", "Ship it"}, {"kind", "option"}});
    EXPECT_TRUE(answered.value("ok", false)) << answered.dump();
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::string log = test::slurp(api.log);
            return log.find("TOOL_RESULT") != std::string::npos &&
                   log.find("Ship it", log.find("TOOL_RESULT")) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << test::slurp(api.log) << tmux.screen(pane);

    // The same question again. The transcript holds the first one with its
    // answer; that says nothing of this prompt, which stays through the ticks
    // that look for prompts decided in the terminal, and Allow brings the
    // question once more.
    const std::string first = perm.value("id", "");
    tmux.type(pane, "PLEASE_CALL: mcp__tallyhand__ask_user " + json::compact(input));
    ASSERT_TRUE(test::eventually([&] { return find_perm() && perm.value("id", "") != first; },
                                 std::chrono::seconds(90)))
        << popup->state().dump() << tmux.screen(pane) << program.log();
    const std::string again = perm.value("id", "");
    ASSERT_TRUE(test::eventually([&] { return program.ticks("perm ingested perm_id=" + again) >= 2u; },
                                 std::chrono::seconds(60)))
        << program.log();
    perm = nullptr;
    EXPECT_TRUE(find_perm() && perm.value("id", "") == again) << popup->state().dump() << program.log();
    EXPECT_EQ(program.log().find("answered in the terminal perm_id=" + again), std::string::npos) << program.log();
    allowed = popup->invoke("answer_perm", {{"permId", again}, {"decision", "allow"}});
    EXPECT_TRUE(allowed.value("ok", false)) << allowed.dump();
    const std::string first_ask = ask.value("id", "");
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto state = popup->state();
            if (state.is_object() && state.contains("asks"))
                for (const auto& a : state["asks"])
                    if (a.value("question", "") == question && a.value("id", "") != first_ask) ask = a;
            return ask.value("id", "") != first_ask;
        },
        std::chrono::seconds(60)))
        << popup->state().dump() << tmux.screen(pane) << program.log();
    answered =
        popup->invoke("answer_ask", {{"askId", ask.value("id", "")}, {"answer", "Wait a day"}, {"kind", "option"}});
    EXPECT_TRUE(answered.value("ok", false)) << answered.dump();
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::string log = test::slurp(api.log);
            const auto at = log.rfind("TOOL_RESULT");
            return at != std::string::npos && log.find("Wait a day", at) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << test::slurp(api.log) << tmux.screen(pane);
}

}  // namespace
