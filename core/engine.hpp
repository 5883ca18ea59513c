#pragma once
// The session table: one row per Claude Code session the system knows of, the
// state machine that hook events drive, tombstones of ended sessions and the
// recently closed list.
//
// The table has no lock of its own. The application keeps exactly one store
// under its `store` mutex, and every reader and writer holds that lock for the
// whole of one operation, including direct field access; that is why the
// fields are public.
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.hpp"
#include "core/events.hpp"
#include "core/naming.hpp"

namespace tallyhand::core {

// Stored as 0..4 in this order.
enum class Status : std::uint8_t { Working = 0, Waiting = 1, Attention = 2, Idle = 3, Dead = 4 };

// "working", "waiting", "attention", "idle", "dead".
std::string_view status_word(Status s);

// Toast kinds as the application numbers them; the table raises only these two.
inline constexpr std::uint8_t kToastIdle = 0;
inline constexpr std::uint8_t kToastAttention = 1;

inline constexpr std::uint64_t kTombstoneKeepMs = 86'400'000;
inline constexpr std::uint64_t kToastThrottleMs = 9'999;  // a repeat within this is dropped
inline constexpr std::uint64_t kClosedMaxAgeDefaultMs = 604'800'000;
inline constexpr std::size_t kForgottenKept = 200;
inline constexpr std::string_view kAttentionFallback = "Needs your attention.";

// later - earlier, or 0 when that would be negative.
constexpr std::uint64_t elapsed_ms(std::uint64_t later, std::uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
}

struct TrackedSession {
    std::string session_id;
    std::string title;
    std::optional<std::string> cwd;
    std::optional<std::string> transcript_path;
    std::optional<std::string> hook_title;
    std::optional<std::string> last_prompt;
    std::optional<std::string> registry_name;
    bool name_user_sourced = false;
    // Claude Code names every session after its folder ("derived") until it
    // has a better name: such a name titles a row only while nothing the
    // user typed can.
    bool name_derived = false;
    std::optional<std::string> ai_title;
    std::optional<std::string> first_prompt;
    // The transcript as it was when it was last found to hold no prompt; it
    // is read again only once it changed.
    std::optional<TranscriptStamp> promptless_transcript;
    std::optional<std::string> custom_name;
    std::optional<std::string> branch;
    std::optional<std::uint32_t> claude_pid;
    // When that process started, as the process listing counts it: from the
    // registry, or from the first listing that showed the pid as Claude Code.
    // A pid listed with another start time is another program.
    std::optional<std::uint64_t> claude_started;
    // The executable that process runs, as the host's process listing saw
    // it; a resume runs it again when no claude is on the search path.
    std::optional<std::string> program;
    Status raw_status = Status::Idle;
    Status status = Status::Idle;
    std::uint64_t status_since_ms = 0;
    std::uint64_t last_event_ms = 0;
    // The receive time of the newest hook event that set the status: an
    // event received before it (its file came in late) is history and moves
    // the status no more.
    std::uint64_t newest_hook_ms = 0;
    std::uint64_t started_at_ms = 0;
    std::uint64_t created_ms = 0;
    std::uint32_t pending_human = 0;
    std::uint32_t subagents = 0;
    bool notification_attention = false;
    std::optional<std::uint64_t> attention_since_ms;
    // Claude Code's registry says "waiting" (a permission prompt is open in the
    // terminal) for a row that no hook event told of it: it shows Attention,
    // through `notification_attention`, until a report or an event says the
    // session went on.
    bool registry_waiting = false;
    bool registry_busy = false;
    bool registry_idle = false;
    bool busy = false;
    std::optional<std::uint64_t> registry_updated_ms;
    // The newest word that Claude Code rests (its Stop, a start, its idle
    // notice, a prompt refused in the terminal): a busy report written before
    // it speaks of a turn that is over and keeps the row working no longer.
    std::uint64_t rest_at_ms = 0;
    std::optional<std::uint64_t> registry_started_ms;
    bool inferred = false;
    bool watch_armed = false;
    std::optional<std::uint64_t> watch_mtime_ms;
    std::optional<std::uint64_t> transcript_mtime_ms;
    std::optional<std::uint64_t> dead_since_ms;
    std::optional<std::uint64_t> work_started_ms;
    std::optional<std::uint64_t> last_work_ms;
    std::map<std::uint8_t, std::uint64_t> toast_times;  // toast kind -> time of the last one raised
};

// One recently closed session; also the row of the open-sessions snapshot.
// Members are in the order of the saved files' keys.
struct ClosedSession {
    std::string id;
    std::string project;
    std::string title;
    std::optional<std::string> cwd;
    std::uint64_t closed_at_ms = 0;
    std::optional<std::string> last_prompt;
    bool user_named = false;
    bool forgotten = false;
    bool restart = false;
    bool window_closed = false;
    std::optional<std::string> group;
    std::optional<std::uint64_t> cache_expires_ms;
    bool desktop = false;
    // The executable the session's Claude Code ran, kept so that a resume
    // after a restart runs it too.
    std::optional<std::string> program;

    bool operator==(const ClosedSession&) const = default;
};

struct SessionStore {
    explicit SessionStore(std::unique_ptr<Clock> clock);

    std::vector<std::string> ended_ids;  // drained whole by the owner
    // Sessions whose open prompt only the registry told of; each asks for an
    // attention toast. Drained whole by the owner.
    std::vector<std::string> registry_prompt_ids;
    std::vector<ClosedSession> closed;  // newest first
    std::map<std::string, TrackedSession> sessions;
    std::map<std::string, std::uint64_t> tombstones;  // id -> SessionEnd time
    // Tombstoned ids a /clear ended: their Claude Code goes on under a new id,
    // so nothing offers them again as a conversation that was open.
    std::set<std::string> cleared;
    std::map<std::string, std::string> custom_names;
    std::unique_ptr<Clock> clock;
    std::uint64_t closed_max_count = 0;                        // 0: no count limit
    std::uint64_t closed_max_age_ms = kClosedMaxAgeDefaultMs;  // 0: no age limit
    bool names_dirty = false;
    bool closed_dirty = false;

    std::uint64_t now_ms() const { return clock->now_ms(); }
};

// What an applied event asks the application to show.
struct Toast {
    std::string session_id;
    std::string project;
    std::string body;
    std::uint64_t at = 0;
    std::uint8_t kind = kToastIdle;

    bool operator==(const Toast&) const = default;
};

// ---------------------------------------------------------------------------
// Rows.

TrackedSession new_tracked_session(std::string session_id, std::uint64_t now);

// Claude Code rests as of `at`: the row remembers it, and a busy report of
// the registry written at or before it stops counting (a newer one stands).
// The caller recomputes the status.
void note_rest(TrackedSession& row, std::uint64_t at);
// Whether the row's busy report is older than its newest word of rest.
bool busy_report_outlived(const TrackedSession& row);

// The status the user sees: pending prompts first, then the registry's busy
// report and running subagents over an idle raw status.
Status effective_status(const TrackedSession& row);

// Recomputes `title` from the row's candidates. It reads nothing: the
// transcript's prompt comes in with an event (`apply_event`).
void refresh_title(TrackedSession& row);

// Drops tombstones older than a day, then remembers this one.
void add_tombstone(SessionStore& store, const std::string& session_id, std::uint64_t end_ms);

// Takes the row out of the table.
std::optional<TrackedSession> remove_session(SessionStore& store, const std::string& session_id);

// The transcript whose latest prompt would title the row of `event`, for a
// row that has no prompt of its own yet: asked under the store's lock, read
// without it (`look_for_latest_prompt`), then handed to `apply_event`.
struct TranscriptWant {
    std::string path;
    std::optional<TranscriptStamp> promptless;  // the row's, to skip an unchanged file
};
std::optional<TranscriptWant> transcript_wanted(const SessionStore& store, const HookEvent& event);

// Folds one hook event into the table; returns the toast it calls for, if any.
// `look` is what was read of the row's transcript since `transcript_wanted`;
// it is taken only when the row still wants that transcript's prompt.
std::vector<Toast> apply_event(SessionStore& store, const HookEvent& event,
                               const std::optional<TranscriptLook>& look = std::nullopt);

// The same in one call, for a caller that holds the table alone: asks, reads
// the transcript through `disk` and applies.
std::vector<Toast> apply_event(SessionStore& store, const HookEvent& event, const disk::DiskInterface& disk);

// ---------------------------------------------------------------------------
// Recently closed list.

ClosedSession closed_session_from_row(const TrackedSession& row, std::uint64_t closed_at_ms);
void record_closed_session(SessionStore& store, const TrackedSession& row, std::uint64_t closed_at_ms);
// Files the entry in place of any of its session, newest first, then prunes.
// An entry without a program takes the one the entry it replaces kept.
void insert_closed_session(SessionStore& store, ClosedSession entry);
// A dead row the maintenance tick takes out of the table once its delay is
// up: it waits for no one.
bool awaits_retirement(const TrackedSession& row);
// The closed list as its file keeps it: the list, with every dead row that
// awaits its retirement filed as the retirement will file it (closed when it
// died). The row still shows as dead in this run; a restart before it retires
// finds its entry, with the program it ran, rather than one rebuilt from
// Claude Code's files, which know no program.
std::vector<ClosedSession> closed_list_to_save(const SessionStore& store);
bool prune_closed_sessions(std::vector<ClosedSession>& list, std::uint64_t max_count, std::uint64_t max_age_ms,
                           std::uint64_t now_ms);
void forget_closed_session(SessionStore& store, const std::optional<std::string>& session_id);
std::vector<ClosedSession> visible_closed_sessions(const SessionStore& store);
void sort_closed_newest_first(std::vector<ClosedSession>& list);

// ---------------------------------------------------------------------------
// Clock.

// Windows file time (100 ns since 1601) to Unix ms; 0 before 1970.
std::uint64_t unix_ms_from_filetime(std::uint64_t filetime);
// The system clock as Unix ms (0 before 1970).
std::uint64_t system_now_ms();

}  // namespace tallyhand::core
