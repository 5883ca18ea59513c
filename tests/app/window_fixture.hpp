#pragma once
// A window-model shell with the popup, ask and quick windows, a private data
// folder (registered as the shell's world, over `WindowOptions::env`), and the
// windows' state of its own over a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/desktop/windows.hpp"
#include "app/data/world.hpp"
#include "core/common/clock.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/window_configs.hpp"

namespace tallyhand::test {

struct WindowOptions {
    std::vector<platform::Monitor> monitors = platform::default_monitor_layout();
    bool popup_decorations = false;               // a title bar of 32 px makes outer and inner heights differ
    std::vector<platform::WindowConfig> windows;  // replaces the three small windows when given
    Environment env;                              // the environment the shell's world was read from
    // TALLYHAND_DATA_DIR names the private folder in that environment, as it
    // does for a test copy of the program.
    bool isolated = true;
};

inline platform::AppContext window_context(const WindowOptions& o) {
    platform::AppContext ctx;
    ctx.product_name = "Tallyhand";
    auto popup = window_config("popup", 360, 460);
    popup.decorations = o.popup_decorations;
    auto ask = window_config("ask", 420, 260);
    ask.focus = false;
    auto quick = window_config("quick", 400, 300);
    ctx.windows = o.windows.empty() ? std::vector<platform::WindowConfig>{popup, ask, quick} : o.windows;
    return ctx;
}

class WindowShell {
public:
    explicit WindowShell(WindowOptions o = {})
        : clock{10'000},
          shell_(platform::ShellBuilder(window_context(o)).serve_pages(false).monitors(o.monitors).build().value()),
          app(shell_.handle()),
          driver(app) {
        if (o.isolated) o.env.set("TALLYHAND_DATA_DIR", dir_.path().string());
        app.manage(std::make_shared<app::World>(o.env, dir_.path()));
        app.manage(std::make_shared<app::WindowState>(clock));
        for (const auto& cfg : app.context().windows) EXPECT_TRUE(app.build_window(cfg));
    }
    ~WindowShell() {
        // Background watches hold the shell; let them end before it goes.
        wait_until([this] { return !app::quick_front_watch_running(app) && !app::quick_geometry_writer_running(app); });
    }

    platform::Window win(std::string_view label) { return app.get_window(label).value(); }
    void pump() { shell_.run_pending(); }
    // Runs main-thread tasks while it waits for `done`.
    bool wait_until(const std::function<bool()>& done) {
        return eventually([&] {
            shell_.run_pending();
            return done();
        });
    }
    const std::filesystem::path& data() const { return dir_.path(); }
    // The settings file of the shell's world.
    std::shared_ptr<app::SettingsFile> settings() const { return app::world(app)->settings; }
    platform::Shell& shell() { return shell_; }

    // Before the shell, so that it outlives the window state the shell holds.
    ManualClock clock;

private:
    TempDir dir_;
    platform::Shell shell_;

public:
    platform::AppHandle app;
    platform::ModelDriver driver;
};

}  // namespace tallyhand::test
