// Permission prompts of the real Claude Code (run interactively in a tmux
// server of the test's own, permission mode "default") answered in the
// running program, as a user answers them in the popup: the prompt shows in
// the state with its tool and input, "allow" runs the command, "deny" tells
// the model the reason, and a prompt left alone leaves the popup after its
// 90 s while Claude Code's own prompt stays in the terminal, still answerable
// there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "tests/e2e/interactive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallyhand;

json::Value perm_for(const json::Value& state, const std::string& command) {
    if (!state.is_object() || !state.contains("perms")) return nullptr;
    for (const auto& p : state["perms"]) {
        auto input = json::parse(p.value("toolInput", ""));
        if (input && input->value("command", "") == command) return p;
    }
    return nullptr;
}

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
    auto settings = core::read_settings(f.claude() / "settings.json");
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

        // Left alone: the popup drops it at its expiry (the next tick after
        // 90 s), the hook gives Claude Code no answer, the terminal asks on.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(
            test::eventually([&] { return perm_for(popup->state(), command).is_null(); }, std::chrono::seconds(130)))
            << popup->state().dump() << program.log();
        const double gone_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_GE(gone_after, 80.0);
        EXPECT_TRUE(program.logged("perm expired past its deadline (R-32.1) perm_id=" + id)) << program.log();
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

}  // namespace
