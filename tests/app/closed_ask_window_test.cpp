/*
 * Pins down which waiting prompt closed_prompt_toast picks out of a UiState and how it words the
 * toast. Each case loads a fresh state with the views the two builders make, then compares the
 * whole ToastRequest, or its absence, in one go.
 */
#include "app/asks/closed_ask_window.hpp"

#include <gtest/gtest.h>

#include "app/state/ui_state.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

// The question text is fixed, so a case varies only what decides the pick and the title: list
// position, queue time, project and context folder.
AskView waiting_ask(std::string id, std::uint64_t queued, std::optional<std::string> project,
            std::optional<std::string> context) {
    AskView a;
    a.id = std::move(id);
    a.question = "Ship the release?";
    a.project = std::move(project);
    a.context = std::move(context);
    a.queued_at = queued;
    return a;
}

// The toast's key is this id with "perm-" in front and its message names the tool; the command in
// tool_input does not show up in it.
PermView waiting_perm(std::string id, std::uint64_t queued, std::optional<std::string> project,
              std::optional<std::string> context) {
    PermView p;
    p.id = std::move(id);
    p.tool_name = "Bash";
    p.tool_input = R"({"command":"make"})";
    p.project = std::move(project);
    p.context = std::move(context);
    p.queued_at = queued;
    return p;
}

// The person closed the ask window's page: they hear once more of the prompt
// it showed, worded as when it came, whose click brings the page back.
TEST(ClosedAskWindow, TellsOfThePromptTheWindowShowed) {
    // Among questions the list order decides, not the queue time: ask-1 stands first with 20 and
    // is told of although ask-2 has 10. Against a permission prompt the times count: 20 against 10
    // and 10 against 10 give the permission prompt, 5 against 10 gives the question.
    struct Case {
        const char* what;
        std::vector<AskView> asks;
        std::vector<PermView> perms;
        // The title is the project, or else the last part of the context path; a question with
        // neither is titled "Agent".
        std::optional<ToastRequest> told;
    } cases[] = {
        {"nothing waits", {}, {}, std::nullopt},
        {"a question",
         {waiting_ask("ask-1", 20, "ledger", std::nullopt), waiting_ask("ask-2", 10, "other", std::nullopt)},
         {},
         ToastRequest{"ask-1", "ledger", "Ship the release?", std::nullopt, ToastKind::Ask}},
        {"a question of an agent known by its folder",
         {waiting_ask("ask-1", 20, std::nullopt, "/home/me/code/harbor")},
         {},
         ToastRequest{"ask-1", "harbor", "Ship the release?", std::nullopt, ToastKind::Ask}},
        {"a question of nobody known",
         {waiting_ask("ask-1", 20, std::nullopt, std::nullopt)},
         {},
         ToastRequest{"ask-1", "Agent", "Ship the release?", std::nullopt, ToastKind::Ask}},
        {"a permission prompt queued first",
         {waiting_ask("ask-1", 20, "ledger", std::nullopt)},
         {waiting_perm("p1", 10, "quillmate", std::nullopt)},
         ToastRequest{"perm-p1", "quillmate", "requests permission to run Bash", std::nullopt, ToastKind::Attention}},
        {"a tie goes to the permission prompt",
         {waiting_ask("ask-1", 10, "ledger", std::nullopt)},
         {waiting_perm("p1", 10, std::nullopt, "/srv/orchard")},
         ToastRequest{"perm-p1", "orchard", "requests permission to run Bash", std::nullopt, ToastKind::Attention}},
        {"a question asked before the permission prompt",
         {waiting_ask("ask-1", 5, "ledger", std::nullopt)},
         {waiting_perm("p1", 10, "quillmate", std::nullopt)},
         ToastRequest{"ask-1", "ledger", "Ship the release?", std::nullopt, ToastKind::Ask}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UiState state;
        state.asks = c.asks;
        state.perms = c.perms;
        EXPECT_EQ(closed_prompt_toast(state), c.told);
    }
}

}  // namespace
