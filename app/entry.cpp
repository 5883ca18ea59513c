#include "app/entry.hpp"

#include <algorithm>
#include <cstdio>

#include "app/logging.hpp"
#include "app/settings.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {

namespace {

constexpr const char* kTarget = "tallyhand_lib";

// Claude Code's status-line command. It must never log or open a window,
// whatever it ends up doing.
int run_statusline(bool quiet) {
    if (!quiet) std::fprintf(stderr, "Tallyhand's status-line capture is not available in this build yet.\n");
    return 0;
}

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

    const char* not_built = "The desktop application is not built yet; Tallyhand stops after starting its log.";
    std::fprintf(stderr, "%s\nLog file: %s\n", not_built, (dir / "logs" / kLogFileName).c_str());
    log::info(kTarget, not_built);
    log::flush();
    return 0;
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (is_statusline_mode(args)) return run_statusline(has_quiet_flag(args));
    return run();
}

}  // namespace tallyhand::app
