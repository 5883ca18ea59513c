#include "app/entry.hpp"

#include <algorithm>
#include <exception>

#include "app/data_dir.hpp"
#include "app/links.hpp"
#include "app/logging.hpp"
#include "app/running_mark.hpp"
#include "app/settings.hpp"
#include "app/shell_main.hpp"
#include "app/statusline.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

namespace {

constexpr const char* kTarget = "tallyhand_lib";

}  // namespace

bool is_statusline_mode(const std::vector<std::string>& args) { return !args.empty() && args[0] == "--statusline"; }

bool has_quiet_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--quiet") != args.end();
}

std::string panic_log_text(const PanicInfo& info) {
    return "panicked at " + (info.location.empty() ? std::string("<unknown>") : info.location) + ":\n" + info.message;
}

void install_panic_hook() {
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
        log::error(kTarget, "Tallyhand panicked", {{"panic", panic_log_text(info)}});
        log::flush();
        previous(info);
    });
}

int run(const std::vector<std::string>& process_args) {
    const auto dir = data_dir();
    // Held for the whole run: dropping it drains the queue into the file.
    auto guard = init_logging(dir);
    log::info(kTarget, "Tallyhand starting", {{"version", kVersion}, {"data_dir", debug_text(dir.string())}});
    install_panic_hook();

    try {
        // A later start hands its arguments to the running copy and ends here.
        // The router holds them until set-up can act on them.
        auto handovers = std::make_shared<HandoverRouter>();
        auto instance = make_single_instance(dir);
        if (claim_instance(*instance, process_args, handovers) == LaunchRole::handed_over) return 0;
        const auto running_mark = hold_running_mark(dir);  // waiting hooks look for it

        return run_desktop_shell(dir, desktop_parts(process_args, handovers));
    } catch (const PanicError&) {
        // Reported by the hook where it was raised.
        return kPanicExitCode;
    } catch (const std::exception& e) {
        // A poisoned lock or another failure nothing below could handle.
        report_panic({e.what(), "", "main"});
        return kPanicExitCode;
    }
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // Claude Code's status-line command: before anything else starts.
    if (is_statusline_mode(args)) return run_statusline(argc, argv);
    return run(std::vector<std::string>(argv, argv + argc));
}

}  // namespace tallyhand::app
