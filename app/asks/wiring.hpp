#pragma once
// How set-up reaches the prompt roads, and the page commands that answer
// prompts.
#include "app/asks/prompts.hpp"
#include "app/shared/command_table.hpp"
#include "app/shared/services.hpp"
#include "core/common/environment.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

// The prompt roads' services for the running shell: the UI state is pushed
// through the services set-up registered.
PromptServices running_prompt_services(const platform::AppHandle& app);

// `answer_ask`: writes the answer file and takes the ask off the cached state.
struct AnswerAskArgs {
    std::string ask_id;
    std::string answer;
    AnswerKind kind = AnswerKind::option;
    void read(commands::ArgReader& r);
};
Result<commands::Reply> answer_ask_command(const commands::Caller& c, const AnswerAskArgs& a);

// `answer_perm`: the decision for a waiting permission prompt; "Tallyhand is
// still starting up" before set-up registered the shared context.
struct AnswerPermArgs {
    std::string perm_id;
    PermDecision decision = PermDecision::allow;
    std::optional<std::string> reason;
    void read(commands::ArgReader& r);
};
Result<commands::Reply> answer_perm_command(const commands::Caller& c, const AnswerPermArgs& a);

}  // namespace tallyhand::app
