/*
 * Reads, changes and rewrites settings.json. Loading parses the file into a JSON object, takes
 * each known key out of it into a typed field, and keeps what is left in `extra`, so keys this
 * code doesn't know survive a rewrite. An update holds one process-wide lock while it loads the
 * file afresh, applies a single key, encodes the whole record and replaces the file. The same name
 * tables turn choices into text and back for loading, updating and encoding. Bad values never fail
 * a load or an update: the field keeps its default or its earlier value.
 */
#include "app/settings.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/data_dir.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/datetime.hpp"
#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tallyhand_lib::settings";

// Like the other take_ helpers, it erases the key even when the value has the wrong type.
// Otherwise the bad value would end up in `extra` and be written back over the typed field by
// encode_settings.
bool take_bool(json::Value& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    bool out = it->is_boolean() ? it->get<bool>() : fallback;
    obj.erase(it);
    return out;
}

// Tells "absent or not a boolean" apart from false, which take_bool can't do; load_impl needs this
// for popupOnTop, whose default depends on another setting.
std::optional<bool> take_optional_bool(json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    std::optional<bool> out;
    if (it->is_boolean()) out = it->get<bool>();
    obj.erase(it);
    return out;
}

// Accepts whole numbers from 0 to 4294967295. For -1, 4294967296, 2.5 or "7" in quotes the result
// is the fallback, not a clamped or rounded value.
std::uint32_t take_count(json::Value& obj, const char* key, std::uint32_t fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    std::uint32_t out = fallback;
    // Unsigned is tested first so that a number too large for a signed 64-bit integer is compared
    // as it is and not read as a negative one.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(v);
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) out = static_cast<std::uint32_t>(v);
    }
    obj.erase(it);
    return out;
}

// Names must match a table entry exactly, including letter case: "left" gives PopupDock::Left,
// while "Left" or a number gives the fallback.
template <class E, std::size_t N>
E take_choice(json::Value& obj, const char* key, E fallback, const std::pair<const char*, E> (&options)[N]) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    E out = fallback;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        for (const auto& [name, value] : options) {
            if (s == name) out = value;
        }
    }
    obj.erase(it);
    return out;
}

// Two numbers under the given names; none when either is missing or no number.
std::optional<std::pair<double, double>> take_pair(json::Value& obj, const char* key, const char* a, const char* b) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    std::optional<std::pair<double, double>> out;
    if (it->is_object()) {
        auto ia = it->find(a);
        auto ib = it->find(b);
        // Only the types are checked here. Negative numbers pass, which positions may need; the
        // limit on sizes is applied by load_impl.
        if (ia != it->end() && ib != it->end() && ia->is_number() && ib->is_number()) {
            out = std::pair{ia->get<double>(), ib->get<double>()};
        }
    }
    obj.erase(it);
    return out;
}

// Each table is used in both directions, by take_choice and choice_rule for reading and by
// choice_text for writing. A new enum value therefore needs a row here, and changing a name makes
// files that hold the old one fall back to the default.
constexpr std::pair<const char*, PopupDock> kDocks[] = {
    {"none", PopupDock::None}, {"left", PopupDock::Left}, {"right", PopupDock::Right}};
constexpr std::pair<const char*, RowSort> kRowSorts[] = {
    {"status", RowSort::Status}, {"done", RowSort::Done}, {"seen", RowSort::Seen}};
constexpr std::pair<const char*, CtxStyle> kCtxStyles[] = {{"line", CtxStyle::Line}, {"gauge", CtxStyle::Gauge}};
constexpr std::pair<const char*, FinishedStyle> kFinishedStyles[] = {
    {"ember", FinishedStyle::Ember}, {"ping", FinishedStyle::Ping}};
constexpr std::pair<const char*, QuickMenuAt> kQuickMenuAts[] = {
    {"mouse", QuickMenuAt::Mouse}, {"last", QuickMenuAt::Last}};

// A value with no row in the table comes out as the first row's name, so the result is never
// empty.
template <class E, std::size_t N>
std::string_view choice_text(E v, const std::pair<const char*, E> (&options)[N]) {
    for (const auto& [name, value] : options) {
        if (value == v) return name;
    }
    return options[0].first;
}

// Lets update_setting decide whether the old file must be moved aside, which happens only for
// Corrupt. Missing also covers something that isn't a regular file and a file that couldn't be
// read.
enum class LoadState { Ok, Missing, Corrupt };

Settings load_impl(const fs::path& dir, LoadState& state) {
    // Set before the first early return, so each way out ahead of parsing reports Missing.
    state = LoadState::Missing;
    std::error_code ec;
    // Something other than a file under that name counts as unreadable, so
    // it is neither parsed nor moved aside.
    if (!fs::is_regular_file(dir / kSettingsFile, ec)) return Settings{};
    // Opened without waiting and only as a regular file: something swapped
    // in after the test above must not block the thread.
    auto read = disk::RealDisk().read(dir / kSettingsFile, std::numeric_limits<std::uint64_t>::max());
    if (!read) return Settings{};
    std::string bytes = std::move(*read);

    auto parsed = json::parse(json::strip_bom(bytes));
    if (!parsed) {
        state = LoadState::Corrupt;
        log::warn(kTarget, "settings.json unparseable, using defaults", {{"error", parsed.error()}});
        return Settings{};
    }
    json::Value obj = std::move(parsed).value();
    if (!obj.is_object()) {
        state = LoadState::Corrupt;
        log::warn(kTarget, "settings.json is not a JSON object, using defaults");
        return Settings{};
    }
    // From here on the file counts as usable. A bad value costs only its own key, which falls back
    // to its default while the rest of the file is kept.
    state = LoadState::Ok;

    Settings s;
    s.popup_dock = take_choice(obj, "popupDock", s.popup_dock, kDocks);
    s.row_sort = take_choice(obj, "rowSort", s.row_sort, kRowSorts);
    s.finished_style = take_choice(obj, "finishedStyle", s.finished_style, kFinishedStyles);
    s.ctx_style = take_choice(obj, "ctxStyle", s.ctx_style, kCtxStyles);
    // Keys of earlier versions: recognised and dropped so the next write sheds them.
    obj.erase("popupMode");
    obj.erase("lampPos");
    if (auto p = take_pair(obj, "popupPos", "x", "y")) s.popup_pos = Position{p->first, p->second};
    if (auto p = take_pair(obj, "quickMenuPos", "x", "y")) s.quick_menu_pos = Position{p->first, p->second};
    // Both sides must be above zero: {"width":0,"height":300} leaves the size unset. The key is
    // already gone from `obj` by then, so the next save leaves it out.
    if (auto p = take_pair(obj, "quickMenuSize", "width", "height"); p && p->first > 0 && p->second > 0) {
        s.quick_menu_size = Size{p->first, p->second};
    }
    s.quick_menu_at = take_choice(obj, "quickMenuAt", s.quick_menu_at, kQuickMenuAts);
    s.popup_pinned = take_bool(obj, "popupPinned", s.popup_pinned);
    // Must come after popupPinned has been read, because that is the default here. A file with
    // "popupPinned": true and no popupOnTop loads with both true; an explicit "popupOnTop": false
    // is kept.
    s.popup_on_top = take_optional_bool(obj, "popupOnTop").value_or(s.popup_pinned);
    s.notify_idle = take_bool(obj, "notifyIdle", s.notify_idle);
    s.notify_attention = take_bool(obj, "notifyAttention", s.notify_attention);
    s.notify_reminder = take_bool(obj, "notifyReminder", s.notify_reminder);
    s.launch_at_login = take_bool(obj, "launchAtLogin", s.launch_at_login);
    s.onboarding_done = take_bool(obj, "onboardingDone", s.onboarding_done);
    s.popup_full_height = take_bool(obj, "popupFullHeight", s.popup_full_height);
    s.takeover_permissions = take_bool(obj, "takeoverPermissions", s.takeover_permissions);
    s.show_token_stats = take_bool(obj, "showTokenStats", s.show_token_stats);
    s.notify_cache = take_bool(obj, "notifyCache", s.notify_cache);
    s.auto_wake_cache = take_bool(obj, "autoWakeCache", s.auto_wake_cache);
    s.auto_wake_hours = take_count(obj, "autoWakeHours", s.auto_wake_hours);
    s.history_search = take_bool(obj, "historySearch", s.history_search);
    s.quick_menu = take_bool(obj, "quickMenu", s.quick_menu);
    s.closed_keep_days = take_count(obj, "closedKeepDays", s.closed_keep_days);
    s.closed_max_count = take_count(obj, "closedMaxCount", s.closed_max_count);

    // Has to run after all the typed keys were taken, since everything still in `obj` counts as
    // unknown. A new typed setting without its own take_ call above would land here and override
    // its field when encoded.
    for (auto it = obj.begin(); it != obj.end(); ++it) s.extra.emplace(it.key(), std::move(it.value()));
    return s;
}

// ---- update rules ----

bool switch_rule(const SettingValue& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    const auto& t = std::get<std::string>(v);
    return t == "1" || t == "true";
}

// A boolean or an unknown name leaves the field as it was, without reporting anything to the
// caller.
template <class E, std::size_t N>
void choice_rule(E& field, const SettingValue& v, const std::pair<const char*, E> (&options)[N]) {
    const auto* t = std::get_if<std::string>(&v);
    if (!t) return;
    for (const auto& [name, value] : options) {
        if (*t == name) field = value;
    }
}

// Reads a whole decimal number with optional blanks around it and one leading plus: " +7 " stores
// 7. A refused text leaves the field unchanged.
void count_rule(std::uint32_t& field, const SettingValue& v) {
    const auto* t = std::get_if<std::string>(&v);
    if (!t) return;
    std::string_view s = text::trim(*t);
    // std::from_chars doesn't accept a plus sign, so it is removed first. A lone "+" becomes empty
    // and is refused on the next line.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return;
    std::uint32_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must use up the whole text and fit 32 bits: "7d" stops before the end,
    // "4294967296" is out of range, and "-7" is no unsigned number.
    if (ec != std::errc() || end != s.data() + s.size()) return;
    field = out;
}

// Splits at the first comma and trims each half, so "12.5, -40" gives 12.5 and -40. If either half
// isn't a number there is no pair at all, and the caller keeps its old value.
std::optional<std::pair<double, double>> read_pair(const SettingValue& v) {
    const auto* t = std::get_if<std::string>(&v);
    if (!t) return std::nullopt;
    auto comma = t->find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto a = text::read_decimal(text::trim(std::string_view(*t).substr(0, comma)));
    auto b = text::read_decimal(text::trim(std::string_view(*t).substr(comma + 1)));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Sends the value to the rule of the key's type. Each known key returns before the end, even when
// its value is refused; only unknown keys reach `extra`.
void apply_change(Settings& s, std::string_view key, const SettingValue& v) {
    struct SwitchKey {
        const char* key;
        bool Settings::*field;
    };
    // The names must be the same as those in load_impl and encode_settings. A switch left out here
    // would be stored in `extra`, and its field would not change.
    static constexpr SwitchKey kSwitches[] = {
        {"notifyIdle", &Settings::notify_idle},
        {"notifyAttention", &Settings::notify_attention},
        {"notifyReminder", &Settings::notify_reminder},
        {"launchAtLogin", &Settings::launch_at_login},
        {"onboardingDone", &Settings::onboarding_done},
        {"popupPinned", &Settings::popup_pinned},
        {"popupOnTop", &Settings::popup_on_top},
        {"popupFullHeight", &Settings::popup_full_height},
        {"takeoverPermissions", &Settings::takeover_permissions},
        {"showTokenStats", &Settings::show_token_stats},
        {"notifyCache", &Settings::notify_cache},
        {"autoWakeCache", &Settings::auto_wake_cache},
        {"historySearch", &Settings::history_search},
        {"quickMenu", &Settings::quick_menu},
    };
    for (const auto& sw : kSwitches) {
        if (key == sw.key) {
            s.*sw.field = switch_rule(v);
            return;
        }
    }
    if (key == "popupDock") return choice_rule(s.popup_dock, v, kDocks);
    if (key == "rowSort") return choice_rule(s.row_sort, v, kRowSorts);
    if (key == "ctxStyle") return choice_rule(s.ctx_style, v, kCtxStyles);
    if (key == "finishedStyle") return choice_rule(s.finished_style, v, kFinishedStyles);
    if (key == "quickMenuAt") return choice_rule(s.quick_menu_at, v, kQuickMenuAts);
    if (key == "autoWakeHours") return count_rule(s.auto_wake_hours, v);
    if (key == "closedKeepDays") return count_rule(s.closed_keep_days, v);
    if (key == "closedMaxCount") return count_rule(s.closed_max_count, v);
    if (key == "popupPos" || key == "quickMenuPos") {
        // The conditional picks the field to assign to, so both positions share one rule; an
        // unreadable pair leaves the old position in place.
        if (auto p = read_pair(v)) (key == "popupPos" ? s.popup_pos : s.quick_menu_pos) = Position{p->first, p->second};
        return;
    }
    if (key == "quickMenuSize") {
        auto p = read_pair(v);
        // JSON has no way to write infinity or NaN, so they are refused along with zero and
        // negative sizes. "0,300" keeps the earlier size.
        if (p && std::isfinite(p->first) && std::isfinite(p->second) && p->first > 0 && p->second > 0) {
            s.quick_menu_size = Size{p->first, p->second};
        }
        return;
    }
    // load_impl drops these two keys, so they are ignored here too; otherwise they would go into
    // `extra` and back into the file.
    if (key == "popupMode" || key == "lampPos") return;
    // An unknown key is stored with the type it came in, replacing an earlier value: the text "1"
    // stays a text and isn't turned into a switch.
    if (const bool* b = std::get_if<bool>(&v)) {
        s.extra[std::string(key)] = *b;
    } else {
        s.extra[std::string(key)] = std::get<std::string>(v);
    }
}

// Copies a value with all its nested members into the ordered form that encode_settings builds.
// Members are added in the order the source yields them.
json::Ordered to_ordered(const json::Value& v) {
    if (v.is_object()) {
        json::Ordered o = json::Ordered::object();
        for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
        return o;
    }
    if (v.is_array()) {
        json::Ordered a = json::Ordered::array();
        for (const auto& item : v) a.push_back(to_ordered(item));
        return a;
    }
    // Signed, unsigned and floating numbers are copied separately so that none loses range or
    // precision on the way; null and whatever has no case of its own become null.
    switch (v.type()) {
        case json::Value::value_t::boolean: return v.get<bool>();
        case json::Value::value_t::string: return v.get<std::string>();
        case json::Value::value_t::number_integer: return v.get<std::int64_t>();
        case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::Value::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

json::Ordered pair_object(const char* a, double x, const char* b, double y) {
    json::Ordered o = json::Ordered::object();
    o[a] = x;
    o[b] = y;
    return o;
}

// File-name-safe UTC time: "2026-01-05T09-14-03.250Z".
std::string file_stamp(std::uint64_t ms) {
    std::string s = format_utc_millis(ms);
    for (char& c : s) {
        if (c == ':') c = '-';
    }
    return s;
}

// Keeps an unparseable settings file the user may want back instead of
// letting the next save replace it with defaults.
void move_corrupt_aside(const fs::path& dir) {
    fs::path from = dir / kSettingsFile;
    std::string base = std::string(kSettingsFile) + ".corrupt-" + file_stamp(unix_now_ms());
    fs::path to = dir / base;
    std::error_code ec;
    // Two moves within the same millisecond would get the same name, so "-1", "-2" and so on up to
    // "-99" are tried after the plain name.
    for (int n = 1; fs::exists(to, ec) && n < 100; ++n) to = dir / (base + "-" + std::to_string(n));
    fs::rename(from, to, ec);
    // A failed move is logged but not returned, so update_setting still goes on to its write.
    if (ec) {
        log::warn(kTarget, "could not move the unusable settings.json aside",
                  {{"path", to.string()}, {"error", ec.message()}});
        return;
    }
    log::warn(kTarget, "moved the unusable settings.json aside before replacing it", {{"path", to.string()}});
}

// Guards the whole read, change and write in update_setting. Without it, two threads could load
// the same file and the later save would undo the earlier one's change. Being a local static, the
// lock is created on first use.
Mutex<Unit>& settings_lock() {
    static Mutex<Unit> lock("settings");
    return lock;
}

}  // namespace

std::string_view to_text(PopupDock v) { return choice_text(v, kDocks); }
std::string_view to_text(RowSort v) { return choice_text(v, kRowSorts); }
std::string_view to_text(CtxStyle v) { return choice_text(v, kCtxStyles); }
std::string_view to_text(FinishedStyle v) { return choice_text(v, kFinishedStyles); }
std::string_view to_text(QuickMenuAt v) { return choice_text(v, kQuickMenuAts); }

Result<SettingValue> setting_value_from_json(const json::Value& v) {
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_string()) return SettingValue(v.get<std::string>());
    // Numbers are refused as well as null, arrays and objects, so a count or a position has to
    // arrive as text, such as "7" or "12,40".
    return err("data did not match any variant of untagged enum SettingValue");
}

// Takes no lock and drops the load state, so a corrupt file stays where it is until the next
// update_setting.
Settings load_settings(const fs::path& dir) {
    LoadState state;
    return load_impl(dir, state);
}

// The order of the assignments is the order of the keys in the file, so moving a line changes the
// layout.
std::string encode_settings(const Settings& s) {
    json::Ordered o = json::Ordered::object();
    o["notifyIdle"] = s.notify_idle;
    o["notifyAttention"] = s.notify_attention;
    o["notifyReminder"] = s.notify_reminder;
    o["launchAtLogin"] = s.launch_at_login;
    o["onboardingDone"] = s.onboarding_done;
    o["popupPinned"] = s.popup_pinned;
    o["popupOnTop"] = s.popup_on_top;
    o["popupFullHeight"] = s.popup_full_height;
    o["popupDock"] = to_text(s.popup_dock);
    o["takeoverPermissions"] = s.takeover_permissions;
    o["showTokenStats"] = s.show_token_stats;
    o["notifyCache"] = s.notify_cache;
    o["autoWakeCache"] = s.auto_wake_cache;
    o["autoWakeHours"] = s.auto_wake_hours;
    o["rowSort"] = to_text(s.row_sort);
    o["ctxStyle"] = to_text(s.ctx_style);
    o["finishedStyle"] = to_text(s.finished_style);
    o["historySearch"] = s.history_search;
    o["quickMenu"] = s.quick_menu;
    o["quickMenuAt"] = to_text(s.quick_menu_at);
    if (s.quick_menu_pos) o["quickMenuPos"] = pair_object("x", s.quick_menu_pos->x, "y", s.quick_menu_pos->y);
    if (s.quick_menu_size) {
        o["quickMenuSize"] = pair_object("width", s.quick_menu_size->width, "height", s.quick_menu_size->height);
    }
    o["closedKeepDays"] = s.closed_keep_days;
    o["closedMaxCount"] = s.closed_max_count;
    if (s.popup_pos) o["popupPos"] = pair_object("x", s.popup_pos->x, "y", s.popup_pos->y);
    // Comes last, and assigning to a key that is already there would replace the typed value. This
    // relies on load_impl and apply_change keeping typed keys out of `extra`.
    for (const auto& [k, v] : s.extra) o[k] = to_ordered(v);
    return json::pretty(o);
}

Result<Settings> update_setting(const fs::path& dir, std::string_view key, const SettingValue& value) {
    // Taken over when an earlier holder died, so settings stay writable.
    auto guard = settings_lock().lock_recover();
    LoadState state;
    // Loads from disk under the lock instead of taking a record from the caller, so changes saved
    // since the caller last looked are kept.
    Settings s = load_impl(dir, state);
    apply_change(s, key, value);
    std::string bytes = encode_settings(s);
    // Must happen before the write, which would otherwise replace the unusable file. The new
    // contents are already encoded by then, which keeps the time without a settings.json short.
    if (state == LoadState::Corrupt) move_corrupt_aside(dir);
    auto written = disk::write_atomic(dir / kSettingsFile, bytes);
    // When the write fails the changed record isn't returned, so a caller never gets settings that
    // were not saved.
    if (!written) return err(written.error().message());
    return s;
}

}  // namespace tallyhand::app
