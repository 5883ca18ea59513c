#pragma once
// Starting the desktop shell from the program's entry.
#include "platform/shell.hpp"

namespace tallyhand::app {

// Answers `shell_echo` until the command dispatcher takes over the command
// table: resolves with its arguments and sends them back to the calling
// window as the event "shell://echo". Every other name is unknown.
bool shell_echo_command(const platform::AppHandle& app, platform::InvokeCall& call);

// The commands the shell answers until the command dispatcher takes over the
// command table: `shell_echo`, and `get_state` with the empty UI state that
// exists before the first state is built (no sessions, no prompts, counts 0).
bool startup_commands(const platform::AppHandle& app, platform::InvokeCall& call);

// Builds the application configuration and the shell and runs the shell's
// event loop on the calling thread until it ends. Returns the exit code: the
// loop's, or 1 when the shell cannot be built (logged as
// "Tallyhand exited with a fatal error").
int run_desktop_shell(platform::InvokeHandler handler = startup_commands);

}  // namespace tallyhand::app
