#include "app/start/entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/data/claude_settings.hpp"
#include "app/data/data_dir.hpp"
#include "app/data/data_dir_option.hpp"
#include "app/data/held_folders.hpp"
#include "app/data/log_target.hpp"
#include "app/start/front.hpp"
#include "app/desktop/links.hpp"
#include "app/data/logging.hpp"
#include "app/data/settings.hpp"
#include "app/start/shell_main.hpp"
#include "app/start/setup.hpp"
#include "app/data/statusline.hpp"
#include "app/data/temp_sweep.hpp"
#include "app/data/untrusted_files.hpp"
#include "app/data/world.hpp"
#include "app/mcp/relay.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"
#include "core/hooks_config.hpp"
#include "core/common/text.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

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

namespace {
// A refused data folder may still be where Claude Code's hooks point: the
// person is told, and how to take them out.
std::optional<std::string> hooks_still_name(const World& world, const std::filesystem::path& dir) {
    const auto settings = claude_settings_json_path(world.env);
    if (!settings) return std::nullopt;
    // Entries an earlier version wrote would run whatever script another
    // user puts there: brought to the checked form before anything else.
    (void)core::upgrade_hook_commands(*world.disk, *settings);
    auto root = core::read_settings(*world.disk, *settings);
    if (!root || !core::hook_entries_name(*root, hooks_dir(dir))) return std::nullopt;
    return "Claude Code's hooks in " + settings->string() + " still name that folder. To remove them, start Tallyhand on a data folder of your own (--data-dir FOLDER) and "
           "choose Uninstall hooks in its settings, or delete the hook entries that name " +
           hooks_dir(dir).string() + " from that file.";
}
}  // namespace

namespace {

// A data folder the start will not use: the sentence, and where Claude
// Code's hooks still point.
int refuse_data_folder(const World& world, const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    if (auto hooks = hooks_still_name(world, world.data_dir)) std::fprintf(stderr, "%s\n", hooks->c_str());
    return 1;
}

// What the copy that holds the data folder does to it in the claim, before
// a later start can reach it, and what it found there.
struct FolderClaim {
    UntrustedSweep planted;
    HeldFolders folders;
    std::optional<std::string> not_private;

    // The folder made private, then its own folders held by descriptor (what
    // stands at their names and is not the person's set aside), then what
    // another user left while they were open set aside (the log among it,
    // so the lines that waited go in only after).
    void take(World& world, const DataFolderCheck& checked, const LogHold& log_hold) {
        if (auto made = make_data_folder_private(checked); !made) {
            not_private = made.error();
            return;
        }
        folders = hold_own_folders(*world.disk, world.data_dir);
        planted.add(quarantine_untrusted_files(*world.disk, world.data_dir));
        log_hold.release();
    }

    // The entries the person must move themselves, one sentence each.
    std::string unmoved() const { return unmoved_entries_text(planted) + unmoved_folders_text(folders); }
};

// A start that does not hold the folder ends here: it handed over, found the
// running copy unreachable, or could not claim at all. None for the copy
// that holds it (and may use it).
std::optional<int> end_unless_holder(const Result<LaunchRole>& role, platform::SingleInstance& instance,
                                     const FolderClaim& claim, const LogHold& log_hold, const std::filesystem::path& dir) {
    if (!role) {
        // Without the running lock nothing keeps a second copy off the
        // folder; whether one runs is not known, so its log is left alone.
        log_hold.discard();
        std::fprintf(stderr, "%s\n", role.error().c_str());
        if (const auto unmoved = claim.unmoved(); !unmoved.empty()) std::fputs(unmoved.c_str(), stderr);
        return 1;
    }
    switch (*role) {
        case LaunchRole::handed_over: {
            // The running copy logs what it did with the hand-over; this
            // start leaves its log alone.
            log_hold.discard();
            // The person who started it again may have closed every tab:
            // the address is how they get back.
            std::fputs(handed_over_line(instance.answer()).c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
        case LaunchRole::unreachable:
            log_hold.discard();
            std::fprintf(stderr, "%s\n",
                         unreachable_sentence(dir, instance.looked_in(), instance.unreached(),
                                              instance.unreached_holder())
                             .c_str());
            return 1;
        case LaunchRole::primary:
            break;
    }
    if (claim.not_private) {
        // Its log may be another user's file; the sentence says it all.
        log_hold.discard();
        std::fprintf(stderr, "%s\n", claim.not_private->c_str());
        return 1;
    }
    return std::nullopt;
}

// The copy that holds the folder reports what its claim set aside and sweeps
// the temporary files of writes an earlier run left halfway (only this copy:
// a later start's sweep could race its writes).
void settle_held_folder(const World& world, const FolderClaim& claim) {
    log_untrusted_sweep(claim.planted);
    log_held_folders(claim.folders);
    // The program refuses to read these; the person is the one who can move them.
    if (const auto unmoved = claim.unmoved(); !unmoved.empty()) std::fputs(unmoved.c_str(), stderr);
    auto folders = written_folders(world.data_dir, claude_settings_json_path(world.env));
    if (auto n = remove_stale_temp_files(*world.disk, folders, unix_now_ms()))
        log::info(kTarget, "removed temporary files of interrupted writes", {{"count", n}});
}

}  // namespace

int run(const std::vector<std::string>& process_args, std::shared_ptr<World> world) {
    const auto dir = world->data_dir;
    // Before anything is read from it or written to it, the log included. It
    // changes nothing that exists: this start may be a later one, which hands
    // over to the copy running on the folder and leaves it as it found it.
    auto checked = check_data_folder(dir);
    if (!checked) return refuse_data_folder(*world, checked.error());
    // The folder just checked: one put in its place later is told apart.
    world->held = HeldDataFolder::hold(dir);
    if (world->held) world->settings->write_into(world->held);
    // Until the claim says whether this start holds the folder, its lines wait
    // in memory: a later start writes nothing into the running copy's log.
    LogHold log_hold;
    auto guard = init_logging(dir, world->env, &log_hold, world->disk);
    log::info(kTarget, "Tallyhand starting", {{"version", kVersion}, {"data_dir", debug_text(dir.string())}});
    install_panic_hook();
    // What stands at the running lock's name and is no lock any copy could
    // hold: left there, it would keep every start from telling whether a copy
    // runs. Moved aside, never read.
    FolderClaim claim{set_aside_claim_blockers(*world->disk, dir), {}, {}};
    try {
        // A later start hands its arguments to the running copy and ends here.
        // The router holds them until set-up can act on them.
        auto handovers = std::make_shared<HandoverRouter>();
        auto instance = make_single_instance(dir, world->env, *world->temp);
        // The claim holds the data folder's running lock for the whole run:
        // it is also the mark by which waiting hooks know a copy is running.
        auto role = claim_instance(*instance, process_args, handovers,
                                   [&] { claim.take(*world, *checked, log_hold); });
        if (auto ended = end_unless_holder(role, *instance, claim, log_hold, dir)) return *ended;
        settle_held_folder(*world, claim);
        auto parts = desktop_parts(process_args, handovers, world);
        return run_desktop_shell(std::move(world), std::move(parts));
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
    // The relay Claude Code starts for agent questions: nothing else starts.
    if (!args.empty() && args[0] == mcp::kRelayOption) return mcp::run_mcp_relay(args);
    // Claude Code's status-line command: before anything else starts.
    if (is_statusline_mode(args)) return run_statusline(argc, argv, Environment::from_process());
    // Also when the desktop program is started directly: nothing starts for these.
    if (auto answer = answer_command_line(args)) return print_command_line_answer(*answer);
    // The link handler of a copy on its own data folder names that folder,
    // and a person may name it anywhere among the arguments, in either form;
    // it then counts as if set in the environment.
    auto option = read_data_dir_option(args);
    if (!option) {
        // Refused above already; kept so no start ever ignores the option.
        std::fprintf(stderr, "%s\n", option.error().c_str());
        return 2;
    }
    if (option->folder) {
        // In the process too: the sessions this copy starts run hooks that
        // must find the same folder.
        ::setenv("TALLYHAND_DATA_DIR", option->folder->c_str(), 1);
    }
    std::vector<std::string> process_args{argc > 0 && argv[0] ? std::string(argv[0]) : std::string()};
    process_args.insert(process_args.end(), option->rest.begin(), option->rest.end());
    // The one read of the process environment; everything below gets it from here.
    auto environment = Environment::from_process();
    // Refused as a folder named wrongly on the command line is, before anything starts.
    if (auto refusal = claude_folder_refusal(environment)) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return 2;
    }
    const int code = run(process_args, std::make_shared<World>(std::move(environment)));
    // The engine, its timers and watchers run on threads that live as long as
    // the process and are never joined: a normal exit would destroy the
    // static objects they still use (the platform facilities among them)
    // under their feet. Everything that needs a tidy end (the log, the
    // instance lock, the running mark) has ended inside `run`.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tallyhand::app
