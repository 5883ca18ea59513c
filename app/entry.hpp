#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tallyhand::app {

// The program's version text, logged at start and reported from there.
inline constexpr std::string_view kVersion = "0.1.170";

// The program's entry: the status-line mode or the desktop application.
// Returns the process exit code.
int main_entry(int argc, char** argv);

// The status-line mode is chosen only by an exact first argument "--statusline".
bool is_statusline_mode(const std::vector<std::string>& args);
// "--quiet" anywhere among the arguments.
bool has_quiet_flag(const std::vector<std::string>& args);

// The desktop application. Returns the exit code.
int run();

}  // namespace tallyhand::app
