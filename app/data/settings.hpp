#pragma once
// The settings file, settings.json in the data folder: its typed contents,
// how it is read forgivingly, written in a fixed layout and changed one key at
// a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

class HeldDataFolder;

inline constexpr const char* kSettingsFile = own_name("settings.json");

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
//
// The keys other parts own (the MCP registration, the status-line capture,
// the main list, the resume shell, the phone link) are kept in `extra` as
// read or set, so the file keeps them where and as they were; the members
// after `popup_pos` are their typed values, with the defaults below when a
// key is absent or holds another JSON type. Read them, never `extra`.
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
    bool mcp_enabled = false;                 // "mcpEnabled"
    bool statusline_capture = false;          // "statuslineCapture"
    bool pinned_in_list = true;               // "pinnedInList"
    std::string resume_shell = "powershell";  // "resumeShell": "cmd" only when stored exactly so
    bool phone_enabled = false;               // "phoneEnabled"
    bool phone_actions = true;                // "phoneActions"
    std::string phone_allow;                  // "phoneAllow": the phone allow list
    std::map<std::string, json::Value> extra;

    bool operator==(const Settings&) const = default;
};

// One value handed to `set_setting`: a boolean or a text.
using SettingValue = std::variant<bool, std::string>;

// A JSON boolean or string as a SettingValue; anything else is refused with
// "data did not match any variant of untagged enum SettingValue".
Result<SettingValue> setting_value_from_json(const json::Value& v);

// One stored setting as the pages see it, in the settings of the state: a
// switch as a boolean, a count as a number, a choice or a text as a string.
struct ShownSetting {
    using Value = std::variant<bool, std::uint64_t, std::string>;
    std::string_view key;  // a key of the settings table, which lives as long as the program
    Value value;

    bool operator==(const ShownSetting&) const = default;
};

// The settings the pages show, in the order of the settings table. Window
// places and sizes and the phone's keys are left out: the pages never read
// them from the state.
std::vector<ShownSetting> shown_settings(const Settings& s);

// Every key of the settings table in its order, shown or not.
std::vector<std::string_view> setting_table_keys();

// Reads settings.json in `dir`. Never fails: a missing or unreadable file gives
// the defaults silently; an unparseable file or one that is not a JSON object
// gives the defaults with a WARN.
Settings load_settings(const disk::DiskInterface& disk, const std::filesystem::path& dir);

// The settings a JSON object holds, read as `load_settings` reads the file's;
// defaults for anything else.
Settings settings_from_json(json::Value object);

// The file layout: two-space pretty JSON, typed keys in order (absent
// positions and sizes left out), then `extra`; no trailing newline.
std::string encode_settings(const Settings& s);

// The settings file of one data folder. Every change to it goes through the
// one object its writers share (the `World` holds the data folder's), whose
// lock serialises the read-modify-write, so two writers never lose each
// other's change.
class SettingsFile {
public:
    // Read and moved aside through `disk`; written by the one atomic writer.
    SettingsFile(std::shared_ptr<disk::DiskInterface> disk, std::filesystem::path dir)
        : disk_(std::move(disk)), dir_(std::move(dir)) {}
    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    Settings load() const { return load_settings(*disk_, dir_); }

    // Changes one setting and rewrites settings.json. A refused value is no
    // error: the file is still rewritten and the settings come back unchanged.
    // Fails only when the write fails, with the error's text. A file that could
    // not be parsed is moved aside as "settings.json.corrupt-<timestamp>"
    // before it is overwritten.
    Result<Settings> update(std::string_view key, const SettingValue& value);
    // From now on the file is written into this folder as start-up checked
    // it, through its descriptor: never into a folder put at the path later.
    // Called once, before any thread writes.
    void write_into(std::shared_ptr<const HeldDataFolder> held) { held_ = std::move(held); }

private:
    std::shared_ptr<disk::DiskInterface> disk_;
    std::filesystem::path dir_;
    std::shared_ptr<const HeldDataFolder> held_;
    // Taken over when an earlier holder died, so settings stay writable.
    Mutex<Unit> lock_{"settings", LockId::settings};
};

}  // namespace tallyhand::app
