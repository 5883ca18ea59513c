/*
 * Exercises the settings file end to end: how it is read, changed, written back and recovered.
 * Most tests put a settings.json into a fresh temporary folder, read it with load_settings or
 * change it through SettingsFile::update, then compare typed members, the extra map, the bytes on
 * disk or the captured log. Two literal files pin the layout that encode_settings gives, and other
 * tests then use encode_settings as the reference for what an update leaves on disk. A LogCapture
 * is created before the load or update whose warnings it is to catch.
 */
#include "app/data/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/common/disk_interface.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::list_dir;
using tallyhand::test::LogCapture;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
namespace fs = std::filesystem;

namespace tallyhand::app {
// Failures show the settings in their file form.
void PrintTo(const Settings& s, std::ostream* os) { *os << encode_settings(s); }
}  // namespace tallyhand::app

namespace {

// The settings file of a real folder.
SettingsFile real_file(const fs::path& dir) { return SettingsFile(std::make_shared<disk::RealDisk>(), dir); }

// Compared byte for byte, so key order, indent and the missing final newline all count. Unset
// positions and sizes are left out, not written as null, and so are keys such as mcpEnabled or
// phoneAllow while nothing is stored for them. A new typed key that is always written needs its
// line here, at the place where it is encoded.
const char* kDefaultFile = R"({
  "notifyIdle": true,
  "notifyAttention": true,
  "notifyReminder": false,
  "launchAtLogin": false,
  "onboardingDone": false,
  "popupPinned": false,
  "popupOnTop": false,
  "popupFullHeight": false,
  "popupDock": "none",
  "takeoverPermissions": true,
  "showTokenStats": true,
  "notifyCache": true,
  "autoWakeCache": true,
  "autoWakeHours": 3,
  "rowSort": "status",
  "ctxStyle": "line",
  "finishedStyle": "ember",
  "historySearch": false,
  "quickMenu": true,
  "quickMenuAt": "mouse",
  "closedKeepDays": 7,
  "closedMaxCount": 0
})";

// Every typed key away from its default, every optional present, and extra
// values of each JSON kind, as a change writes them.
const char* kFullFile = R"({
  "notifyIdle": false,
  "notifyAttention": false,
  "notifyReminder": true,
  "launchAtLogin": true,
  "onboardingDone": true,
  "popupPinned": true,
  "popupOnTop": false,
  "popupFullHeight": true,
  "popupDock": "right",
  "takeoverPermissions": false,
  "showTokenStats": false,
  "notifyCache": false,
  "autoWakeCache": false,
  "autoWakeHours": 4294967295,
  "rowSort": "seen",
  "ctxStyle": "gauge",
  "finishedStyle": "ping",
  "historySearch": true,
  "quickMenu": false,
  "quickMenuAt": "last",
  "quickMenuPos": {
    "x": -1920.0,
    "y": 0.5
  },
  "quickMenuSize": {
    "width": 420.0,
    "height": 300.25
  },
  "closedKeepDays": 0,
  "closedMaxCount": 50,
  "popupPos": {
    "x": 100.0,
    "y": -20.5
  },
  "mcpEnabled": true,
  "nested": {
    "a": [
      1,
      2.5,
      null
    ],
    "b": {},
    "c": []
  },
  "phoneAllow": "10.0.0.0/8",
  "zeta": -7
})";

}  // namespace

// ---- settings file ----

TEST(Settings, DefaultsWhenMissingAndGoldenLayout) {
    // The folder is empty, so the load finds no settings.json. That case is silent, unlike the
    // unusable files in UnusableFilesWarnAndGiveDefaults, which must warn.
    TempDir tmp;
    LogCapture logs;
    Settings s = load_settings(test::real_disk, tmp.path());
    EXPECT_EQ(s, Settings{});
    EXPECT_FALSE(s.popup_on_top);
    EXPECT_TRUE(s.extra.empty());
    EXPECT_EQ(encode_settings(s), kDefaultFile);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(Settings, FullFileRoundTripsByteForByte) {
    TempDir tmp;
    write_file(tmp / "settings.json", kFullFile);
    Settings s = load_settings(test::real_disk, tmp.path());
    EXPECT_TRUE(s.popup_pinned);
    // The file has popupPinned true and popupOnTop false. A stored false must survive, not be
    // replaced by the fallback to popupPinned.
    EXPECT_FALSE(s.popup_on_top);
    EXPECT_EQ(s.popup_dock, PopupDock::Right);
    // 2^32 - 1 is the largest count that is taken; ReadingRules shows that one more gives the
    // default.
    EXPECT_EQ(s.auto_wake_hours, 4294967295u);
    EXPECT_EQ(s.popup_pos, (Position{100, -20.5}));
    EXPECT_EQ(s.quick_menu_size, (Size{420, 300.25}));
    // The four are mcpEnabled, nested, phoneAllow and zeta. mcpEnabled and phoneAllow count
    // although they also have typed members, because extra keeps their stored value.
    EXPECT_EQ(s.extra.size(), 4u);
    // This holds because the literal already has the encoder's form: typed keys first, extra keys
    // after them sorted by name, and whole coordinates with a decimal point, such as 100.0.
    EXPECT_EQ(encode_settings(s), kFullFile);
    // A change writes exactly that layout.
    ASSERT_TRUE(real_file(tmp.path()).update("unknownButHarmless", true));
    // With the added key taken out again the two must be equal, which shows that the update
    // changed nothing else.
    Settings again = load_settings(test::real_disk, tmp.path());
    EXPECT_EQ(again.extra.at("unknownButHarmless"), json::Value(true));
    again.extra.erase("unknownButHarmless");
    EXPECT_EQ(again, s);
}

TEST(Settings, ReadingRules) {
    struct Case {
        const char* what;
        std::string file;
        std::function<void(const Settings&)> check;
    };
    // The first three cases cover a default that depends on another key: a missing or non-boolean
    // popupOnTop takes the value of popupPinned. With popupPinned true, "no" therefore reads as
    // true, while a real false stays false.
    const Case cases[] = {
        {"popupOnTop follows popupPinned", R"({"popupPinned": true})",
         [](const Settings& s) { EXPECT_TRUE(s.popup_pinned && s.popup_on_top); }},
        {"explicit popupOnTop wins", R"({"popupPinned": true, "popupOnTop": false})",
         [](const Settings& s) { EXPECT_TRUE(s.popup_pinned && !s.popup_on_top); }},
        {"non-boolean popupOnTop follows popupPinned", R"({"popupPinned": true, "popupOnTop": "no"})",
         [](const Settings& s) { EXPECT_TRUE(s.popup_on_top); }},
        {"byte-order mark dropped", "\xEF\xBB\xBF{\"rowSort\": \"done\"}",
         [](const Settings& s) { EXPECT_EQ(s.row_sort, RowSort::Done); }},
        {"counts: fraction, negative, too large give defaults",
         R"({"autoWakeHours": 3.0, "closedKeepDays": -1, "closedMaxCount": 4294967296})",
         [](const Settings& s) {
             EXPECT_EQ(s.auto_wake_hours, 3u);
             // An out-of-range count must not wrap: -1 forced into 32 unsigned bits would be
             // 4294967295, not the default 7.
             EXPECT_EQ(s.closed_keep_days, 7u);
             EXPECT_EQ(s.closed_max_count, 0u);
         }},
        {"choices are case-sensitive", R"({"popupDock": "Left", "ctxStyle": "gauge"})",
         [](const Settings& s) {
             // "Left" matches no choice and falls back to none, while the valid ctxStyle beside it
             // is still taken: one bad value does not spoil the rest of the file.
             EXPECT_EQ(s.popup_dock, PopupDock::None);
             EXPECT_EQ(s.ctx_style, CtxStyle::Gauge);
         }},
        {"wrong types give defaults and do not reach extra", R"({"notifyIdle": 0, "quickMenu": null})",
         [](const Settings& s) {
             EXPECT_TRUE(s.notify_idle && s.quick_menu);
             // A typed key with a bad value is not carried along in extra. The keys of other parts
             // behave differently: their odd values are kept, as the next test shows.
             EXPECT_TRUE(s.extra.empty());
         }},
        {"positions take any numbers, sizes only positive ones",
         R"({"popupPos": {"x": -5, "y": 1e3}, "quickMenuPos": {"x": 1}, "quickMenuSize": {"width": 0, "height": 3}})",
         [](const Settings& s) {
             EXPECT_EQ(s.popup_pos, (Position{-5, 1000}));
             // A position without y is absent as a whole; the missing half is not filled in with
             // 0.
             EXPECT_FALSE(s.quick_menu_pos);
             // A width of 0 discards the whole size, although the height of 3 would be usable.
             EXPECT_FALSE(s.quick_menu_size);
         }},
        {"legacy keys are dropped, others kept in extra",
         R"({"popupMode": "lamp", "lampPos": {"x": 1, "y": 2}, "resumeShell": "cmd"})",
         [](const Settings& s) {
             // Only resumeShell is left. popupMode and lampPos are lost on reading, so settings
             // encoded from this result no longer contain them.
             ASSERT_EQ(s.extra.size(), 1u);
             EXPECT_EQ(s.extra.at("resumeShell"), json::Value("cmd"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "settings.json", c.file);
        c.check(load_settings(test::real_disk, tmp.path()));
    }
}

// The keys other parts own are read through their rows: a value of the row's
// JSON type is taken, any other gives the row's default with a warning, and
// the file keeps the value as it was, where it was.
TEST(Settings, KeysOfOtherPartsAreTypedByTheirRows) {
    struct Case {
        const char* key;
        const char* stored;  // the value in the file, as JSON
        std::function<bool(const Settings&)> holds;
        bool wrong_type;
    };
    // Each accepted value differs from its row's default, so a reader that ignored the file would
    // fail. The "CMD" case separates two kinds of refusal: it is text, the right JSON type, so it
    // falls back to "powershell" without a warning, whereas true in its place falls back with one.
    const Case cases[] = {
        {"mcpEnabled", "true", [](const Settings& s) { return s.mcp_enabled; }, false},
        {"mcpEnabled", R"("true")", [](const Settings& s) { return !s.mcp_enabled; }, true},
        {"statuslineCapture", "true", [](const Settings& s) { return s.statusline_capture; }, false},
        {"statuslineCapture", "1", [](const Settings& s) { return !s.statusline_capture; }, true},
        {"pinnedInList", "false", [](const Settings& s) { return !s.pinned_in_list; }, false},
        {"pinnedInList", R"("no")", [](const Settings& s) { return s.pinned_in_list; }, true},
        {"resumeShell", R"("cmd")", [](const Settings& s) { return s.resume_shell == "cmd"; }, false},
        {"resumeShell", R"("CMD")", [](const Settings& s) { return s.resume_shell == "powershell"; }, false},
        {"resumeShell", "true", [](const Settings& s) { return s.resume_shell == "powershell"; }, true},
        {"phoneEnabled", "true", [](const Settings& s) { return s.phone_enabled; }, false},
        {"phoneEnabled", R"("true")", [](const Settings& s) { return !s.phone_enabled; }, true},
        {"phoneActions", "false", [](const Settings& s) { return !s.phone_actions; }, false},
        {"phoneActions", R"("no")", [](const Settings& s) { return s.phone_actions; }, true},
        {"phoneAllow", R"("10.0.0.0/8, lan")", [](const Settings& s) { return s.phone_allow == "10.0.0.0/8, lan"; },
         false},
        {"phoneAllow", R"(["10.0.0.0/8"])", [](const Settings& s) { return s.phone_allow.empty(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        TempDir tmp;
        // The stored text is spliced in as raw JSON, so text values bring their own quotes; the
        // first case gives {"zz": 1, "mcpEnabled": true}. The key zz belongs to no row and shows
        // that a neighbour survives.
        write_file(tmp / "settings.json", std::string(R"({"zz": 1, ")") + c.key + "\": " + c.stored + "}");
        // One capture per case, so that a warning from an earlier case cannot satisfy this one.
        LogCapture logs;
        const Settings s = load_settings(test::real_disk, tmp.path());
        EXPECT_TRUE(c.holds(s));
        // Checked both ways: a missing warning fails, and so does a needless one.
        EXPECT_EQ(logs.contains({"WARN", "wrong type", c.key}), c.wrong_type);
        // The odd value must outlive the read: a stored text "true" leaves mcp_enabled false but
        // is written back as text, not as the default.
        const json::Value written = json::parse(encode_settings(s)).value();
        EXPECT_EQ(written.at(c.key), json::parse(c.stored).value());
        EXPECT_EQ(written.at("zz"), json::Value(1));
    }

    const Settings absent = settings_from_json(json::Value::object());
    EXPECT_FALSE(absent.mcp_enabled || absent.statusline_capture || absent.phone_enabled);
    EXPECT_TRUE(absent.pinned_in_list && absent.phone_actions);
    EXPECT_EQ(absent.resume_shell, "powershell");
    EXPECT_EQ(absent.phone_allow, "");
    // Defaults of these keys are not put into extra, which is why an untouched settings file does
    // not list them.
    EXPECT_TRUE(absent.extra.empty());
}

// Set through `set_setting`, each of those keys comes back typed from the file.
TEST(Settings, KeysOfOtherPartsRoundTripThroughTheFile) {
    // Each value is the opposite of, or different from, its default, so an update that got lost
    // would show below.
    const std::pair<const char*, SettingValue> changes[] = {
        {"mcpEnabled", true},   {"statuslineCapture", true}, {"pinnedInList", false},          {"resumeShell", "cmd"},
        {"phoneEnabled", true}, {"phoneActions", false},     {"phoneAllow", "192.168.0.0/16"},
    };
    TempDir tmp;
    SettingsFile file(std::make_shared<disk::RealDisk>(), tmp.path());
    // Each update has to build on the ones before it; otherwise only phoneAllow would be left at
    // the end.
    for (const auto& [key, value] : changes) ASSERT_TRUE(file.update(key, value)) << key;
    const Settings s = load_settings(test::real_disk, tmp.path());
    EXPECT_TRUE(s.mcp_enabled && s.statusline_capture && s.phone_enabled);
    EXPECT_FALSE(s.pinned_in_list || s.phone_actions);
    EXPECT_EQ(s.resume_shell, "cmd");
    EXPECT_EQ(s.phone_allow, "192.168.0.0/16");
    EXPECT_EQ(s.extra.size(), 7u);
    // The returned settings must have the typed member refreshed as well, not just the value in
    // extra.
    EXPECT_EQ(file.update("phoneEnabled", false)->phone_enabled, false);
}

TEST(Settings, UnusableFilesWarnAndGiveDefaults) {
    // The last member tells whether the warning carries an "error=" part. "[]" parses, so there is
    // no parse error to report. A repeated key makes the whole file unparseable; the last value
    // does not win.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"[]", "settings.json is not a JSON object, using defaults", false},
        {"{", "settings.json unparseable, using defaults", true},
        {R"({"a": 1, "a": 2})", "settings.json unparseable, using defaults", true},
    };
    for (const auto& [body, warning, has_error] : cases) {
        TempDir tmp;
        write_file(tmp / "settings.json", body);
        LogCapture logs;
        EXPECT_EQ(load_settings(test::real_disk, tmp.path()), Settings{}) << body;
        EXPECT_TRUE(logs.contains({"WARN", warning})) << body;
        EXPECT_EQ(logs.contains({warning, "error="}), has_error) << body;
        EXPECT_EQ(read_file(tmp / "settings.json"), body);  // reading never rewrites
    }
}

TEST(Settings, UpdateRules) {
    struct Case {
        const char* what;
        const char* key;
        // Holds a boolean or a text. Counts, positions and sizes therefore arrive as text, such as
        // " 12 " or "420,300", and update has to parse them.
        SettingValue value;
        std::function<void(const Settings&)> check;
    };
    const Settings d;
    // Unusable text is treated by kind. For a switch, "yes" and "TRUE" mean off: notifyIdle is on
    // by default and still becomes false. Unusable choices and counts show the default here, and
    // unusable positions and sizes are absent.
    const Case cases[] = {
        {"switch from text yes", "notifyIdle", std::string("yes"), [](auto& s) { EXPECT_FALSE(s.notify_idle); }},
        {"switch from text 1", "notifyReminder", std::string("1"), [](auto& s) { EXPECT_TRUE(s.notify_reminder); }},
        {"switch from text true", "historySearch", std::string("true"), [](auto& s) { EXPECT_TRUE(s.history_search); }},
        {"switch from TRUE", "historySearch", std::string("TRUE"), [](auto& s) { EXPECT_FALSE(s.history_search); }},
        {"switch from boolean", "popupOnTop", true, [](auto& s) { EXPECT_TRUE(s.popup_on_top); }},
        {"choice exact", "rowSort", std::string("seen"), [](auto& s) { EXPECT_EQ(s.row_sort, RowSort::Seen); }},
        {"choice wrong case", "rowSort", std::string("Seen"), [](auto& s) { EXPECT_EQ(s.row_sort, RowSort::Status); }},
        {"choice from boolean", "popupDock", true, [](auto& s) { EXPECT_EQ(s.popup_dock, PopupDock::None); }},
        {"count trimmed", "autoWakeHours", std::string(" 12 "), [](auto& s) { EXPECT_EQ(s.auto_wake_hours, 12u); }},
        {"count with plus", "closedMaxCount", std::string("+4294967295"),
         [](auto& s) { EXPECT_EQ(s.closed_max_count, 4294967295u); }},
        {"count fraction", "autoWakeHours", std::string("12.5"), [](auto& s) { EXPECT_EQ(s.auto_wake_hours, 3u); }},
        {"count negative", "autoWakeHours", std::string("-1"), [](auto& s) { EXPECT_EQ(s.auto_wake_hours, 3u); }},
        {"count too large", "closedKeepDays", std::string("4294967296"),
         [](auto& s) { EXPECT_EQ(s.closed_keep_days, 7u); }},
        {"count from boolean", "autoWakeHours", true, [](auto& s) { EXPECT_EQ(s.auto_wake_hours, 3u); }},
        {"position", "popupPos", std::string("100, -20.5"),
         [](auto& s) {
             EXPECT_EQ(s.popup_pos, (Position{100, -20.5}));
         }},
        {"position exponent and sign", "quickMenuPos", std::string("+1e2,.5"),
         [](auto& s) {
             // A leading plus, an exponent and a missing zero before the point are all accepted:
             // "+1e2" is 100 and ".5" is 0.5.
             EXPECT_EQ(s.quick_menu_pos, (Position{100, 0.5}));
         }},
        {"position without comma", "popupPos", std::string("100"), [](auto& s) { EXPECT_FALSE(s.popup_pos); }},
        {"position not numbers", "popupPos", std::string("a,b"), [](auto& s) { EXPECT_FALSE(s.popup_pos); }},
        {"position extra comma", "popupPos", std::string("1,2,3"), [](auto& s) { EXPECT_FALSE(s.popup_pos); }},
        {"size", "quickMenuSize", std::string("420,300"),
         [](auto& s) {
             EXPECT_EQ(s.quick_menu_size, (Size{420, 300}));
         }},
        {"size zero", "quickMenuSize", std::string("0,300"), [](auto& s) { EXPECT_FALSE(s.quick_menu_size); }},
        {"size infinite", "quickMenuSize", std::string("inf,300"), [](auto& s) { EXPECT_FALSE(s.quick_menu_size); }},
        {"legacy key", "lampPos", std::string("1,2"), [d](auto& s) { EXPECT_EQ(s, d); }},
        {"other key boolean", "phoneEnabled", true,
         [](auto& s) { EXPECT_EQ(s.extra.at("phoneEnabled"), json::Value(true)); }},
        {"other key text", "phoneEnabled", std::string("1"),
         [](auto& s) { EXPECT_EQ(s.extra.at("phoneEnabled"), json::Value("1")); }},
        {"empty key", "", std::string("x"), [](auto& s) { EXPECT_EQ(s.extra.at(""), json::Value("x")); }},
        {"keys are case-sensitive", "NotifyIdle", false,
         [](auto& s) {
             EXPECT_TRUE(s.notify_idle);
             EXPECT_EQ(s.extra.at("NotifyIdle"), json::Value(false));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty folder, a refused choice looks like a reset to the default. It is
        // not one: LegacyKeysLeaveAtTheFirstUpdate refuses "Seen" and the stored "done" stays.
        TempDir tmp;
        auto r = real_file(tmp.path()).update(c.key, c.value);
        ASSERT_TRUE(r) << r.error();
        c.check(*r);
        // What was returned is what was written, and the file is the full layout.
        EXPECT_EQ(load_settings(test::real_disk, tmp.path()), *r);
        EXPECT_EQ(read_file(tmp / "settings.json"), encode_settings(*r));
    }
}

TEST(Settings, WholePositionsKeepTheirDecimalPoint) {
    TempDir tmp;
    ASSERT_TRUE(real_file(tmp.path()).update("popupPos", std::string("100, -20.5")));
    auto body = read_file(tmp / "settings.json");
    ASSERT_TRUE(body);
    // The whole number 100 has to come out as 100.0, with the nested indent of the golden layout.
    EXPECT_NE(body->find("  \"popupPos\": {\n    \"x\": 100.0,\n    \"y\": -20.5\n  }"), std::string::npos) << *body;
    EXPECT_NE(body->back(), '\n');
    // A non-finite position is stored as null and reads back as absent.
    ASSERT_TRUE(real_file(tmp.path()).update("quickMenuPos", std::string("inf,1")));
    EXPECT_NE(read_file(tmp / "settings.json")->find("\"x\": null"), std::string::npos);
    // One null coordinate is enough to lose the position, although y was stored as a usable
    // number.
    EXPECT_FALSE(load_settings(test::real_disk, tmp.path()).quick_menu_pos);
}

TEST(Settings, LegacyKeysLeaveAtTheFirstUpdate) {
    TempDir tmp;
    write_file(tmp / "settings.json", R"({"lampPos": {"x": 1, "y": 2}, "popupMode": "lamp", "rowSort": "done"})");
    EXPECT_EQ(load_settings(test::real_disk, tmp.path()).row_sort, RowSort::Done);
    // Loading already ignores the old keys but leaves the file alone; only an update removes them.
    EXPECT_NE(read_file(tmp / "settings.json")->find("lampPos"), std::string::npos);
    // "Seen" is refused for its case, yet the file is still rewritten. So the old keys go with any
    // such write, not just with an accepted change, and rowSort keeps "done".
    ASSERT_TRUE(real_file(tmp.path()).update("rowSort", std::string("Seen")));
    auto body = *read_file(tmp / "settings.json");
    EXPECT_EQ(body.find("lampPos"), std::string::npos);
    EXPECT_EQ(body.find("popupMode"), std::string::npos);
    EXPECT_NE(body.find("\"rowSort\": \"done\""), std::string::npos);
}

TEST(Settings, UnparseableFileIsMovedAsideBeforeTheFirstOverwrite) {
    // Two ways to be unusable: JSON cut off in the middle, and valid JSON that is not an object.
    // Both must be preserved before new settings replace them.
    for (const char* body : {"{\"notifyIdle\": false,", "[1, 2]"}) {
        SCOPED_TRACE(body);
        TempDir tmp;
        write_file(tmp / "settings.json", body);
        LogCapture logs;
        ASSERT_TRUE(real_file(tmp.path()).update("rowSort", std::string("done")));
        std::vector<std::string> aside;
        for (const auto& n : list_dir(tmp.path())) {
            // The rest of the name is left open, so only the prefix is compared; rfind from
            // position 0 is a starts-with test.
            if (n.rfind("settings.json.corrupt-", 0) == 0) aside.push_back(n);
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(tmp / aside[0]), body);
        // The warning has to name the copy, so that the old content can be found again.
        EXPECT_TRUE(logs.contains({"WARN", aside[0]}));
        EXPECT_EQ(load_settings(test::real_disk, tmp.path()).row_sort, RowSort::Done);
        // A good file is simply rewritten: nothing more is moved aside.
        ASSERT_TRUE(real_file(tmp.path()).update("rowSort", std::string("seen")));
        // The two entries are settings.json and the one copy. A third would mean that a good file
        // was moved aside or a temporary one left behind.
        EXPECT_EQ(list_dir(tmp.path()).size(), 2u);
    }
}

TEST(Settings, FailedWriteReportsTheErrorAndKeepsTheFile) {
    TempDir tmp;
    // A plain file takes the place of the folder, so nothing can be created beneath it. Unlike
    // removed permissions, this also fails for a privileged user.
    write_file(tmp / "data", "a file where the folder should be");
    auto r = real_file(tmp / "data").update("notifyIdle", false);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(read_file(tmp / "data"), "a file where the folder should be");
}

TEST(Settings, ConcurrentUpdatesLoseNothing) {
    TempDir tmp;
    // The writers share the folder's one settings file, as the program's do.
    SettingsFile file(std::make_shared<disk::RealDisk>(), tmp.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The counter is captured by value because the loop changes it while threads run. The rest
        // is captured by reference, which holds because the threads are joined before file goes
        // out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The names run from k0_0 to k5_9 and match no typed key, so each update adds one
                // entry to extra. EXPECT is used because an ASSERT would only leave this lambda.
                EXPECT_TRUE(file.update("k" + std::to_string(t) + "_" + std::to_string(i), true));
            }
        });
    }
    for (auto& th : threads) th.join();
    // 6 threads times 10 keys gives 60. If two updates read the same old content, the later write
    // would drop the other's key and the count would fall short.
    EXPECT_EQ(load_settings(test::real_disk, tmp.path()).extra.size(), 60u);
}

TEST(SettingValueFromJson, OnlyBooleansAndTexts) {
    EXPECT_EQ(std::get<bool>(*setting_value_from_json(json::Value(true))), true);
    // Text that looks like a number stays text; turning it into a count is left to update.
    EXPECT_EQ(std::get<std::string>(*setting_value_from_json(json::Value("12"))), "12");
    // Numbers are refused too, even for settings that are counts: 12 has to be passed as "12".
    for (const json::Value& bad :
         {json::Value(1), json::Value(1.5), json::Value(nullptr), json::Value::array(), json::Value::object()}) {
        auto r = setting_value_from_json(bad);
        ASSERT_FALSE(r) << bad.dump();
        // The exact wording is compared, so changing the message means changing this line.
        EXPECT_EQ(r.error(), "data did not match any variant of untagged enum SettingValue");
    }
}
