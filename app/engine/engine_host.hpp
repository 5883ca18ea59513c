#pragma once
// The engine thread "tallyhand-engine": it brings the session table from empty
// to a faithful picture of this computer at start (saved names and closed
// list, the spool left from before, the installed hook scripts, the periodic
// threads, the spool watcher), then folds every hook event the watcher reports
// into the table and publishes the UI state once per batch.
//
// Between events the loop keeps four timers: a sweep of the whole spool for
// files the watcher missed (every minute while the watch runs, every second
// without it), the maintenance tick every 10 s, every 2 s a check that brings
// the ask window back while an agent question waits, and every 400 ms a look
// at the open permission prompts for Claude Code no longer waiting for them.
// With nothing open and the watch running it sleeps until the next timer is
// due; a spool file, a new prompt or a new question wakes it.
//
// Two rules keep tracking going whatever the files and the watcher do:
//   - A spool file whose event was applied but that cannot be deleted is
//     remembered (path, size, modification time) and never applied again; its
//     deletion is retried at every sweep and its failure logged once.
//   - A watcher that cannot start, or whose channel closes, leaves the loop
//     sweeping every second; the watch is tried again every 30 s. Should the
//     sweep fail too, the person is told once.
//
// Everything the engine needs of the rest of the program comes through
// `EngineServices`, so start-up, ingest and the timers run in tests against an
// in-memory disk, a fake watcher and a clock that moves only when told.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/engine/engine_toasts.hpp"
#include "app/data/watcher.hpp"
#include "core/common/channel.hpp"
#include "core/common/clock.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"
#include "core/engine.hpp"
#include "core/events.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kEngineThreadName = "tallyhand-engine";
inline constexpr std::chrono::milliseconds kEngineWait{400};
// The wait while no permission prompt is open and the spool is not watched:
// the sweep then runs every second.
inline constexpr std::chrono::milliseconds kUnwatchedEngineWait{1'000};
// The longest wait while no permission prompt is open and the watch runs: a
// spool file, a new prompt or a new question wakes the loop at once, so only
// the next timer due sets it. Each turn costs a wake-up, which at rest with
// hundreds of sessions is most of what the loop costs.
inline constexpr std::chrono::milliseconds kRestingEngineWait{10'000};
inline constexpr std::uint64_t kSweepEverySeconds = 1;
// While the watch runs it reports every file, and an overflow or a broken
// watch asks for a sweep at once: the timed sweep is then only a safety net
// (and the retry of deletions that failed), so the folder is listed rarely.
inline constexpr std::uint64_t kWatchedSweepEverySeconds = 60;
inline constexpr std::uint64_t kTickEverySeconds = 10;
// How often, at most, a turn looks whether the data folder's names still
// lead to the folders the run holds (at rest, as often as the loop turns).
inline constexpr std::uint64_t kHeldFoldersEverySeconds = 1;
inline constexpr std::uint64_t kAskCheckEverySeconds = 2;
// How often the open permission prompts are looked at: a prompt whose hook
// ended, or that the terminal answered, leaves the page within a second.
inline constexpr std::uint64_t kPromptCheckMs = 400;
// A file younger than this may still sit in the watcher's debounce (which
// holds a path at most `kWatchMaxWait`) or in the watch's queue: the regular
// sweep leaves it to the watcher, and only an older one counts as missed, so
// the warning names only files the watcher never reported.
inline constexpr std::chrono::milliseconds kWatcherGrace = kWatchMaxWait + std::chrono::milliseconds(1'700);
inline constexpr std::uint64_t kMsPerDay = 86'400'000;
// At most this many undeletable applied files are remembered (oldest go).
inline constexpr std::size_t kAppliedFilesKept = 10'000;
// The files refreshed in the data folder's "hooks" at start, in this order:
// the POSIX script's helper first, so a refreshed script never runs an older one.
inline constexpr const char* kHookHelperName = "tallyhand-hook-helper";
inline constexpr const char* kHookScriptNames[] = {"tallyhand-hook.ps1", "tallyhand-hook.sh"};

// One periodic thread of the start-up, in start order.
struct PeriodicThread {
    std::string name;
    std::string failure_message;
    std::function<void()> body;  // empty: not part of this build
};

struct EngineServices {
    const Clock* wall = &SystemClock::instance();
    const MonotonicClock* steady = &SteadyClock::instance();
    // Settings, popup and foreground, as the toast filters see them.
    ToastFilterServices toasts;
    // Starts a spool watch (creating the folder).
    std::function<Result<FolderWatchStream>(const std::filesystem::path& folder)> watch_folder;
    // Waits for the watcher's next item at most `limit`.
    std::function<Received<FolderChange>(Receiver<FolderChange>&, std::chrono::milliseconds limit)> receive =
        [](Receiver<FolderChange>& r, std::chrono::milliseconds limit) { return r.recv_for(limit); };
    // The loop's wait while there is no watch.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Starts a detached named thread; the system's reason when none starts.
    std::function<Result<void>(std::string name, std::function<void()> body)> start_thread;
    // Where the hook scripts are installed from; none when no folder holds them.
    std::function<std::optional<std::filesystem::path>()> hook_scripts_source;
    // Writes one installed hook file through a temporary sibling (owner-only,
    // executable).
    std::function<Result<void, std::error_code>(const std::filesystem::path&, std::string_view)> write_hook_file;
    // Rebuilds and publishes the UI state.
    std::function<void()> push_ui_state;
    // Cancels the prompts of sessions that ended (drains the table's ended ids).
    std::function<void()> drop_prompts_of_ended_sessions;
    // Looks at each open permission prompt for its own evidence that Claude
    // Code stopped waiting for it (app/engine/settled_prompts.hpp); run every
    // `kPromptCheckMs` while the loop turns. Says whether a prompt is still
    // open or a row still waits for word of a prompt that left: while
    // neither, the loop waits for its next timer.
    std::function<bool()> check_open_prompts;
    // Registers what to call when a permission prompt or an agent question
    // is added (from any thread): it wakes the resting loop.
    std::function<void(std::function<void()>)> on_prompt_added;
    // True when no agent question is pending.
    std::function<bool()> asks_empty;
    // The ask window exists and is shown (false also when the query failed).
    std::function<bool()> ask_window_visible;
    // Posts "show the ask window" to the main thread.
    std::function<void()> show_ask_window;
    // Steps of other parts of the engine; empty when not in this build.
    std::function<void()> discover_sessions;
    std::function<void()> carry_over_sessions;
    std::function<void()> maintenance_tick;
    std::vector<PeriodicThread> periodic_threads;
    // True once another folder stands where the data folder was (empty: not
    // watched). Asked before every turn reads or writes anything.
    std::function<bool()> data_folder_replaced;
    // What the program does then; the loop itself touches nothing afterwards.
    std::function<void()> leave_replaced_data_folder;
    // Puts right every folder of the data folder whose name no longer leads
    // to the folder the run holds (app/data/held_folders.hpp); the names of
    // those now a new folder (a folder put back at its name keeps its
    // files, and the watches on it).
    std::function<std::vector<std::string>()> renew_held_folders;
};

// The undeletable spool files whose events were applied.
class AppliedFiles {
public:
    using Key = std::tuple<std::filesystem::path, std::uint64_t, std::int64_t>;  // path, size, mtime (ns)
    bool contains(const Key& key) const { return keys_.count(key) > 0; }
    // False when it was known already.
    bool add(const Key& key);
    void erase(const Key& key);
    // Forgets every file whose path is not in `present`.
    void keep_only(const std::set<std::filesystem::path>& present);
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

private:
    std::set<Key> keys_;
    std::deque<Key> order_;  // oldest first
};

class EngineHost {
public:
    EngineHost(std::shared_ptr<SharedCtx> ctx, EngineServices services);

    // Start-up steps 1-12; the loop timers are set at the end.
    void start_up();
    // One turn of the loop: wait, ingest, sweep, tick, ask window.
    void turn();
    // start_up, then turns forever.
    [[noreturn]] void run();

    // Reads, checks and applies one spool file; true when an event was applied.
    bool ingest_spool_file(const std::filesystem::path& path);
    // The refreshed hook files' names (start-up step 8). With
    // `restore_missing` (the hooks folder was made anew), a script that is
    // missing is written too.
    std::vector<std::string> refresh_hook_scripts(bool restore_missing = false);

    bool watching() const { return spool_watch_.watching(); }
    // True once the loop found the data folder replaced.
    bool left_data_folder() const { return left_; }
    const AppliedFiles& applied_files() const { return applied_; }
    const std::filesystem::path& spool_dir() const { return spool_; }
    const std::filesystem::path& quarantine_dir() const { return quarantine_; }

private:
    void load_names();
    void load_closed_list();
    struct Replayed {
        std::size_t applied = 0;
        std::uint64_t quarantined = 0;
        std::uint64_t discarded_old = 0;
    };
    // Replays the spool without toasts; none (logged with the message) on failure.
    std::optional<Replayed> replay_quietly(const char* failure_message);
    void start_periodic_threads();
    bool start_watch();
    void lose_watch();
    // Why the spool is swept: the timer while the watch runs (young files are
    // the watcher's, older ones were missed), a rescan the watcher asked for
    // (it lost events: every file was missed), or with no watch to rely on
    // (the timer without one, or the catch-up once it is back).
    enum class SweepKind : unsigned char { regular, rescan, unwatched };
    bool sweep(SweepKind kind);
    // The sweep failed with no watch to fall back on: the person is told, once.
    void tell_spool_unreadable(const std::string& reason);
    bool young(const std::filesystem::path& path, std::uint64_t now_ms) const;
    // Applies one event whose file is `path`; the toasts it asks for.
    std::vector<core::Toast> apply_and_delete(const core::HookEvent& event, const std::filesystem::path& path);
    void delete_applied(const std::filesystem::path& path, const std::optional<AppliedFiles::Key>& key);
    std::optional<AppliedFiles::Key> key_of(const std::filesystem::path& path) const;
    bool remembered(const std::filesystem::path& path);
    void after_batch();
    void check_ask_window();
    bool due(std::uint64_t since, std::uint64_t seconds) const;
    // How long the next turn waits for the watcher.
    std::chrono::milliseconds next_wait() const;
    // True when the data folder was replaced: the loop then leaves it.
    bool data_folder_gone();
    // Puts right the held folders whose names led elsewhere, at most once a
    // `kHeldFoldersEverySeconds`; a new spool is watched afresh and a new
    // hooks folder gets its scripts back.
    void keep_held_folders();

    std::shared_ptr<SharedCtx> ctx_;
    EngineServices s_;
    std::filesystem::path spool_;
    std::filesystem::path quarantine_;
    KeptWatch spool_watch_;
    // What a prompt or question added on another thread reaches: it ends the
    // wait of the current watch's channel.
    struct Nudge {
        std::mutex mu;
        std::function<void()> wake;
        std::atomic<bool> prompt_added{false};
    };
    std::shared_ptr<Nudge> nudge_ = std::make_shared<Nudge>();
    bool left_ = false;
    std::uint64_t last_tick_ = 0;
    std::uint64_t last_sweep_ = 0;
    std::uint64_t last_ask_check_ = 0;
    std::uint64_t last_prompt_check_ = 0;
    std::uint64_t last_folder_check_ = 0;
    bool prompts_open_ = true;
    bool spool_unreadable_told_ = false;
    std::optional<SweepKind> sweep_soon_;
    AppliedFiles applied_;
};

// The process ids in TALLYHAND_FAKE_FOREGROUND's form: comma-separated,
// each trimmed; pieces that are not unsigned 32-bit decimals are skipped.
std::vector<std::uint32_t> fixed_foreground_chain(std::string_view text);

// The program's end when another folder was put in place of the data folder:
// logged, a toast that says so (taking nothing from the new folder), and an
// exit with this code without the writes of a quit.
inline constexpr int kDataFolderReplacedExitCode = 1;
class HeldDataFolder;
void leave_replaced_data_folder(SharedCtx& ctx, const HeldDataFolder& held);

struct TickServices;
// The maintenance tick's services on this machine.
TickServices shell_tick_services(const std::shared_ptr<SharedCtx>& ctx, const Environment& env,
                                 const EngineServices& engine);

// This machine's services for the running application: the real disk, clocks
// and watcher, the shell's windows, the settings file, the hook scripts beside
// the program and `push_ui_state` from the registered set-up services. `env`
// is the environment read at the program's start.
EngineServices shell_engine_services(const std::shared_ptr<SharedCtx>& ctx, const Environment& env);

// The body of "tallyhand-engine".
void engine_main(std::shared_ptr<SharedCtx> ctx, const Environment& env);

}  // namespace tallyhand::app
