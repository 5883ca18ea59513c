/*
 * Turns settings.json into a Settings value and back, driven by one table, kSettingFields, whose
 * rows tell how a key is read, changed, written and shown. Loading takes the typed keys out of the
 * parsed object, drops the retired ones and leaves the rest in `extra`, from which the kept
 * members are then typed. Encoding writes the typed rows in table order and `extra` after them, so
 * keys the table does not know survive a save. An update holds the lock while it reads the file
 * anew, applies the one change, encodes, moves an unparseable file aside and writes.
 */
#include "app/data/settings.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/data/data_dir.hpp"
#include "app/data/log_target.hpp"
#include "app/data/setting_keys.hpp"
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

// Like the other take_ functions, erases the key even when its value has the wrong type. Left in
// the object it would land in `extra`, which encode_settings writes after the typed rows, and so
// overwrite the good value in the next file.
bool take_bool(json::Value& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    bool out = it->is_boolean() ? it->get<bool>() : fallback;
    obj.erase(it);
    return out;
}

// Tells "absent or mistyped" from a stored false, for a row whose fallback is another member
// instead of a constant.
std::optional<bool> take_optional_bool(json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    std::optional<bool> out;
    if (it->is_boolean()) out = it->get<bool>();
    obj.erase(it);
    return out;
}

// A negative, fractional or too large number gives the fallback instead of being cut to size:
// 4294967296 is one past the range and would otherwise wrap to 0.
std::uint32_t take_count(json::Value& obj, const char* key, std::uint32_t fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    std::uint32_t out = fallback;
    // The library also answers true to is_number_integer for unsigned values, so this test comes
    // first; the branch below is left with the signed ones.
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

// Names match exactly, case included. An unknown name gives the fallback and is erased, so the
// next save writes the fallback's name in its place.
template <class E, std::size_t N>
E take_choice(json::Value& obj, const char* key, E fallback, const std::pair<const char*, E> (&options)[N]) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    E out = fallback;
    if (it->is_string()) {
        // A reference into the object, so it must not be used once the key is erased below; `out`
        // is a copy by then.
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
        if (ia != it->end() && ib != it->end() && ia->is_number() && ib->is_number()) {
            out = std::pair{ia->get<double>(), ib->get<double>()};
        }
    }
    // The whole object goes, so members of it other than the two are not written back, unlike
    // unknown keys at the top level.
    obj.erase(it);
    return out;
}

// These names are at once the file's format, what `set_setting` takes and what the pages see.
// Renaming one makes files that hold the old name fall back to the default. The first entry of
// each table also serves as the text for a value that has no name.
constexpr std::pair<const char*, PopupDock> kDocks[] = {
    {"none", PopupDock::None}, {"left", PopupDock::Left}, {"right", PopupDock::Right}};
constexpr std::pair<const char*, RowSort> kRowSorts[] = {
    {"status", RowSort::Status}, {"done", RowSort::Done}, {"seen", RowSort::Seen}};
constexpr std::pair<const char*, CtxStyle> kCtxStyles[] = {{"line", CtxStyle::Line}, {"gauge", CtxStyle::Gauge}};
constexpr std::pair<const char*, FinishedStyle> kFinishedStyles[] = {{"ember", FinishedStyle::Ember},
                                                                     {"ping", FinishedStyle::Ping}};
constexpr std::pair<const char*, QuickMenuAt> kQuickMenuAts[] = {{"mouse", QuickMenuAt::Mouse},
                                                                 {"last", QuickMenuAt::Last}};

// The view points at a string literal of the table, so it stays valid after the Settings value is
// gone.
template <class E, std::size_t N>
std::string_view choice_text(E v, const std::pair<const char*, E> (&options)[N]) {
    for (const auto& [name, value] : options) {
        if (value == v) return name;
    }
    return options[0].first;
}

// ---- the keys ----

bool switch_rule(const SettingValue& v) {
    // Any text but "1" and "true" means off, so "on" or "TRUE" turns a switch off. The other rules
    // differ: they leave the member alone when they cannot use the value.
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    const auto& t = std::get<std::string>(v);
    return t == "1" || t == "true";
}

// A bool or an unknown name leaves the field as it was, without an error; the update still goes on
// to write the file.
template <class E, std::size_t N>
void choice_rule(E& field, const SettingValue& v, const std::pair<const char*, E> (&options)[N]) {
    const auto* t = std::get_if<std::string>(&v);
    if (!t) return;
    for (const auto& [name, value] : options) {
        if (*t == name) field = value;
    }
}

// Takes decimal digits with at most one plus sign before them: "+12" gives 12, while "-1", "1.5",
// "++5", "4294967296" and an empty text leave the field unchanged.
void count_rule(std::uint32_t& field, const SettingValue& v) {
    const auto* t = std::get_if<std::string>(&v);
    if (!t) return;
    std::string_view s = text::trim(*t);
    // std::from_chars accepts no leading plus, so it is taken off here; what remains may be empty.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return;
    std::uint32_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The test of `end` refuses trailing text: "12px" parses as 12 but stops at the "p". Parsing
    // into `out` keeps the field untouched until the whole text has passed.
    if (ec != std::errc() || end != s.data() + s.size()) return;
    field = out;
}

// Splits at the first comma, so "10,20" gives 10 and 20. None for a bool, a text without a comma
// or a half that is no decimal; the rows then keep the value they had.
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

json::Ordered pair_object(const char* a, double x, const char* b, double y) {
    json::Ordered o = json::Ordered::object();
    o[a] = x;
    o[b] = y;
    return o;
}

// One key of settings.json and how the pages see it; the table's order is the
// order of the written file's typed keys and of the settings in the state.
//
// A typed row (`load` set) is read from the file (taken out of the object, so
// what is left is kept as it was), changed by `set_setting` and written back.
// A kept row (a key another part owns) leaves its value in `extra` as read or
// set: `fits` tells a value of its JSON type and `take` types it into its
// member, anything else (or no value) giving the member's default.
// `show` gives the value as the pages see it; none for a row they never read
// from the state (`hidden`).
struct SettingField {
    // Handed out as a view by setting_table_keys, so it has to be a literal that lives for the
    // whole run.
    const char* key;
    ShownSetting::Value (*show)(const Settings& s);
    // Runs on a fresh Settings, so the member's current value, which most rows pass on as the
    // fallback, is its default. A row that sets this must set `apply` and `encode` too, as they
    // are called without a test for null.
    void (*load)(json::Value& obj, const char* key, Settings& s) = nullptr;
    void (*apply)(Settings& s, const SettingValue& v) = nullptr;
    // May write nothing: a position or size that was never set leaves its key out of the file.
    void (*encode)(const Settings& s, const char* key, json::Ordered& o) = nullptr;
    // Needed together with `take` in a row without `load`; type_kept_fields calls both unchecked.
    bool (*fits)(const json::Value& v) = nullptr;
    // `v` is null when the key is absent or `fits` refused it. Otherwise its type is already
    // proven, so it can be read without another test.
    void (*take)(Settings& s, const json::Value* v) = nullptr;

    bool kept() const { return load == nullptr; }
};

// Takes and returns the row by value so that it can wrap a builder inside the constexpr table. The
// row is still typed into its member and still counts as a setting key; it is just left out of
// shown_settings.
constexpr SettingField hidden(SettingField field) {
    field.show = nullptr;
    return field;
}

template <bool Settings::*F>
ShownSetting::Value show_switch(const Settings& s) {
    return s.*F;
}

// The member is a template argument and not a captured value: lambdas without captures convert to
// the plain function pointers that a constexpr row can hold. The builders below rest on the same
// point.
template <bool Settings::*F>
constexpr SettingField switch_field(const char* key) {
    return {key, show_switch<F>, [](json::Value& obj, const char* k, Settings& s) { s.*F = take_bool(obj, k, s.*F); },
            [](Settings& s, const SettingValue& v) { s.*F = switch_rule(v); },
            [](const Settings& s, const char* k, json::Ordered& o) { o[k] = s.*F; }};
}

template <std::uint32_t Settings::*F>
constexpr SettingField count_field(const char* key) {
    return {key, [](const Settings& s) { return ShownSetting::Value(std::uint64_t{s.*F}); },
            [](json::Value& obj, const char* k, Settings& s) { s.*F = take_count(obj, k, s.*F); },
            [](Settings& s, const SettingValue& v) { count_rule(s.*F, v); },
            [](const Settings& s, const char* k, json::Ordered& o) { o[k] = s.*F; }};
}

// `F` is `auto` because each row has its own enum type. `Options` is a reference parameter, so the
// table passed must have static storage, as the namespace-level ones above do.
template <auto F, const auto& Options>
constexpr SettingField choice_field(const char* key) {
    return {key, [](const Settings& s) { return ShownSetting::Value(std::string(choice_text(s.*F, Options))); },
            [](json::Value& obj, const char* k, Settings& s) { s.*F = take_choice(obj, k, s.*F, Options); },
            [](Settings& s, const SettingValue& v) { choice_rule(s.*F, v, Options); },
            [](const Settings& s, const char* k, json::Ordered& o) { o[k] = choice_text(s.*F, Options); }};
}

// A place on the screen: {"x", "y"} in the file, "x,y" from `set_setting`.
template <std::optional<Position> Settings::*F>
constexpr SettingField position_field(const char* key) {
    // No `show`, so the pages do not get it with the state. A text that is no pair leaves the old
    // place standing, so no value clears a place once it is set.
    return {key, nullptr,
            [](json::Value& obj, const char* k, Settings& s) {
                if (auto p = take_pair(obj, k, "x", "y")) s.*F = Position{p->first, p->second};
            },
            [](Settings& s, const SettingValue& v) {
                if (auto p = read_pair(v)) s.*F = Position{p->first, p->second};
            },
            [](const Settings& s, const char* k, json::Ordered& o) {
                if (s.*F) o[k] = pair_object("x", (s.*F)->x, "y", (s.*F)->y);
            }};
}

// `Default` is spelled out instead of read from the member, because `take` runs again after a
// change to `extra`, when the member may already hold an earlier value.
template <bool Settings::*F, bool Default>
constexpr SettingField kept_switch(const char* key) {
    return {.key = key,
            .show = show_switch<F>,
            .fits = [](const json::Value& v) { return v.is_boolean(); },
            .take = [](Settings& s, const json::Value* v) { s.*F = v ? v->get<bool>() : Default; }};
}

// Keys of earlier versions: dropped when read, ignored when set.
constexpr const char* kRetiredKeys[] = {"popupMode", "lampPos"};

// Loading, changing, encoding, showing and is_setting_key all walk this table, so a new key needs
// its member in Settings and one row here. Rows load from top to bottom, and a row may build on
// members loaded above it.
constexpr SettingField kSettingFields[] = {
    switch_field<&Settings::notify_idle>("notifyIdle"),
    switch_field<&Settings::notify_attention>("notifyAttention"),
    switch_field<&Settings::notify_reminder>("notifyReminder"),
    switch_field<&Settings::launch_at_login>("launchAtLogin"),
    switch_field<&Settings::onboarding_done>("onboardingDone"),
    switch_field<&Settings::popup_pinned>("popupPinned"),
    // Read after popupPinned: a file without it keeps the popup on top
    // exactly when it is pinned.
    {"popupOnTop", show_switch<&Settings::popup_on_top>,
     [](json::Value& obj, const char* k, Settings& s) {
         // A file with popupPinned true and no popupOnTop gives true here; a value of the wrong
         // type counts as missing. The next save writes the key out, and from then on the two
         // switches stand apart.
         s.popup_on_top = take_optional_bool(obj, k).value_or(s.popup_pinned);
     },
     [](Settings& s, const SettingValue& v) { s.popup_on_top = switch_rule(v); },
     [](const Settings& s, const char* k, json::Ordered& o) { o[k] = s.popup_on_top; }},
    switch_field<&Settings::popup_full_height>("popupFullHeight"),
    choice_field<&Settings::popup_dock, kDocks>("popupDock"),
    switch_field<&Settings::takeover_permissions>("takeoverPermissions"),
    switch_field<&Settings::show_token_stats>("showTokenStats"),
    switch_field<&Settings::notify_cache>("notifyCache"),
    switch_field<&Settings::auto_wake_cache>("autoWakeCache"),
    count_field<&Settings::auto_wake_hours>("autoWakeHours"),
    choice_field<&Settings::row_sort, kRowSorts>("rowSort"),
    choice_field<&Settings::ctx_style, kCtxStyles>("ctxStyle"),
    choice_field<&Settings::finished_style, kFinishedStyles>("finishedStyle"),
    {.key = "resumeShell",
     .show = [](const Settings& s) { return ShownSetting::Value(s.resume_shell); },
     .fits = [](const json::Value& v) { return v.is_string(); },
     .take =
         [](Settings& s, const json::Value* v) {
             // Any text but "cmd" reads as "powershell" in the member, while `extra` and so the
             // file keep the text as it was given.
             s.resume_shell = v && v->get_ref<const std::string&>() == "cmd" ? "cmd" : "powershell";
         }},
    switch_field<&Settings::history_search>("historySearch"),
    switch_field<&Settings::quick_menu>("quickMenu"),
    kept_switch<&Settings::pinned_in_list, true>("pinnedInList"),
    choice_field<&Settings::quick_menu_at, kQuickMenuAts>("quickMenuAt"),
    position_field<&Settings::quick_menu_pos>("quickMenuPos"),
    // A size in whole logical pixels; only positive sizes count.
    {"quickMenuSize", nullptr,
     [](json::Value& obj, const char* k, Settings& s) {
         // A zero or negative side leaves the size unset, and the next save then drops the key.
         if (auto p = take_pair(obj, k, "width", "height"); p && p->first > 0 && p->second > 0)
             s.quick_menu_size = Size{p->first, p->second};
     },
     [](Settings& s, const SettingValue& v) {
         auto p = read_pair(v);
         // The finite test is not covered by the others: infinity is greater than 0, and JSON has
         // no number to write it with.
         if (p && std::isfinite(p->first) && std::isfinite(p->second) && p->first > 0 && p->second > 0)
             s.quick_menu_size = Size{p->first, p->second};
     },
     [](const Settings& s, const char* k, json::Ordered& o) {
         if (s.quick_menu_size)
             o[k] = pair_object("width", s.quick_menu_size->width, "height", s.quick_menu_size->height);
     }},
    count_field<&Settings::closed_keep_days>("closedKeepDays"),
    count_field<&Settings::closed_max_count>("closedMaxCount"),
    position_field<&Settings::popup_pos>("popupPos"),
    kept_switch<&Settings::statusline_capture, false>("statuslineCapture"),
    kept_switch<&Settings::mcp_enabled, false>("mcpEnabled"),
    // The phone section reads these from the phone's own status.
    hidden(kept_switch<&Settings::phone_enabled, false>("phoneEnabled")),
    hidden(kept_switch<&Settings::phone_actions, true>("phoneActions")),
    {.key = "phoneAllow",
     .show = nullptr,
     .fits = [](const json::Value& v) { return v.is_string(); },
     .take = [](Settings& s, const json::Value* v) { s.phone_allow = v ? v->get<std::string>() : std::string(); }},
};

// Types the kept keys from `extra`. `from_file`: a value of another type is
// logged, since only a hand edit or another program puts one there.
void type_kept_fields(Settings& s, bool from_file) {
    // Goes over all kept rows, not just a changed one. A value of the wrong type stays in `extra`
    // and is written back as it is; only the member gets the default.
    for (const auto& field : kSettingFields) {
        if (!field.kept()) continue;
        auto it = s.extra.find(field.key);
        const json::Value* v = it == s.extra.end() ? nullptr : &it->second;
        if (v && !field.fits(*v)) {
            if (from_file)
                log::warn(kSettingsLog, "a setting in settings.json has the wrong type; using its default",
                          {{"key", field.key}, {"type", std::string(json::type_name(*v))}});
            v = nullptr;
        }
        field.take(s, v);
    }
}

// Missing also stands for something that is not a regular file or cannot be read. Corrupt is for
// bytes that were read but hold no JSON object, and is the one state in which an update moves the
// file aside.
enum class LoadState { Ok, Missing, Corrupt };

// Takes the object by value because the rows empty it as they load. The order matters: what the
// typed rows and the retired keys leave behind is what `extra` gets, and the kept members can be
// typed only once `extra` is filled.
Settings settings_of_object(json::Value obj) {
    Settings s;
    for (const auto& field : kSettingFields)
        if (!field.kept()) field.load(obj, field.key, s);
    for (const char* retired : kRetiredKeys) obj.erase(retired);

    for (auto it = obj.begin(); it != obj.end(); ++it) s.extra.emplace(it.key(), std::move(it.value()));
    type_kept_fields(s, true);
    return s;
}

bool is_regular_file(const disk::DiskInterface& disk, const fs::path& file) {
    auto facts = disk.stat(file);
    return facts && facts->kind == disk::EntryKind::regular;
}

// Gives defaults on each failure; `state` lets the caller tell these from a file that was really
// read.
Settings load_impl(const disk::DiskInterface& disk, const fs::path& dir, LoadState& state) {
    // Set before the first test so that both early returns below report it.
    state = LoadState::Missing;
    // Something other than a file under that name counts as unreadable, so
    // it is neither parsed nor moved aside.
    if (!is_regular_file(disk, dir / kSettingsFile)) return Settings{};
    // Opened without waiting and only as a regular file: something swapped
    // in after the test above must not block the thread.
    auto read = disk.read_own(dir / kSettingsFile, std::numeric_limits<std::uint64_t>::max());
    if (!read) return Settings{};
    std::string bytes = std::move(*read);

    auto parsed = json::parse(json::strip_bom(bytes));
    if (!parsed) {
        state = LoadState::Corrupt;
        log::warn(kSettingsLog, "settings.json unparseable, using defaults", {{"error", parsed.error()}});
        return Settings{};
    }
    json::Value obj = std::move(parsed).value();
    // Text such as "[]" or "null" parses but has no keys to offer. It counts as corrupt, so an
    // update keeps a copy of it.
    if (!obj.is_object()) {
        state = LoadState::Corrupt;
        log::warn(kSettingsLog, "settings.json is not a JSON object, using defaults");
        return Settings{};
    }
    state = LoadState::Ok;
    return settings_of_object(std::move(obj));
}

// A typed key goes to its row, a retired one is dropped, and any other, whether a kept row has it
// or not, is stored in `extra`.
void apply_change(Settings& s, std::string_view key, const SettingValue& v) {
    for (const auto& field : kSettingFields) {
        if (key == field.key && !field.kept()) return field.apply(s, v);
    }
    for (const char* retired : kRetiredKeys) {
        if (key == retired) return;
    }
    // Stored with the type it came in, without conversion. A kept switch therefore needs a real
    // bool: the text "true" for mcpEnabled fails `fits` and gives the default, false, where a
    // typed switch would turn on.
    if (const bool* b = std::get_if<bool>(&v)) {
        s.extra[std::string(key)] = *b;
    } else {
        s.extra[std::string(key)] = std::get<std::string>(v);
    }
    // The members must follow `extra` at once, since update returns this same value to its caller.
    type_kept_fields(s, false);
}

// Rebuilds a value of `extra` in the type whose objects keep insertion order, which the written
// file uses so that the typed keys stay in table order. Nested objects and arrays are converted by
// recursion.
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
    // Signed, unsigned and floating numbers are copied apart so that foreign values come back
    // unchanged: 18446744073709551615 does not fit a signed 64-bit integer, and a whole number
    // should not turn into a fraction.
    switch (v.type()) {
        case json::Value::value_t::boolean:
            return v.get<bool>();
        case json::Value::value_t::string:
            return v.get<std::string>();
        case json::Value::value_t::number_integer:
            return v.get<std::int64_t>();
        case json::Value::value_t::number_unsigned:
            return v.get<std::uint64_t>();
        case json::Value::value_t::number_float:
            return v.get<double>();
        default:
            return nullptr;
    }
}

// Keeps an unparseable settings file the user may want back instead of
// letting the next save replace it with defaults.
void move_settings_aside(disk::DiskInterface& disk, const fs::path& dir) {
    // A failed move is logged and not returned; the update goes on to write in either case.
    const auto moved = disk::move_corrupt_aside(disk, dir / kSettingsFile, unix_now_ms());
    if (moved.error) {
        log::warn(kSettingsLog, "could not move the unusable settings.json aside",
                  {{"path", moved.to.string()}, {"error", moved.error.message()}});
        return;
    }
    log::warn(kSettingsLog, "moved the unusable settings.json aside before replacing it",
              {{"path", moved.to.string()}});
}

}  // namespace

std::string_view to_text(PopupDock v) { return choice_text(v, kDocks); }
std::string_view to_text(RowSort v) { return choice_text(v, kRowSorts); }
std::string_view to_text(CtxStyle v) { return choice_text(v, kCtxStyles); }
std::string_view to_text(FinishedStyle v) { return choice_text(v, kFinishedStyles); }
std::string_view to_text(QuickMenuAt v) { return choice_text(v, kQuickMenuAts); }

// Numbers, null, arrays and objects are refused, so a count has to come as text, "5" and not 5.
Result<SettingValue> setting_value_from_json(const json::Value& v) {
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_string()) return SettingValue(v.get<std::string>());
    return err("data did not match any variant of untagged enum SettingValue");
}

// Hidden and retired keys count too: the first can be set though the pages do not see them in the
// state, the second are taken and then ignored by apply_change.
bool is_setting_key(std::string_view key) {
    for (const auto& field : kSettingFields)
        if (key == field.key) return true;
    for (const char* k : kRetiredKeys)
        if (key == k) return true;
    return false;
}

std::vector<ShownSetting> shown_settings(const Settings& s) {
    std::vector<ShownSetting> out;
    out.reserve(std::size(kSettingFields));
    for (const auto& field : kSettingFields)
        if (field.show) out.push_back({field.key, field.show(s)});
    return out;
}

// Every row in table order, kept and hidden ones included, but not the retired keys.
std::vector<std::string_view> setting_table_keys() {
    std::vector<std::string_view> out;
    for (const auto& field : kSettingFields) out.push_back(field.key);
    return out;
}

// Drops the state: a corrupt file stays where it is after a load, and is moved aside only when an
// update is about to replace it.
Settings load_settings(const disk::DiskInterface& disk, const fs::path& dir) {
    LoadState state;
    return load_impl(disk, dir, state);
}

// Takes the same path as a file's object, so kept keys of the wrong type are logged here too.
// Anything but an object gives defaults.
Settings settings_from_json(json::Value object) {
    if (!object.is_object()) return Settings{};
    return settings_of_object(std::move(object));
}

// `extra` can go last without overwriting a typed key, because loading takes those keys out of the
// object and apply_change sends them to their rows.
std::string encode_settings(const Settings& s) {
    json::Ordered o = json::Ordered::object();
    for (const auto& field : kSettingFields)
        if (!field.kept()) field.encode(s, field.key, o);
    for (const auto& [k, v] : s.extra) o[k] = to_ordered(v);
    return json::pretty(o);
}

// Reads the file again under the lock instead of starting from a value the caller holds, so keys
// changed on disk since the last load are kept. The guard lives to the end of the function, which
// makes reading, changing and writing one step for threads that share this object.
Result<Settings> SettingsFile::update(std::string_view key, const SettingValue& value) {
    auto guard = lock_.lock_recover();
    LoadState state;
    Settings s = load_impl(*disk_, dir_, state);
    apply_change(s, key, value);
    std::string bytes = encode_settings(s);
    // Done after encoding and right before the write, so that the file is away from its name for
    // as short a time as possible.
    if (state == LoadState::Corrupt) move_settings_aside(*disk_, dir_);
    // With `held_` set the file is replaced through it by its bare name, otherwise by its path. On
    // either way a failed write returns an error, so the caller does not get a Settings value that
    // the disk does not hold.
    if (held_) {
        if (const std::error_code e = held_->replace_file(kSettingsFile, bytes)) return err(e.message());
        return s;
    }
    auto written = disk::write_atomic(dir_ / kSettingsFile, bytes);
    if (!written) return err(written.error().message());
    return s;
}

}  // namespace tallyhand::app
