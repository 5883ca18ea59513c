#pragma once
// The two values the whole application shares.
//
// `SharedCtx` is the one record through which every thread, command and
// service reaches the session table and the small tables around it. Set-up
// builds it once, after the tray exists, and registers it with the shell;
// everything that needs it holds its own reference, and it lives until the
// process ends. Each table sits behind a lock of its own whose name is the
// text a poisoned lock reports ("store poisoned").
//
// `AppState` (app/state/ui_state.hpp) caches the last UI state so that `get_state`
// can answer at any moment, even before set-up has run.
//
// The session table `store` is held here by value, since commands may ask it
// before set-up has run (`app/shared/session_table.hpp`). Every small table
// around it has an owner in the room of the code that keeps
// it (the shelves, the prompts, the marks, the terminal's tables, the
// groupings, the title checks, the cache timers, the transcript reads, the
// 7-day figures, the per-session tallies, the history index): a class that
// holds the table and its lock and offers functions instead of the lock.
// Owners are named here only by declaration; `give_table_owners`
// (`app/start/table_owners.hpp`) builds each before the context is shared,
// for set-up, tests and benchmarks alike.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/notify.hpp"
#include "app/shared/session_table.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/sync.hpp"
#include "core/engine.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class ToastService;
}  // namespace tallyhand::platform

namespace tallyhand::app {

// The answer of every command that needs the shared context before set-up
// has registered it.
inline constexpr std::string_view kStillStartingUp = "Tallyhand is still starting up";
// How long a command that hands something to the desktop's opener waits to
// hear that it failed; the opener fails at once when it fails at all, and may
// run as long as the program it opened when it does not.
inline constexpr std::chrono::milliseconds kOpenerVerdictLimit{3000};

// Visible recently closed entries older than this are forgotten (7 days).
inline constexpr std::uint64_t kClosedMaxAgeAtStartMs = 604'800'000;

struct TerminalServices;
class Shelves;
class PendingPrompts;
class SessionMarksTable;
class TerminalTables;
class SessionGroupings;
class TitleChecks;
class CacheTimerTables;
class TranscriptReads;
class WeekFigures;
class SessionTallies;
class HistoryTable;
class TranscriptFacts;
class DataFolderRoom;

// Records of the tables whose owners fill them later.
struct PendingAsk;
struct PendingPerm;

struct SharedCtx {
    SharedCtx(platform::AppHandle app, std::filesystem::path data_dir, std::shared_ptr<platform::ToastService> toasts,
              std::optional<platform::Tray> tray);
    SharedCtx(const SharedCtx&) = delete;
    SharedCtx& operator=(const SharedCtx&) = delete;

    platform::AppHandle app;
    std::filesystem::path data_dir;
    std::string version;
    // The toast service and the phone feeds outlive the notifier that shows
    // through the one and copies into the other.
    std::shared_ptr<platform::ToastService> toasts;
    // Handed to the phone link set-up starts; the UI push publishes the state.
    std::shared_ptr<PhoneFeeds> phone_feeds;
    std::unique_ptr<Notifier> notifier;
    std::optional<platform::Tray> tray;
    // The files of the data folder and Claude Code's folder (the real disk in
    // the application; tests put an in-memory one here before sharing).
    std::shared_ptr<disk::DiskInterface> disk;
    // The running sessions' transcripts as the disk above shows them, kept
    // current by watches of their folders (`app/history/transcript_facts.hpp`);
    // set by set-up before the context is shared. Without it the passes that
    // read transcripts ask `disk` each time.
    std::shared_ptr<TranscriptFacts> transcript_facts;
    // Whether the disk of the data folder has room (`app/data/data_folder_room.hpp`);
    // set by set-up before the context is shared. Without it nobody is told
    // of a full disk.
    std::shared_ptr<DataFolderRoom> data_room;

    SessionTable store;

    // The terminals sessions run in (`app/terminal/`); set by set-up before
    // the context is shared, never changed afterwards.
    std::shared_ptr<TerminalServices> terminal;
    // The Pinned and Later shelves (`app/history/shelves.hpp`); set like
    // `terminal`.
    std::shared_ptr<Shelves> shelves;
    // The questions and permission prompts waiting for the person
    // (`app/shared/pending_prompts.hpp`); set like `terminal`.
    std::shared_ptr<PendingPrompts> prompts;
    // The session marks (`app/state/session_marks.hpp`); set like `terminal`.
    std::shared_ptr<SessionMarksTable> marks;
    // The terminal side's tab ids, window in front and programs run
    // (`app/terminal/terminal_tables.hpp`); set like `terminal`.
    std::shared_ptr<TerminalTables> terminal_tables;
    // The sessions' window groups and desktop-app flags
    // (`app/shared/session_groupings.hpp`); set like `terminal`.
    std::shared_ptr<SessionGroupings> groupings;
    // The closed sessions looked at for a title (`app/engine/title_checks.hpp`);
    // set like `terminal`.
    std::shared_ptr<TitleChecks> title_checks;
    // The status-line captures, automatic wakes and cache warnings
    // (`app/shared/cache_timer_tables.hpp`); set like `terminal`.
    std::shared_ptr<CacheTimerTables> cache_timers;
    // The sessions searched for a transcript and the transcripts read for an
    // AI title (`app/history/transcript_reads.hpp`); set like `terminal`.
    std::shared_ptr<TranscriptReads> transcript_reads;
    // The 7-day sample and cost (`app/history/week_figures.hpp`); set like
    // `terminal`.
    std::shared_ptr<WeekFigures> week;
    // The token usage, totals, latest calls and their cache lifetimes, and
    // the remembered cache expiries of each session
    // (`app/history/session_tallies.hpp`); set like `terminal`.
    std::shared_ptr<SessionTallies> tallies;
    // The history index, absent until the first search
    // (`app/history/history_table.hpp`); set like `terminal`.
    std::shared_ptr<HistoryTable> history;
    // Whether sessions are resumed in Command Prompt rather than PowerShell:
    // set by set-up from the settings and again when the setting changes.
    std::atomic<bool> resume_in_cmd{false};
};

// The shared context registered with the shell, or none before set-up has
// registered it.
std::shared_ptr<SharedCtx> shared_ctx(const platform::AppHandle& app);

}  // namespace tallyhand::app
