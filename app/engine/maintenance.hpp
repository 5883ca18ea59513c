#pragma once
// The maintenance tick: every 10 s the engine corrects the session table from
// what the hooks cannot tell it. Claude Code's registry files say which
// sessions run and whether they are busy; transcript writes show work the
// hooks missed (an Esc interrupt sends no Stop); the process table shows which
// sessions died without a SessionEnd. The tick then keeps the prompt lists,
// the spool folders and the closed titles in bounds, turns status-line
// captures into the cache timers, saves what changed and publishes.
//
// Two rules guard against false deaths and false revivals:
//   - A process listing that fails is not an empty machine: that tick neither
//     revives nor declares a session with a known process dead, and the
//     failure is logged once per streak.
//   - A closed session is revived only by a registry report written after it
//     ended, whose process is Claude Code by the one rule of
//     core/claude_process.hpp (the hook's, the kill's and the wake's), so a stale
//     file whose pid now belongs to something else brings back no ghost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/notify.hpp"
#include "app/engine/cache_timers.hpp"
#include "app/engine/engine_toasts.hpp"
#include "app/data/settings.hpp"
#include "app/shared/records.hpp"
#include "core/common/clock.hpp"
#include "core/common/result.hpp"
#include "core/registry.hpp"

namespace tallyhand::platform {
class ProcessControl;
}

namespace tallyhand::app {

struct SharedCtx;

inline constexpr std::uint64_t kTranscriptActivityMarginMs = 2'000;
inline constexpr std::uint64_t kTranscriptRecencyMs = 21'600'000;
inline constexpr std::uint64_t kRegistryRecencyMs = 900'000;
inline constexpr std::uint64_t kRetirementDelayMs = 300'000;
// A working row whose transcript, hooks and registry have all been quiet this
// long is idle.
inline constexpr std::uint64_t kQuietTurnMs = 600'000;
// The closed-title check reads transcripts; it stops for the tick after this.
inline constexpr std::uint64_t kTitleCheckBudgetMs = 50;

// The running processes at one moment: id -> image name, and the ids that
// are Claude Code (platform::is_claude_code) with their start times.
struct ProcessTable {
    std::map<std::uint32_t, std::string> names;
    // Set when the listing failed; `names` is then empty and means nothing.
    std::optional<std::string> error;
    // id -> start time (clock ticks since boot here; 0 when the listing does
    // not say).
    std::map<std::uint32_t, std::uint64_t> claude;
    // id -> executable path, for the Claude Code processes whose path the
    // listing could read.
    std::map<std::uint32_t, std::string> programs;
};

ProcessTable take_process_table(const platform::ProcessControl& processes);
// Only whether each of `pids` runs Claude Code (`claude`; `names` stays
// empty): what the tick needs, without reading every process of the machine.
ProcessTable take_process_table(const platform::ProcessControl& processes, const std::set<std::uint32_t>& pids);
std::optional<std::string> process_image_name(const ProcessTable& table, std::uint32_t pid);
// Whether `pid` runs Claude Code, and, when `started` is known, the process
// that started then: a pid handed on to another Claude Code is not it.
bool runs_claude_code(const ProcessTable& table, std::uint32_t pid,
                      std::optional<std::uint64_t> started = std::nullopt);
// The start time the table lists for a Claude Code pid; none when unknown.
std::optional<std::uint64_t> claude_start_time(const ProcessTable& table, std::uint32_t pid);

// What the tick needs beyond the shared context; tests fill it with fakes.
struct TickServices {
    // The session table's clock is the wall clock the tick reads inside
    // `store`; this one serves the steps outside it.
    const Clock* wall = &SystemClock::instance();
    const MonotonicClock* steady = &SteadyClock::instance();
    // Milliseconds since the machine started (CLOCK_BOOTTIME here).
    std::function<std::uint64_t()> uptime_ms;
    std::shared_ptr<platform::ProcessControl> processes;
    std::optional<std::filesystem::path> claude_dir;
    std::optional<std::filesystem::path> registry_dir;
    // Reads the registry folder (the program's reads through the shared
    // disk); none reads nothing.
    std::function<std::vector<core::RegistryEntry>(const std::filesystem::path&)> load_registry;
    std::function<Settings()> settings;
    std::function<void()> push_ui_state;
    std::function<void()> drop_prompts_of_ended_sessions;
    // Takes off the page the permission prompts Claude Code no longer waits
    // for, each with its evidence (`drop_perms_claude_left`); the ids taken.
    std::function<std::vector<std::string>(const std::vector<PermLeft>&)> drop_perms_claude_left;
    // Posts "hide the ask window" to the main thread.
    std::function<void()> hide_ask_window;
    std::function<bool()> popup_in_view;
    std::function<void(const ToastRequest&, bool suppress)> notify;
    // Types a text and Enter into the console of a process (blocking).
    std::function<Result<void>(std::uint32_t pid, const std::string& text)> type_into_session;
    std::function<Result<void>(std::string name, std::function<void()> body)> start_thread;
};

// The boot time for `now`: now minus the time since the machine started;
// none when the machine has been up longer than `now` says.
std::optional<std::uint64_t> boot_time_ms(std::uint64_t now_ms, std::uint64_t uptime_ms);

// Registry entries of the running machine (those from before the boot time
// dropped), every file as read.
std::vector<core::RegistryEntry> live_registry_entries(const TickServices& s, std::uint64_t now_ms);

// The processes `entries` name, in one look (an empty table without a
// process facility).
ProcessTable registry_process_table(const TickServices& s, const std::vector<core::RegistryEntry>& entries);
// Whether the process an entry names runs, by `table` (none does when the
// listing failed).
bool entry_runs(const ProcessTable& table, const core::RegistryEntry& e);
// The registry as it speaks for each session: one entry per session, the one
// whose process runs (`core::one_entry_per_session`).
std::vector<core::RegistryEntry> registry_by_session(const std::vector<core::RegistryEntry>& entries,
                                                     const ProcessTable& table);
// What of `entries` may be applied to the rows: a file whose process is gone
// does not speak for a row that names another process (the conversation
// runs on there, or its own file is not written yet).
std::vector<core::RegistryEntry> entries_for_rows(const core::SessionStore& store,
                                                  std::vector<core::RegistryEntry> entries, const ProcessTable& table);
// Applies `entries` (judged by `table`) to the rows: `entries_for_rows`, then
// `core::apply_registry`; a dead row whose conversation runs in the process
// an entry names lives again.
void apply_registry_to_rows(core::SessionStore& store, const std::vector<core::RegistryEntry>& entries,
                            const ProcessTable& table);

// Raises an attention toast for each session whose open permission prompt
// only Claude Code's registry told of (`registry_prompt_ids`), as for any
// prompt the program did not see: the attention setting, the repeat limit of
// the session's toasts and a popup in view apply.
void raise_registry_prompt_toasts(SharedCtx& ctx, const TickServices& s);

// Keeps `claude_programs` of the sessions that run (their executables in
// `table`), also on their rows, and forgets the sessions neither listed nor
// recently closed.
void remember_programs(SharedCtx& ctx, const ProcessTable& table);

class TranscriptTimes;

class MaintenanceTick {
public:
    MaintenanceTick(std::shared_ptr<SharedCtx> ctx, TickServices services);

    // All steps in order, ending with a push.
    void run();

    // The steps, for tests and the benchmark.
    // Returns the kept entries; none when there is no registry folder.
    std::optional<std::vector<core::RegistryEntry>> registry_pass();
    // The ids revived.
    std::vector<std::string> revive(const std::vector<core::RegistryEntry>& entries, const ProcessTable& table);
    // The ids that died in this pass.
    std::vector<std::string> liveness_pass(const ProcessTable& table);
    void log_listing(const ProcessTable& table);
    // The processes each pass asks about: those of registry entries whose
    // session is not in the table, and those of the rows the liveness pass
    // judges.
    std::set<std::uint32_t> revival_pids(const std::vector<core::RegistryEntry>& entries);
    std::set<std::uint32_t> liveness_pids();

    TickServices& services() { return s_; }

private:
    std::optional<std::vector<core::RegistryEntry>> registry_pass(const TranscriptTimes& times);
    std::vector<std::string> liveness_pass(const ProcessTable& table, const TranscriptTimes& times);
    StatusFolderSeen status_seen_;
    UsageReadMemo usage_read_;
    std::optional<std::uint64_t> captures_pruned_at_;

    std::shared_ptr<SharedCtx> ctx_;
    TickServices s_;
    bool listing_failed_ = false;
};

}  // namespace tallyhand::app
