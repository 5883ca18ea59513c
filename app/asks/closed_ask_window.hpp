#pragma once
// The ask window's page closed by the person while prompts wait: nothing
// opens it again over their work, so the person hears once more of the
// prompt it showed, and a click on that toast (or the popup's card, or the
// tray) brings it back.
#include <optional>
#include <string>

#include "app/desktop/notify.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

struct UiState;

// The toast that tells of the prompt the ask window shows first (a
// permission prompt queued no later than the first question, else that
// question), worded as when it arrived; none when nothing waits.
std::optional<ToastRequest> closed_prompt_toast(const UiState& state);

// Main thread: raises that toast, off the main thread, from the state last
// published. Set-up hands it to the shell for windows put away.
void tell_of_closed_ask_window(const platform::AppHandle& app, const std::string& label);

}  // namespace tallyhand::app
