#pragma once
// How set-up reaches the prompt roads and the MCP server, and the page
// commands that answer prompts.
#include "app/asks/prompts.hpp"
#include "app/setup.hpp"
#include "core/common/environment.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

// Fills `start_mcp_server`, `answers_watcher_thread` and
// `perms_watcher_thread`. `env` gives the MCP keep-alive period.
void add_prompt_services(SetupServices& services, const Environment& env);

// The prompt roads' services for the running shell: the UI state is pushed
// through the services set-up registered.
PromptServices running_prompt_services(const platform::AppHandle& app);

// `answer_ask` and `answer_perm`; false for any other command.
bool prompt_commands(const platform::AppHandle& app, platform::InvokeCall& call);

}  // namespace tallyhand::app
