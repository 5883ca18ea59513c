#pragma once
// The data folder, atomic file replacement and the settings file.
//
// Every file Tallyhand owns lives in one data folder. It is resolved anew on
// every call (never cached), so a changed environment is seen by the next
// caller. Files in it are replaced through `write_atomic` so a reader sees
// either the old or the new contents, never a partial file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/common/json.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

// ---- data folder ---------------------------------------------------------

// `TALLYHAND_DATA_DIR` when set, valid UTF-8 and not empty (used unchanged);
// else `tallyhand` in `APPDATA` when set, valid UTF-8 and not empty; else
// `tallyhand` in this machine's per-user data folder (`XDG_DATA_HOME` when
// absolute, else `~/.local/share`); else `tallyhand` in the user's private
// temporary folder. Never fails; creates nothing except, in the last case, the
// private temporary folder itself.
std::filesystem::path data_dir();

std::filesystem::path spool_dir();             // "spool"
std::filesystem::path spool_quarantine_dir();  // "spool-quarantine"
std::filesystem::path answers_dir();           // "answers"
std::filesystem::path perm_answers_dir();      // "perm-answers"
std::filesystem::path asks_dir();              // "asks"
std::filesystem::path hooks_dir();             // "hooks"

// The user's temporary folder: a folder only this user can enter. It is
// `$TMPDIR` (else /tmp) joined with "tallyhand-<uid>", created 0700 when
// missing; when that name is taken by something that is not this user's
// private folder, a fresh private folder made once per process stands in.
std::filesystem::path user_temp_dir();

// ---- atomic writes -------------------------------------------------------

// Replaces `target` with `bytes`: creates the parent folder chain (0700) when
// missing, writes a temporary sibling ".<name>.tmp-<pid>-<counter>" (0600),
// flushes it to disk and renames it over the target. On failure the target is
// untouched, the temporary file is removed, and the first failing step's OS
// error is returned. Logs nothing. Safe from any thread.
Result<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling's name for a target, a process id and a counter value.
// A target without a usable file name uses "tallyhand".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t counter);

// How many `write_atomic` calls this process has made (the next counter value).
std::uint64_t atomic_write_count();

// ---- settings file -------------------------------------------------------

inline constexpr const char* kSettingsFile = "settings.json";

enum class PopupDock { None, Left, Right };
enum class RowSort { Status, Done, Seen };
enum class CtxStyle { Line, Gauge };
enum class FinishedStyle { Ember, Ping };
enum class QuickMenuAt { Mouse, Last };

std::string_view to_text(PopupDock v);
std::string_view to_text(RowSort v);
std::string_view to_text(CtxStyle v);
std::string_view to_text(FinishedStyle v);
std::string_view to_text(QuickMenuAt v);

struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// The typed contents of settings.json, in the order the file is written,
// then every other key of the file in `extra` (sorted by key bytes).
struct Settings {
    bool notify_idle = true;
    bool notify_attention = true;
    bool notify_reminder = false;
    bool launch_at_login = false;
    bool onboarding_done = false;
    bool popup_pinned = false;
    bool popup_on_top = false;  // read from the file, it defaults to popup_pinned
    bool popup_full_height = false;
    PopupDock popup_dock = PopupDock::None;
    bool takeover_permissions = true;
    bool show_token_stats = true;
    bool notify_cache = true;
    bool auto_wake_cache = true;
    std::uint32_t auto_wake_hours = 3;
    RowSort row_sort = RowSort::Status;
    CtxStyle ctx_style = CtxStyle::Line;
    FinishedStyle finished_style = FinishedStyle::Ember;
    bool history_search = false;
    bool quick_menu = true;
    QuickMenuAt quick_menu_at = QuickMenuAt::Mouse;
    std::optional<Position> quick_menu_pos;
    std::optional<Size> quick_menu_size;
    std::uint32_t closed_keep_days = 7;
    std::uint32_t closed_max_count = 0;
    std::optional<Position> popup_pos;
    std::map<std::string, json::Value> extra;

    bool operator==(const Settings&) const = default;
};

// One value handed to `set_setting`: a boolean or a text.
using SettingValue = std::variant<bool, std::string>;

// A JSON boolean or string as a SettingValue; anything else is refused with
// "data did not match any variant of untagged enum SettingValue".
Result<SettingValue> setting_value_from_json(const json::Value& v);

// Reads settings.json in `dir`. Never fails: a missing or unreadable file gives
// the defaults silently; an unparseable file or one that is not a JSON object
// gives the defaults with a WARN.
Settings load_settings(const std::filesystem::path& dir);

// The file layout: two-space pretty JSON, typed keys in order (absent
// positions and sizes left out), then `extra`; no trailing newline.
std::string encode_settings(const Settings& s);

// Changes one setting and rewrites settings.json under the process-wide
// settings lock. A refused value is no error: the file is still rewritten and
// the settings come back unchanged. Fails only when the write fails, with the
// error's text. A file that could not be parsed is moved aside as
// "settings.json.corrupt-<timestamp>" before it is overwritten.
Result<Settings> update_setting(const std::filesystem::path& dir, std::string_view key, const SettingValue& value);

}  // namespace tallyhand::app
