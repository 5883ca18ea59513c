#include "app/start/entry.hpp"

#include <gtest/gtest.h>

using namespace tallyhand::app;

TEST(EntryArguments, StatusLineModeAndQuietFlag) {
    struct Case {
        std::vector<std::string> args;
        bool statusline;
        bool quiet;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"--statusline"}, true, false},
        {{"--statusline", "x", "--quiet"}, true, true},
        // Written by hand, the mode's own options may come first.
        {{"--quiet", "--statusline"}, true, true},
        {{"--data-dir", "/d", "--statusline"}, true, false},
        {{"--data-dir=rel", "--quiet", "--statusline", "x"}, true, true},
        // Anything else before it is not the status line.
        {{"--data-dir", "--statusline"}, false, false},
        {{"tallyhand://session/abc", "--statusline"}, false, false},
        {{"--quiet"}, false, true},
        {{"--StatusLine"}, false, false},
        {{"--statusline=1"}, false, false},
        {{"tallyhand://session/abc"}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_statusline_mode(c.args), c.statusline) << testing::PrintToString(c.args);
        EXPECT_EQ(has_quiet_flag(c.args), c.quiet) << testing::PrintToString(c.args);
    }
}

// ---- the desktop application's exit codes -----------------------------------

#include <filesystem>
#include <stdexcept>

#include "app/start/shell_main.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "core/common/log.hpp"
#include "core/common/panic.hpp"
#include "core/common/thread.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/app/window_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace {

using tallyhand::test::LogCapture;
using tallyhand::test::TempDir;
namespace fake = tallyhand::platform::fake;

// Parts of the real program with the window model and this test's fakes.
DesktopParts model_parts(std::shared_ptr<fake::FakeHotkeys> hotkeys) {
    DesktopParts parts;
    parts.build_context = [] {
        return tallyhand::Result<tallyhand::platform::AppContext>(tallyhand::test::window_context({}));
    };
    parts.build_shell = [](tallyhand::platform::ShellBuilder& b) { return b.serve_pages(false).build(); };
    parts.platform = [hotkeys] {
        SetupPlatform os;
        os.registry = std::make_shared<fake::FakeRegistry>();
        os.system = std::make_shared<fake::FakeSystemInfo>();
        os.autostart = std::make_shared<fake::FakeAutostart>();
        os.hotkeys = hotkeys;
        os.toasts = std::make_shared<fake::FakeToasts>();
        os.args = {"/opt/tallyhand/tallyhand"};
        os.installed_with_setup = [](const Updater&) { return false; };
        return os;
    };
    return parts;
}

// The world of a test copy on its own data folder.
std::shared_ptr<World> in_folder(const std::filesystem::path& dir) {
    return std::make_shared<World>(tallyhand::Environment{{"TALLYHAND_DATA_DIR", dir.string()}}, dir);
}

// Puts the panic hook back as it was when the test began.
struct HookRestore {
    tallyhand::PanicHook saved = tallyhand::take_panic_hook();
    ~HookRestore() { tallyhand::set_panic_hook(saved); }
};

}  // namespace

// An event loop that ends normally (the tray's quit, an update's hand-over)
// ends the process with exit code 0. (The quit item itself sets a process-wide
// flag, so the tray's own tests choose it.)
TEST(EntryExitCodes, LoopThatEndsNormallyExitsZero) {
    TempDir d;
    auto hotkeys = std::make_shared<fake::FakeHotkeys>();
    auto parts = model_parts(hotkeys);
    // The last thing set-up starts ends the loop as the quit path does.
    bool set_up = false;
    parts.services.engine_main = [&set_up](CtxRef ctx) {
        set_up = true;
        ctx->app.exit(0);
    };
    EXPECT_EQ(run_desktop_shell(in_folder(d.path()), std::move(parts)), 0);
    EXPECT_TRUE(set_up);
    hotkeys->close();
}

TEST(EntryExitCodes, ShellThatCannotBeBuiltExitsOne) {
    TempDir d;
    LogCapture log;
    auto parts = model_parts(std::make_shared<fake::FakeHotkeys>());
    parts.build_shell = [](tallyhand::platform::ShellBuilder&) -> tallyhand::Result<tallyhand::platform::Shell> {
        return tallyhand::err(std::string("Address already in use (os error 98)"));
    };
    EXPECT_EQ(run_desktop_shell(in_folder(d.path()), std::move(parts)), 1);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ERROR Tallyhand exited with a fatal error error=Address already in use (os error 98)"),
              std::string::npos)
        << lines.back();
}

TEST(EntryExitCodes, ConfigurationThatPanicsExits101) {
    HookRestore restore;
    const std::function<tallyhand::Result<tallyhand::platform::AppContext>()> failing[] = {
        [] {
            return tallyhand::Result<tallyhand::platform::AppContext>(tallyhand::err("unknown permission core:nope"));
        },
        []() -> tallyhand::Result<tallyhand::platform::AppContext> { throw std::length_error("vector too long"); },
    };
    for (const auto& build : failing) {
        TempDir d;
        LogCapture log;
        install_panic_hook();
        auto parts = model_parts(std::make_shared<fake::FakeHotkeys>());
        parts.build_context = build;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_desktop_shell(in_folder(d.path()), std::move(parts)), 101);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("configuration panicked during creation"), std::string::npos) << err;
        EXPECT_TRUE(log.contains({"ERROR Tallyhand panicked"}));
    }
}

// A panic on any thread is logged first and then handed to the hook that was
// installed before.
TEST(EntryPanicHook, LogsThenCallsThePreviousHook) {
    HookRestore restore;
    LogCapture log;
    std::vector<std::string> seen;
    tallyhand::set_panic_hook([&](const tallyhand::PanicInfo& info) {
        seen.push_back(info.thread + "|" + info.message + "|" +
                       (log.contains({"Tallyhand panicked", info.message}) ? "logged" : "not logged"));
    });
    install_panic_hook();

    tallyhand::report_panic({"boom", "app/start/setup.cpp:12:3", "main"});
    auto t = tallyhand::spawn_named("tallyhand-engine", [] { throw tallyhand::PoisonedError("store poisoned"); });
    ASSERT_TRUE(t);
    t->join();

    EXPECT_EQ(seen, (std::vector<std::string>{"main|boom|logged", "tallyhand-engine|store poisoned|logged"}));
    // The panic's text stays on its one log line, its line break escaped.
    EXPECT_TRUE(log.contains({"ERROR Tallyhand panicked panic=panicked at app/start/setup.cpp:12:3:\\nboom"}));
    EXPECT_EQ(panic_log_text({"m", "", ""}), "panicked at <unknown>:\nm");
}
