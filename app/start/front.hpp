#pragma once
// The front program, `tallyhand`: what users, links, start at login and
// Claude Code start. Claude Code starts it at every status-line refresh of
// every session, so it is a small program (the C library and a built-in C++
// runtime, nothing else loaded) that runs the status-line mode itself and
// hands every other start to the desktop application, `tallyhand-desktop` in
// the same folder (platform/programs.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tallyhand::app {

// The front's entry. Returns the exit code of the status-line mode, or of a
// start of the desktop application that could not be made.
int front_main(int argc, char** argv);

// What the command line asks of the program before anything starts:
// "--version" and "--help" are answered on standard output with exit code 0;
// an option the program does not know is one sentence on standard error and
// exit code 2. None: start as usual. `args` are those after the program path.
struct CommandLineAnswer {
    int exit_code = 0;
    std::string out, err;
};
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);
// Prints the answer and gives its exit code.
int print_command_line_answer(const CommandLineAnswer& answer);

// Starts the desktop application beside this program with these arguments.
// Returns only on failure (here) or with its exit code (on Windows); a failure
// is reported on standard error with `desktop_start_failure` and ends in 1.
int hand_to_desktop(char** argv);

// The sentence that says why the desktop application at `desktop` (none: this
// program's own path was not found) could not be started.
std::string desktop_start_failure(const std::filesystem::path& desktop, std::error_code error);

}  // namespace tallyhand::app
