#include "app/start/front.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/data/data_dir_option.hpp"
#include "app/data/statusline.hpp"
#include "app/mcp/relay.hpp"
#include "core/common/environment.hpp"
#include "platform/programs.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {

std::string desktop_start_failure(const std::filesystem::path& desktop, std::error_code error) {
    if (desktop.empty())
        return "Tallyhand cannot start because it cannot find its own program file (" + error.message() + ").";
    if (error == std::errc::no_such_file_or_directory)
        return "Tallyhand cannot start because its desktop program " + desktop.string() +
               " is missing; install Tallyhand again.";
    return "Tallyhand cannot start its desktop program " + desktop.string() + " (" + error.message() + ").";
}

namespace {

constexpr const char* kHelp =
    "Usage: tallyhand [--data-dir FOLDER] [LINK]\n"
    "       tallyhand --statusline [--quiet] [--data-dir FOLDER]\n"
    "Starts Tallyhand, or brings the running copy to the front.\n"
    "\n"
    "  --data-dir FOLDER  use FOLDER (a full path) as the data folder; also --data-dir=FOLDER\n"
    "  LINK               a tallyhand:// link to open in the running copy\n"
    "  --statusline       Claude Code's status-line command (reads its JSON on standard input)\n"
    "  --quiet            with --statusline: save the JSON without echoing it\n"
    "  --version          print the version and exit\n"
    "  --help             print this text and exit\n";

constexpr const char* kUsage =
    "Usage: tallyhand [--data-dir FOLDER] [LINK]. Run tallyhand --help to see the options.\n";

// A tallyhand:// link as the desktop hands one over: any case, perhaps in
// double quotes of its own. Empty words come from a link handler given
// nothing, and are passed over like before.
bool is_link_or_blank(std::string_view arg) {
    constexpr std::string_view kBlank = " \t\r\n\"";
    const auto first = arg.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return true;
    arg.remove_prefix(first);
    constexpr std::string_view kScheme = "tallyhand:";
    if (arg.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = arg[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args) {
    bool seen_data_dir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--version") return CommandLineAnswer{0, "Tallyhand " + std::string(kVersion) + "\n", ""};
        if (a == "--help") return CommandLineAnswer{0, kHelp, ""};
        if (a.size() < 2 || a[0] != '-') {
            // A word that starts nothing would otherwise start the program
            // as if it had not been typed.
            if (is_link_or_blank(a)) continue;
            return CommandLineAnswer{2, "", "Tallyhand doesn't know what to do with \"" + a + "\". " + kUsage};
        }
        const std::string name = option_name(a);
        if (is_data_dir_option(a)) {
            // Checked here as the desktop program reads it: a folder it could
            // not use would leave the program on the folder it was meant to
            // move away from.
            auto folder = take_data_dir_option(args, i);
            if (!folder) return CommandLineAnswer{2, "", folder.error() + " " + kUsage};
            if (seen_data_dir) return CommandLineAnswer{2, "", std::string("Tallyhand takes --data-dir only once. ") + kUsage};
            seen_data_dir = true;
            continue;
        }
        // It belongs to the status-line mode, which the entry chose already
        // when it was asked for: alone it would start the desktop application.
        if (name == "--quiet")
            return CommandLineAnswer{2, "", std::string("Tallyhand takes --quiet only with --statusline. ") + kUsage};
        if (name == "--statusline") continue;
        return CommandLineAnswer{
            2, "", "Tallyhand doesn't know the option \"" + a + "\". Run tallyhand --help to see the options.\n"};
    }
    return std::nullopt;
}

int print_command_line_answer(const CommandLineAnswer& answer) {
    std::fputs(answer.out.c_str(), stdout);
    std::fputs(answer.err.c_str(), stderr);
    std::fflush(nullptr);
    return answer.exit_code;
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
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (is_statusline_mode(args)) return run_statusline(argc, argv, Environment::from_process());
    // Claude Code's stdio entry for agent questions: the desktop program
    // relays (`app/mcp/relay.hpp`) and checks its own arguments.
    if (!args.empty() && args[0] == mcp::kRelayOption) return hand_to_desktop(argv);
    if (auto answer = answer_command_line(args)) return print_command_line_answer(*answer);
    return hand_to_desktop(argv);
}

}  // namespace tallyhand::app
