/*
 * Checks what the toast identity and the session link scheme write to a fake registry, and what
 * they log, with the program path supplied by a fake system. A case prepares the environment,
 * earlier values or a forced failure, calls one register function, then looks at the ordered write
 * list, the stored values or the captured log lines. The two functions follow different rules: the
 * identity is skipped for an isolated data folder unless a base key is given, and it carries on
 * past a value that fails; the link scheme is written under isolation too and stops at its first
 * failure.
 */
#include "app/desktop/registrations.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/common/environment.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/system.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
namespace fs = std::filesystem;

namespace {

const std::string kIdentityKey = "Software\\Classes\\AppUserModelId\\com.mossfield.tallyhand";
const std::string kSchemeKey = "Software\\Classes\\tallyhand";
const std::string kIconKey = kSchemeKey + "\\DefaultIcon";
const std::string kCommandKey = kSchemeKey + "\\shell\\open\\command";

using platform::fake::FakeRegistry;

class FakeSystem final : public platform::SystemInfo {
public:
    // A Result, so that a test can put another path or an error here. The space in the folder name
    // makes the quotes in the expected commands matter: without them the path would split after
    // "Tally".
    Result<fs::path> exe = fs::path("/opt/Tally Hand/tallyhand");
    Result<fs::path> executable_path() const override { return exe; }
    Result<fs::path> resource_dir() const override { return fs::path("/opt"); }
    std::uint32_t current_pid() const override { return 1; }
    std::uint64_t uptime_ms() const override { return 0; }
};

// Gives the same answer at each call; none stands for a missing icon file. The path is captured by
// value, so the source does not depend on the caller's argument living on.
ToastIconSource icon_at(std::optional<fs::path> p) {
    return [p] { return p; };
}

TEST(ToastIdentity, IsolationRulesPickTheKeyOrSkip) {
    struct Case {
        // None leaves the variable unset, while "" sets it to an empty text; the cases need both.
        std::optional<std::string> data_dir;
        std::optional<std::string> base;
        std::optional<std::string> key;  // none: nothing written
    };
    // A usable base wins over isolation and gets the application id appended as a subkey. Without
    // one, a non-empty data folder means skipping, and otherwise the usual identity key is used.
    const Case cases[] = {
        {std::nullopt, std::nullopt, kIdentityKey},
        {std::nullopt, "", kIdentityKey},
        {"", std::nullopt, kIdentityKey},  // an empty data folder variable is no isolation
        {std::nullopt, "Software\\TallyTest", "Software\\TallyTest\\com.mossfield.tallyhand"},
        {"/tmp/isolated", std::nullopt, std::nullopt},
        {"/tmp/isolated", "", std::nullopt},
        {"/tmp/isolated", "\xff\xfe", std::nullopt},  // not UTF-8 counts as unset
        {"/tmp/isolated", "Software\\TallyTest", "Software\\TallyTest\\com.mossfield.tallyhand"},
    };
    for (const auto& c : cases) {
        const auto label = testing::PrintToString(c.data_dir) + " " + testing::PrintToString(c.base);
        Environment env;
        if (c.data_dir) env.set("TALLYHAND_DATA_DIR", *c.data_dir);
        if (c.base) env.set("TALLYHAND_AUMID_BASE", *c.base);
        // Made anew for each case, as is the registry, so a line or write from an earlier case
        // cannot satisfy this one.
        LogCapture logs;
        FakeRegistry reg;
        register_toast_identity(reg, env, icon_at(fs::path("/data/toast-icons/app-icon.png")));
        if (!c.key) {
            EXPECT_TRUE(reg.writes.empty()) << label;
            EXPECT_TRUE(
                logs.contains({"DEBUG", "skipping toast identity registration under data-dir isolation (R-24.2)"}))
                << label;
            EXPECT_FALSE(logs.contains({"toast identity registered"})) << label;
            continue;
        }
        // The values below are read under the expected key, so this also ties the key the function
        // reports to the one the registration really wrote.
        EXPECT_EQ(toast_identity_key(env), *c.key) << label;
        EXPECT_EQ(reg.get_string(*c.key, "DisplayName"), std::optional<std::string>("Tallyhand")) << label;
        EXPECT_EQ(reg.get_string(*c.key, "IconUri"), std::optional<std::string>("/data/toast-icons/app-icon.png"))
            << label;
        EXPECT_TRUE(logs.contains({"INFO", "toast identity registered (R-24.2)", "aumid=com.mossfield.tallyhand"}))
            << label;
    }
}

TEST(ToastIdentity, FailuresAreLoggedAndNeverStopStartUp) {
    const Environment env;
    {
        LogCapture logs;
        FakeRegistry reg;
        // Without the key there is nowhere to put the values, so neither is tried and the success
        // line must be absent.
        reg.fail_create = {kIdentityKey};
        register_toast_identity(reg, env, icon_at(fs::path("/icon.png")));
        EXPECT_TRUE(reg.writes.empty());
        EXPECT_TRUE(logs.contains(
            {"WARN", "failed to create AUMID registry key (R-24.2)", "error=Access is denied. (os error 5)"}));
        EXPECT_FALSE(logs.contains({"toast identity registered"}));
    }
    {
        // Each value's failure has its own line; the identity still counts as registered.
        LogCapture logs;
        FakeRegistry reg;
        reg.fail_set = {kIdentityKey};
        register_toast_identity(reg, env, icon_at(fs::path("/icon.png")));
        // Writes that fail are not listed, so only the key's creation shows although both values
        // were tried.
        EXPECT_EQ(reg.writes, std::vector<std::string>{"create " + kIdentityKey});
        EXPECT_TRUE(logs.contains({"WARN", "failed to set AUMID DisplayName", "error=Access is denied. (os error 5)"}));
        EXPECT_TRUE(logs.contains({"WARN", "failed to set AUMID IconUri", "error=Access is denied. (os error 5)"}));
        EXPECT_TRUE(logs.contains({"INFO", "toast identity registered (R-24.2)"}));
    }
    {
        // No icon file: the earlier "IconUri" stays, the old display name does not.
        LogCapture logs;
        FakeRegistry reg;
        // Seeds both values, so that the result tells a value left alone from one written again.
        ASSERT_TRUE(reg.create_key(kIdentityKey).ok());
        ASSERT_TRUE(reg.set_string(kIdentityKey, "IconUri", "/old/icon.png").ok());
        ASSERT_TRUE(reg.set_string(kIdentityKey, "DisplayName", "Something else").ok());
        register_toast_identity(reg, env, icon_at(std::nullopt));
        EXPECT_EQ(reg.get_string(kIdentityKey, "IconUri"), std::optional<std::string>("/old/icon.png"));
        EXPECT_EQ(reg.get_string(kIdentityKey, "DisplayName"), std::optional<std::string>("Tallyhand"));
        EXPECT_TRUE(logs.contains({"INFO", "toast identity registered (R-24.2)"}));
    }
}

TEST(SessionLinkScheme, WritesTheExactKeysEvenUnderIsolation) {
    const Environment isolated{{"TALLYHAND_DATA_DIR", "/tmp/isolated"}};
    LogCapture logs;
    FakeRegistry reg;
    // An earlier command pointing at another program must be replaced, not kept.
    ASSERT_TRUE(reg.create_key(kCommandKey).ok());
    ASSERT_TRUE(reg.set_string(kCommandKey, "", "\"/old/tallyhand\" \"%1\"").ok());
    // Drops the seeding writes, so the list compared below holds only what the call itself did.
    reg.writes.clear();
    register_session_link_scheme(reg, FakeSystem{}, isolated);
    // Each key is created before its values are set, and the command comes last. An entry reads
    // "set", the key, then name=data; the default value has no name, so its "=" follows the space
    // directly. In the command, "%1" is where Windows puts the clicked link, after the data folder
    // option.
    EXPECT_EQ(reg.writes,
              (std::vector<std::string>{
                  "create " + kSchemeKey,
                  "set " + kSchemeKey + " =URL:Tallyhand session link",
                  "set " + kSchemeKey + " URL Protocol=",
                  "create " + kIconKey,
                  "set " + kIconKey + " =\"/opt/Tally Hand/tallyhand\",0",
                  "create " + kCommandKey,
                  "set " + kCommandKey + " =\"/opt/Tally Hand/tallyhand\" --data-dir \"/tmp/isolated\" \"%1\"",
              }));

    struct Value {
        std::string key, name, data;
    };
    const Value expected[] = {
        {kSchemeKey, "", "URL:Tallyhand session link"},
        {kSchemeKey, "URL Protocol", ""},
        {kIconKey, "", "\"/opt/Tally Hand/tallyhand\",0"},
        // The link reaches the copy on this data folder, not the user's usual one.
        {kCommandKey, "", "\"/opt/Tally Hand/tallyhand\" --data-dir \"/tmp/isolated\" \"%1\""},
    };
    // The list above proves the order of writes; reading back proves the state they leave, with
    // the old command gone.
    for (const auto& v : expected)
        EXPECT_EQ(reg.get_string(v.key, v.name), std::optional<std::string>(v.data)) << v.key << " [" << v.name << "]";
    EXPECT_TRUE(logs.contains({"INFO", "session link scheme registered", "scheme=tallyhand"}));
}

TEST(SessionLinkScheme, TheFirstFailureStopsTheRest) {
    struct Case {
        std::set<std::string> fail_create, fail_set;
        std::size_t writes;  // how many writes happened before the failure
    };
    // The counts follow the seven writes of the full sequence. Failing to create the icon key, for
    // example, leaves three: the scheme key created and its two values set. A failing set on the
    // scheme key stops at the first of those two values, leaving one.
    const Case cases[] = {
        {{kSchemeKey}, {}, 0}, {{}, {kSchemeKey}, 1},  {{kIconKey}, {}, 3},
        {{}, {kIconKey}, 4},   {{kCommandKey}, {}, 5}, {{}, {kCommandKey}, 6},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        FakeRegistry reg;
        reg.fail_create = c.fail_create;
        reg.fail_set = c.fail_set;
        register_session_link_scheme(reg, FakeSystem{}, Environment{});
        EXPECT_EQ(reg.writes.size(), c.writes) << testing::PrintToString(reg.writes);
        EXPECT_TRUE(
            logs.contains({"WARN", "failed to register session link scheme", "error=Access is denied. (os error 5)"}));
        EXPECT_FALSE(logs.contains({"session link scheme registered"}));
        // The command is the last write, so whichever step fails, no command is left behind for a
        // half-registered scheme.
        EXPECT_EQ(reg.get_string(kCommandKey, ""), std::nullopt);
    }
}

TEST(SessionLinkScheme, NamesTheFrontProgramNotTheRunningDesktopProgram) {
    // A link starts `tallyhand`, which hands it to the desktop program.
    FakeRegistry reg;
    FakeSystem sys;
    // Only the file name differs from the front program's; the folder is kept, and both the
    // command and the icon must name the program beside it.
    sys.exe = fs::path("/opt/Tally Hand/tallyhand-desktop");
    register_session_link_scheme(reg, sys, Environment{});
    EXPECT_EQ(reg.get_string(kCommandKey, ""), std::optional<std::string>("\"/opt/Tally Hand/tallyhand\" \"%1\""));
    EXPECT_EQ(reg.get_string(kIconKey, ""), std::optional<std::string>("\"/opt/Tally Hand/tallyhand\",0"));
}

TEST(SessionLinkScheme, ProgramPathProblems) {
    {
        LogCapture logs;
        FakeRegistry reg;
        FakeSystem sys;
        // The path is resolved before the first write, so this failure leaves the registry
        // untouched, unlike a failure partway through the keys.
        sys.exe = err("/proc/self/exe: No such file or directory");
        register_session_link_scheme(reg, sys, Environment{});
        EXPECT_TRUE(reg.writes.empty());
        EXPECT_TRUE(
            logs.contains({"WARN", "jump: cannot resolve exe for URL scheme", "error=/proc/self/exe: No such file"}));
    }
    {
        // A path that is not UTF-8 is stored with U+FFFD in place of each bad byte.
        LogCapture logs;
        FakeRegistry reg;
        FakeSystem sys;
        // The byte 0xFF can never occur in UTF-8. The "y" after it is not a hex digit, so it ends
        // the escape and stays a letter of its own.
        sys.exe = fs::path("/opt/t\xffy/tallyhand");
        register_session_link_scheme(reg, sys, Environment{});
        EXPECT_EQ(reg.get_string(kCommandKey, ""),
                  std::optional<std::string>("\"/opt/t\xEF\xBF\xBDy/tallyhand\" \"%1\""));
        // The pair C3 A4 is a valid character and stays as it is. The second C3 lacks its
        // following byte, so it alone is replaced and the slash after it survives.
        EXPECT_EQ(path_text(fs::path("/a/\xC3\xA4\xC3/b")), "/a/\xC3\xA4\xEF\xBF\xBD/b");
    }
}

}  // namespace
