/*
 * Chooses between the two ways the program can start: a status-line request is answered inside
 * this process, and anything else goes to the desktop program with the original argv. When that
 * program cannot be found or started, the error code becomes one sentence on standard error and
 * the exit code is 1.
 */
#include "app/front.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/statusline.hpp"
#include "core/common/environment.hpp"
#include "platform/programs.hpp"

namespace tallyhand::app {

std::string desktop_start_failure(const std::filesystem::path& desktop, std::error_code error) {
    if (desktop.empty())
        return "Tallyhand cannot start because it cannot find its own program file (" + error.message() + ").";
    if (error == std::errc::no_such_file_or_directory)
        return "Tallyhand cannot start because its desktop program " + desktop.string() +
               " is missing; install Tallyhand again.";
    return "Tallyhand cannot start its desktop program " + desktop.string() + " (" + error.message() + ").";
}

int hand_to_desktop(char** argv) {
    auto self = platform::running_executable();
    if (!self) {
        std::fprintf(stderr, "%s\n", desktop_start_failure({}, self.error()).c_str());
        return 1;
    }
    const auto desktop = platform::desktop_program_beside(*self);
    auto code = platform::run_in_place(desktop, argv);
    if (code) return *code;
    std::fprintf(stderr, "%s\n", desktop_start_failure(desktop, code.error()).c_str());
    return 1;
}

int front_main(int argc, char** argv) {
    // Skips the program name, so args[0] is the first real argument; with argc 0 the range is
    // empty instead of starting past its end.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (is_statusline_mode(args)) return run_statusline(argc, argv, Environment::from_process());
    return hand_to_desktop(argv);
}

}  // namespace tallyhand::app
