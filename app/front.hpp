#pragma once
// The front program, `tallyhand`: what users, links, start at login and
// Claude Code start. Claude Code starts it at every status-line refresh of
// every session, so it is a small program (the C library and a built-in C++
// runtime, nothing else loaded) that runs the status-line mode itself and
// hands every other start to the desktop application, `tallyhand-desktop` in
// the same folder (platform/programs.hpp).
#include <filesystem>
#include <string>
#include <system_error>

namespace tallyhand::app {

// The front's entry. Returns the exit code of the status-line mode, or of a
// start of the desktop application that could not be made.
int front_main(int argc, char** argv);

// Starts the desktop application beside this program with these arguments.
// Returns only on failure (here) or with its exit code (on Windows); a failure
// is reported on standard error with `desktop_start_failure` and ends in 1.
int hand_to_desktop(char** argv);

// The sentence that says why the desktop application at `desktop` (none: this
// program's own path was not found) could not be started.
std::string desktop_start_failure(const std::filesystem::path& desktop, std::error_code error);

}  // namespace tallyhand::app
