/*
 * Runs app::setup_app inside a test with nothing real behind it: SetupRig fills a SetupPlatform
 * with fakes and a SetupServices with lambdas that write to one shared Journal. A test first puts
 * its settings files, arguments and wanted failures in place, then calls run(), and afterwards
 * reads the journal, the fakes and the shell. The lambdas look at fail_thread, installed and
 * mcp_error when they are called, so these fields take effect if set before run(). A body given to
 * start_thread has to return, since it runs inside the call that starts it.
 */
#pragma once
// A set-up rig: the window-model shell, a private data folder, recording fakes
// for every facility set-up touches, and services that note when they run.
// Threads started through the rig run their bodies at once, on the caller, so
// the order of everything set-up does can be read off one journal.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/history/history.hpp"
#include "app/start/setup.hpp"
#include "core/common/log.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/fake/fake_toast.hpp"
#include "tests/app/window_fixture.hpp"

namespace tallyhand::test {

// The mutex guards entries, so a thread other than the test's may add while the test reads.
struct Journal {
    std::mutex mu;
    std::vector<std::string> entries;
    // Also logged, so that the journal and set-up's own log lines share one order.
    void add(std::string e) {
        // This has to stay ahead of the push, which moves e away. It also runs before the lock is
        // taken, so logging never happens while the journal is held.
        log::info("setup_test", "journal " + e);
        std::lock_guard lk(mu);
        entries.push_back(std::move(e));
    }
    // Gives out a copy made under the lock, so a test can search it while more entries arrive.
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return entries;
    }
};

struct SetupRig {
    // The default member initialisers below have already run when this body starts, so the fakes
    // and the journal exist by the time their pointers are copied into os.
    explicit SetupRig(WindowOptions shell_options = {}) : shell(std::move(shell_options)) {
        // Just the path is set here. The file does not exist until a test writes it, which is how
        // a missing Claude Code settings file is tested.
        claude_settings = dir.path() / "claude-settings.json";
        os.registry = registry;
        os.system = system;
        os.autostart = autostart;
        os.hotkeys = hotkeys;
        os.toasts = toasts;
        os.launcher = launcher;
        os.args = {"/opt/tallyhand/tallyhand"};
        os.handovers = std::make_shared<app::HandoverRouter>();
        // This lambda and several below capture the rig itself, so a rig has to stay at the
        // address where it was built.
        os.claude_settings_path = [this] { return std::optional<std::filesystem::path>(claude_settings); };
        // The name is noted before the failure check. A refused thread therefore still leaves its
        // "thread" entry, and only the missing entry of its body shows that it never ran.
        os.start_thread = [this](std::string name, std::function<void()> body) -> Result<void> {
            journal->add("thread " + name);
            if (name == fail_thread) return err(std::string("Resource temporarily unavailable (os error 11)"));
            body();
            return {};
        };
        // Returns at once, so a wait of 3000 ms costs a test nothing and shows up as the entry
        // "sleep 3000".
        os.sleep = [j = journal](std::chrono::milliseconds d) { j->add("sleep " + std::to_string(d.count())); };
        os.installed_with_setup = [this](const app::Updater&) { return installed; };
        os.start_update_thread = [j = journal](std::shared_ptr<app::Updater>) { j->add("update thread"); };

        auto j = journal;
        services.setup_phone_link = [j](const platform::AppHandle&, const app::CtxRef&) { j->add("phone link"); };
        services.start_remote_client = [j](const platform::AppHandle&, const std::filesystem::path&) {
            j->add("remote client");
        };
        // The entry comes first, so a start that fails is still seen to have been tried at its
        // place in the order.
        services.start_mcp_server = [this](const app::CtxRef&) -> Result<std::uint16_t> {
            journal->add("mcp server");
            if (mcp_error) return err(*mcp_error);
            return std::uint16_t{47999};
        };
        services.engine_main = [j](app::CtxRef) { j->add("engine body"); };
        services.answers_watcher_thread = [j](app::CtxRef) { j->add("answers body"); };
        services.perms_watcher_thread = [j](app::CtxRef) { j->add("perms body"); };
        services.jump_to_session = [j](const app::CtxRef&, const std::string& id) -> Result<void> {
            j->add("jump " + id);
            return {};
        };
        services.run_session_action = [j](const app::CtxRef&, const std::string& action,
                                           const std::string& id) -> Result<void> {
            j->add(action + " " + id);
            return {};
        };
        services.push_ui_state = [](const platform::AppHandle&) {};
        services.perm_answered_in_terminal = [](app::SharedCtx&, const app::PendingPerm&) { return false; };
        // An empty environment is enough, but the pointer must not be null: set-up refuses a
        // service list that lacks its history search.
        services.history = std::make_shared<const app::HistoryEnv>();
    }
    // A destructor's body runs before the members are destroyed, so the waiting thread is released
    // while the shell and the fakes still exist.
    ~SetupRig() {
        // The hotkey thread waits for presses until the service closes.
        hotkeys->close();
    }

    Result<void> run() { return app::setup_app(shell.data(), shell.app, services, os); }
    // Has to come before run() for set-up to find these settings in the data folder.
    void write_settings(std::string_view json) { write_file(shell.data() / "settings.json", json); }

    // Members are destroyed in reverse order, so os and services with their lambdas go first and
    // the shell goes last.
    WindowShell shell;
    TempDir dir;
    std::filesystem::path claude_settings;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<platform::fake::FakeRegistry> registry = std::make_shared<platform::fake::FakeRegistry>();
    std::shared_ptr<platform::fake::FakeSystemInfo> system = std::make_shared<platform::fake::FakeSystemInfo>();
    std::shared_ptr<platform::fake::FakeAutostart> autostart = std::make_shared<platform::fake::FakeAutostart>();
    std::shared_ptr<platform::fake::FakeHotkeys> hotkeys = std::make_shared<platform::fake::FakeHotkeys>();
    std::shared_ptr<platform::fake::FakeToasts> toasts = std::make_shared<platform::fake::FakeToasts>();
    std::shared_ptr<platform::fake::FakeLauncher> launcher = std::make_shared<platform::fake::FakeLauncher>();
    // An empty string would not do as the default, because the session link's waiting thread is
    // started with an empty name.
    std::string fail_thread = "-";  // no thread is named like this
    bool installed = false;
    std::optional<std::string> mcp_error;
    app::SetupServices services;
    app::SetupPlatform os;
};

}  // namespace tallyhand::test
