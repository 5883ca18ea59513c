#pragma once
// The UI state: the one document every page reads (session rows, recently
// closed sessions, pending questions and permission prompts, counts, settings
// as the pages see them, the 7-day view, the shelves and the update), its JSON
// form, and `AppState`, the cache of the last published state that
// `get_state` answers from.
//
// The JSON form is fixed: members in declaration order, optional members left
// out when absent (never null), flags of closed entries and shelf entries left
// out when false. The text form is written straight from the records; the
// value form (a tree whose objects sort their keys) carries the same members
// for the phone view.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/pinned.hpp"
#include "app/data/settings.hpp"
#include "app/desktop/update.hpp"
#include "core/ask.hpp"
#include "core/common/json.hpp"
#include "core/common/sync.hpp"
#include "core/engine.hpp"

namespace tallyhand::platform {
class AppHandle;
}

namespace tallyhand::app {

struct SessionRow {
    std::string id;
    std::string project;
    std::string title;
    std::optional<std::string> branch;
    core::Status status = core::Status::Idle;
    bool inferred = false;
    std::uint64_t since_ms = 0;
    std::string cwd;
    std::uint32_t subagents = 0;
    std::optional<std::uint64_t> age_ms;
    std::optional<std::uint64_t> work_started_ms;
    std::optional<std::uint64_t> last_work_ms;
    std::optional<std::uint64_t> ctx_tokens;
    std::optional<std::uint32_t> ctx_percent;
    std::optional<std::string> spend;
    bool spend_approx = false;
    std::optional<std::string> subagent_spend;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> last_prompt;
    bool unseen = false;
    bool focused = false;
    bool desktop = false;
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> ctx_size;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> cache_expires_ms;
    std::optional<std::string> cache_ttl;
    std::optional<std::uint64_t> finished_at_ms;
    std::optional<std::uint64_t> visited_at_ms;
    bool here = false;

    bool operator==(const SessionRow&) const = default;
};

struct AskView {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> project;
    std::string question;
    std::optional<std::vector<std::string>> options;
    std::optional<std::vector<core::AskQuestion>> questions;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> timeout_at;
    std::optional<std::string> context;
    bool orphaned = false;
    std::uint64_t queued_at = 0;

    bool operator==(const AskView&) const = default;
};

struct PermView {
    std::string id;
    std::optional<std::string> session_id;
    std::optional<std::string> project;
    std::string tool_name;
    std::string tool_input;
    std::optional<std::string> context;
    std::uint64_t queued_at = 0;
    std::optional<std::uint64_t> expires_at;

    bool operator==(const PermView&) const = default;
};

// Sessions per shown status. Written in this order, which differs from the
// order of the status values.
struct StateCounts {
    std::uint32_t attention = 0;
    std::uint32_t working = 0;
    std::uint32_t waiting = 0;
    std::uint32_t idle = 0;
    std::uint32_t dead = 0;

    bool operator==(const StateCounts&) const = default;
};

// The settings as the pages see them: the stored ones, as the settings table
// shows them, and a few facts worked out at every push.
struct UiSettings {
    std::vector<ShownSetting> stored = shown_settings(Settings{});
    bool mcp_cli_available = false;
    std::optional<std::string> mcp_command;
    // A sentence: Claude Code's entry could not be made to name the server.
    std::optional<std::string> mcp_registration_error;
    // A sentence: the server moved off the port sessions started earlier use.
    std::optional<std::string> mcp_port_notice;
    std::string data_dir;
    std::string version;
    // Claude Code's settings file as the pages name it ("~/…" under the home
    // folder); empty when its folder is unknown.
    std::string claude_settings;
    // The build folder this copy runs from: the status-line command then names
    // a program that goes when the folder is cleaned or moved.
    std::optional<std::string> build_folder;
    // No start-at-login entry is written for a data folder TALLYHAND_DATA_DIR
    // names, whatever `launch_at_login` says.
    bool launch_at_login_skipped = false;
    // The desktop offers no global shortcut, so Ctrl+Alt+Q opens nothing.
    bool quick_hotkey_missing = false;

    bool operator==(const UiSettings&) const = default;
};

struct ModelCost {
    std::string model;
    double usd = 0;

    bool operator==(const ModelCost&) const = default;
};

struct WeekView {
    double used_pct = 0;
    std::uint64_t resets_at_ms = 0;
    double pace_delta = 0;
    std::optional<double> cost_usd;
    std::optional<double> cost_24h_usd;
    std::vector<ModelCost> cost_by_model;  // left out of the JSON when empty

    bool operator==(const WeekView&) const = default;
};

struct UiState {
    std::vector<SessionRow> sessions;
    std::vector<core::ClosedSession> closed;
    std::vector<AskView> asks;
    std::vector<PermView> perms;
    bool hooks_installed = false;
    StateCounts counts;
    std::optional<UiSettings> settings;
    std::optional<WeekView> week;
    std::vector<Pinned> pinned;
    std::optional<UpdateStatus> update;
    // The prompt a person asked to see while it waits ("p:<id>" or "a:<id>"),
    // which the ask window shows first.
    std::optional<std::string> ask_front;
    // The moment the rows' elapsed times count up to (Unix ms); not part of
    // the JSON. It lets two builds be compared by the moments they show.
    std::uint64_t clock_ms = 0;

    bool operator==(const UiState&) const = default;
};

// Whether two states show the person the same thing. The rows' elapsed times
// are compared as the moments they count from (the pages keep them running
// themselves), and what follows the clock alone is left out: an idle row's
// finishing moment (the same moment again, read a little later), the visit
// of the row whose terminal is in front (now), and the week's pace (which the
// popup works out from the usage and the reset time).
bool shows_the_same(const UiState& a, const UiState& b);

// ---------------------------------------------------------------------------
// JSON forms.

// The compact text of the state, as "keelson://state" carries it and
// `get_state` answers it.
std::string ui_state_text(const UiState& state);
// Appends the same text to `out` (a buffer reused between pushes).
void append_ui_state_text(std::string& out, const UiState& state);
// The same members as a value tree; its objects order their keys by bytes.
json::Value ui_state_value(const UiState& state);

// ---------------------------------------------------------------------------
// The cache of the last published state.

// A published state and its text, shared read-only: a push swaps both in one
// step, so holding the lock costs no copy of the rows.
struct PublishedState {
    std::shared_ptr<const UiState> state;
    std::shared_ptr<const std::string> text;
};

// The published form of a state (its text written once).
PublishedState publish_form(UiState state);

// The state before the first push: empty lists, every count 0,
// `hooksInstalled` false, no settings, week view or update.
const PublishedState& initial_ui_state();

struct AppState {
    Mutex<PublishedState> state{"state", LockId::ui_state, initial_ui_state()};
    // What the windows were sent last as "keelson://state".
    Mutex<PublishedState> sent{"state sent", LockId::ui_state_sent, initial_ui_state()};
};

// Sends the state to every window as "keelson://state", unless the state sent
// last shows the same (`shows_the_same`): every window that listens has that
// one already, and one that opens later asks for the cached state. Sends are
// made one at a time, so the windows get them in the order they are decided.
Result<void> send_ui_state(const platform::AppHandle& app, const PublishedState& state);

// The program's cached state, or a fresh empty one where none is set up yet.
std::shared_ptr<AppState> app_state_of(const platform::AppHandle& app);

// The body of `get_state`: the cached state (a poisoned lock ends the caller
// with "state mutex poisoned").
PublishedState get_ui_state(AppState& app_state);

// An edit of the cached state made whole under its lock: `edit` changes a copy,
// which becomes the cached state and is returned for emitting. A poisoned lock
// answers "poisoned lock: another task failed inside".
Result<PublishedState> edit_cached_ui_state(AppState& app_state, const std::function<void(UiState&)>& edit);

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace tallyhand::app
