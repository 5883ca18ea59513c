#include "app/entry.hpp"

#include <algorithm>
#include <cstdio>

#include "app/links.hpp"
#include "app/logging.hpp"
#include "app/settings.hpp"
#include "app/shell_main.hpp"
#include "app/statusline.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

namespace {

constexpr const char* kTarget = "tallyhand_lib";

// The whole argument list, program path first, as the entry received it.
std::vector<std::string> g_process_args;

}  // namespace

bool is_statusline_mode(const std::vector<std::string>& args) { return !args.empty() && args[0] == "--statusline"; }

bool has_quiet_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--quiet") != args.end();
}

int run() {
    const auto dir = data_dir();
    // Held for the whole run: dropping it drains the queue into the file.
    auto guard = init_logging(dir);
    log::info(kTarget, "Tallyhand starting", {{"version", kVersion}, {"data_dir", debug_text(dir.string())}});

    // A later start hands its arguments to the running copy and ends here.
    // The router holds them until set-up attaches the link handlers.
    auto handovers = std::make_shared<HandoverRouter>();
    auto instance = make_single_instance(dir);
    if (claim_instance(*instance, g_process_args, handovers) == LaunchRole::handed_over) return 0;

    return run_desktop_shell();
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // Claude Code's status-line command: before anything else starts.
    if (is_statusline_mode(args)) return run_statusline(argc, argv);
    g_process_args.assign(argv, argv + argc);
    return run();
}

}  // namespace tallyhand::app
