/*
 * Tests the shell on its model of windows, monitors, focus and tray, with ModelDriver standing in
 * for the user and the system. Calls through AppHandle and Window change the model at once, but
 * their events are queued and reach handlers only when the main thread takes its turn. Most window
 * tests therefore act, pump the Fixture and compare the events of that turn. The loop tests use
 * run() instead, which builds the configured windows, calls the setup function and then works
 * through tasks until an exit code is given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/shell/shell.hpp"
#include "tests/support/window_configs.hpp"

using namespace tallyhand;
using namespace tallyhand::platform;

namespace {

// Two windows with opposite settings: the popup cannot be closed by the user but takes the focus
// when shown, while ask can be closed but takes no focus, cannot be resized and is centred. Sizes
// are logical. Keep the popup first, as several tests use windows[0] for it.
AppContext small_context() {
    AppContext ctx;
    ctx.product_name = "Tallyhand";
    auto popup = test::window_config("popup", 360, 460);
    popup.min_width = 360;
    popup.min_height = 160;
    popup.closable = false;
    auto ask = test::window_config("ask", 420, 260);
    ask.focus = false;
    ask.resizable = false;
    ask.center = true;
    ctx.windows = {popup, ask};
    return ctx;
}

struct Recorded {
    std::string label;
    WindowEvent event;
};

// A shell without a page server, with its configured windows built.
struct Fixture {
    // Declared before app, which is initialised from it.
    Shell shell;
    AppHandle app;
    std::vector<Recorded> events;

    // run() is not used here, so the windows it would build are built by hand. The recorder is
    // added to each right after its build.
    explicit Fixture(std::vector<Monitor> monitors = default_monitor_layout(), AppContext ctx = small_context())
        : shell(ShellBuilder(std::move(ctx)).serve_pages(false).monitors(std::move(monitors)).build().value()),
          app(shell.handle()) {
        for (const auto& cfg : app.context().windows) {
            auto w = app.build_window(cfg);
            EXPECT_TRUE(w) << (w ? "" : w.error());
            record(*w);
        }
    }
    // The handler keeps a pointer to this Fixture and copies each event, so the fixture must stay
    // in place while its shell can deliver.
    void record(const Window& w) {
        ASSERT_TRUE(w.on_window_event([this](const Window& win, const WindowEvent& e) {
            events.push_back({win.label(), e});
        }));
    }
    Window win(std::string_view label) { return app.get_window(label).value(); }
    // Runs the delivered events and hands them over.
    std::vector<Recorded> pump() {
        // Cleared first, so the result holds just the events of this turn. Whatever earlier calls
        // queued is delivered now, in order.
        events.clear();
        shell.run_pending();
        return std::move(events);
    }
};

std::vector<WindowEventKind> kinds(const std::vector<Recorded>& evs) {
    std::vector<WindowEventKind> out;
    for (const auto& e : evs) out.push_back(e.event.kind());
    return out;
}

}  // namespace

// ------------------------------------------------------------- geometry --

TEST(ShellGeometry, RoundingIsHalfAwayFromZeroAndClamped) {
    // Halves go away from zero, so 0.5 gives 1 and -2.5 gives -3. Values beyond the range stop at
    // its ends: for the unsigned type each negative case is 0, and 4294967295.4 is its largest
    // value but far above the signed one. NaN gives 0.
    struct Case {
        double in;
        std::int32_t i32;
        std::uint32_t u32;
    } cases[] = {
        {0.5, 1, 1},           {-0.5, -1, 0},
        {1.4999, 1, 1},        {-2.5, -3, 0},
        {374.5, 375, 375},     {1e12, INT32_MAX, UINT32_MAX},
        {-1e12, INT32_MIN, 0}, {4294967295.4, INT32_MAX, UINT32_MAX},
        {std::nan(""), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to_i32(c.in), c.i32) << c.in;
        EXPECT_EQ(round_to_u32(c.in), c.u32) << c.in;
    }
    // The popup's expected size at 125 %: (360, 300) logical is (450, 375).
    EXPECT_EQ(to_physical(LogicalSize{360, 300}, 1.25), (PhysicalSize{450, 375}));
    EXPECT_EQ(to_physical(LogicalPosition{1228.8, -20}, 1.25), (PhysicalPosition{1536, -25}));
    // Going back to logical units does not round: 1536 / 1.25 stays 1228.8.
    EXPECT_EQ(to_logical(PhysicalPosition{1536, -25}, 1.25), (LogicalPosition{1228.8, -20}));
    EXPECT_EQ(to_logical(PhysicalSize{450, 375}, 1.25), (LogicalSize{360, 300}));
}

TEST(ShellGeometry, MonitorLayoutText) {
    // Each screen is width x height with a signed position, then optionally a work area after the
    // slash and a scale after the at sign; a semicolon separates screens. "+1920-200" puts the
    // second screen 200 pixels above the first one's top edge.
    auto two = parse_monitor_layout("1920x1080+0+0/0,0,1920,1040; 2560x1440+1920-200@1.25");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].work_area, (PhysicalRect{0, 0, 1920, 1040}));
    EXPECT_EQ((*two)[0].scale_factor, 1.0);
    EXPECT_EQ((*two)[1].position, (PhysicalPosition{1920, -200}));
    EXPECT_EQ((*two)[1].work_area, (PhysicalRect{1920, -200, 2560, 1440}));  // whole screen when not given
    EXPECT_EQ((*two)[1].scale_factor, 1.25);
    EXPECT_EQ((*two)[1].name, "Monitor 2");

    // One fault each: no screen at all, a missing or half position, a zero width, a scale of 0 or
    // 9, a work area with three numbers, trailing text, and letters for digits.
    for (const char* bad : {"", ";", "1920x1080", "1920x1080+0", "0x1080+0+0", "1920x1080+0+0@0", "1920x1080+0+0@9",
                            "1920x1080+0+0/0,0,1920", "1920x1080+0+0 junk", "axb+0+0"}) {
        EXPECT_FALSE(parse_monitor_layout(bad)) << bad;
    }
    auto def = default_monitor_layout();
    ASSERT_EQ(def.size(), 1u);
    EXPECT_EQ(def[0].rect(), (PhysicalRect{0, 0, 1920, 1080}));
    EXPECT_EQ(def[0].work_area, def[0].rect());
}

// ---------------------------------------------------------------- model --

TEST(ShellWindows, ConfiguredWindowsStartHiddenWithTheirSizes) {
    Fixture f({test::make_monitor(0, 0, 1920, 1080, 1.25, {0, 0, 1920, 1040})});
    auto popup = f.win("popup");
    EXPECT_FALSE(popup.is_visible().value());
    // 360 x 460 logical at 1.25.
    EXPECT_EQ(popup.inner_size().value(), (PhysicalSize{450, 575}));
    EXPECT_EQ(popup.outer_size().value(), popup.inner_size().value());  // frameless
    EXPECT_EQ(popup.scale_factor().value(), 1.25);
    // The ask window is centred in the work area when built.
    auto ask = f.win("ask");
    EXPECT_EQ(ask.outer_size().value(), (PhysicalSize{525, 325}));
    // 420 x 260 logical is 525 x 325 here. The divisions drop the half pixel: (1920 - 525) / 2 is
    // 697 and (1040 - 325) / 2 is 357. The height is that of the work area, 1040, not of the
    // screen.
    EXPECT_EQ(ask.outer_position().value(), (PhysicalPosition{(1920 - 525) / 2, (1040 - 325) / 2}));
    // Neither the build nor the centring reaches the recorder as an event.
    EXPECT_TRUE(f.pump().empty());
}

TEST(ShellWindows, MovedOnlyWhenThePositionChanges) {
    Fixture f;
    auto popup = f.win("popup");
    ASSERT_TRUE(popup.set_position(PhysicalPosition{1560, 584}));
    ASSERT_TRUE(popup.set_position(PhysicalPosition{1560, 584}));  // no change, no event
    ASSERT_TRUE(popup.set_position(LogicalPosition{10.5, -3.5}));  // rounds to (11, -4) at scale 1
    auto evs = f.pump();
    // Three calls but two events, as the repeated position is dropped.
    ASSERT_EQ(kinds(evs), (std::vector{WindowEventKind::Moved, WindowEventKind::Moved}));
    EXPECT_EQ(evs[0].event.position(), (PhysicalPosition{1560, 584}));
    EXPECT_EQ(evs[1].event.position(), (PhysicalPosition{11, -4}));
    EXPECT_EQ(popup.outer_position().value(), (PhysicalPosition{11, -4}));
    // Events arrive only on the main thread's turn, after the call returned.
    ASSERT_TRUE(popup.set_position(PhysicalPosition{0, 0}));
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.pump().size(), 1u);
}

TEST(ShellWindows, ResizesKeepTheMinimumAndReportInnerSize) {
    Fixture f({test::make_monitor(0, 0, 1920, 1080, 1.25, {0, 0, 1920, 1080})});
    auto popup = f.win("popup");
    ASSERT_TRUE(popup.set_size(LogicalSize{360, 300}));
    // Each side is raised to its minimum on its own, giving 360 x 160 logical, or 450 x 200
    // physical. The next call asks for exactly that size, so two events remain.
    ASSERT_TRUE(popup.set_size(LogicalSize{100, 100}));   // below 360 x 160
    ASSERT_TRUE(popup.set_size(PhysicalSize{450, 200}));  // the same size again
    auto evs = f.pump();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].event.size(), (PhysicalSize{450, 375}));
    EXPECT_EQ(evs[1].event.size(), (PhysicalSize{450, 200}));
    // A user drag of a window that cannot be resized is refused.
    ModelDriver d(f.app);
    EXPECT_FALSE(d.user_resize("ask", {600, 600}));
    ASSERT_TRUE(d.user_resize("popup", {700, 800}));
    EXPECT_EQ(f.pump().at(0).event.size(), (PhysicalSize{700, 800}));
    // Minimising reports 0 x 0; restoring reports the size again.
    ASSERT_TRUE(popup.minimize());
    ASSERT_TRUE(popup.unminimize());
    evs = f.pump();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].event.size(), (PhysicalSize{0, 0}));
    // Minimising keeps the size for later; the 0 x 0 is only what is reported meanwhile.
    EXPECT_EQ(evs[1].event.size(), (PhysicalSize{700, 800}));
}

TEST(ShellWindows, MonitorLookup) {
    // Two screens side by side, the second at 150 %, with a gap below the first.
    Fixture f({test::make_monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1040}),
               test::make_monitor(1920, 0, 2560, 1440, 1.5, {1920, 0, 2560, 1400})});
    // Left and top edges belong to a screen, right and bottom edges do not: x = 1920 is already
    // the second screen, and x = 4480, which is 1920 + 2560, is outside. The point (100, 1200)
    // falls in the gap below the shorter first screen and gets no monitor.
    struct Case {
        double x, y;
        std::optional<std::int32_t> monitor_x;
    } points[] = {{0, 0, 0},       {1919.9, 1079.9, 0}, {1920, 0, 1920}, {4479, 1439, 1920},
                  {100, 1200, {}}, {-1, 0, {}},         {4480, 0, {}}};
    for (const auto& p : points) {
        auto m = f.app.monitor_from_point(p.x, p.y).value();
        ASSERT_EQ(m.has_value(), p.monitor_x.has_value()) << p.x << "," << p.y;
        if (m) {
            EXPECT_EQ(m->position.x, *p.monitor_x);
        }
    }
    auto popup = f.win("popup");
    // Straddling: the screen with the larger share holds it, and its scale applies.
    ASSERT_TRUE(popup.set_position(PhysicalPosition{1800, 100}));
    // At 360 pixels wide the popup spans x from 1800 to 2160, with 120 pixels on the first screen
    // and 240 on the second.
    EXPECT_EQ(popup.current_monitor().value()->position.x, 1920);
    EXPECT_EQ(popup.scale_factor().value(), 1.5);
    // Nowhere: the nearest screen.
    ASSERT_TRUE(popup.set_position(PhysicalPosition{-5000, 50}));
    EXPECT_EQ(popup.current_monitor().value()->position.x, 0);
    EXPECT_EQ(popup.scale_factor().value(), 1.0);
    auto evs = f.pump();
    // Both moves cross to a screen of another scale, and each reports the move before the new
    // scale.
    EXPECT_EQ(kinds(evs), (std::vector{WindowEventKind::Moved, WindowEventKind::ScaleFactorChanged,
                                       WindowEventKind::Moved, WindowEventKind::ScaleFactorChanged}));
    EXPECT_EQ(f.app.primary_monitor().value()->position.x, 0);
    // No screens at all: no monitor, not an error.
    ModelDriver(f.app).set_monitors({});
    // The outer value() shows that the call succeeded; the optional inside it is what is empty.
    EXPECT_FALSE(popup.current_monitor().value().has_value());
    EXPECT_FALSE(f.app.primary_monitor().value().has_value());
}

TEST(ShellWindows, FocusAndForeground) {
    Fixture f;
    auto popup = f.win("popup");
    auto ask = f.win("ask");
    ASSERT_TRUE(popup.show());  // configured to take the focus when first shown
    EXPECT_TRUE(popup.is_focused().value());
    EXPECT_EQ(f.app.foreground_root_window().value(), popup.native_handle());
    ASSERT_TRUE(ask.show());  // never takes the focus by showing
    EXPECT_FALSE(ask.is_focused().value());
    ASSERT_TRUE(ask.set_focus());
    auto evs = f.pump();
    // Giving ask the focus takes it from the popup, and the loss is reported before the gain.
    // Showing ask added no event of its own.
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_TRUE(evs[0].label == "popup" && evs[0].event.is_focused());
    EXPECT_TRUE(evs[1].label == "popup" && !evs[1].event.is_focused());
    EXPECT_TRUE(evs[2].label == "ask" && evs[2].event.is_focused());
    ModelDriver(f.app).focus_other_program();
    // With another program in front there is no window of this shell to name, so the handle is 0.
    EXPECT_EQ(f.app.foreground_root_window().value(), 0u);
    EXPECT_FALSE(ask.is_focused().value());
    // A hidden window cannot take the focus.
    ASSERT_TRUE(popup.hide());
    // The call still reports success; the window just does not become focused.
    ASSERT_TRUE(popup.set_focus());
    EXPECT_FALSE(popup.is_focused().value());
}

TEST(ShellWindows, CloseRequestsAndDestruction) {
    Fixture f;
    ModelDriver d(f.app);
    // This setting holds back the user's close only. The program's own popup.close() further down
    // still goes through.
    EXPECT_FALSE(d.user_close("popup"));  // no close control
    auto ask = f.win("ask");
    // A handler that prevents the close keeps the window.
    ASSERT_TRUE(ask.on_window_event([](const Window&, const WindowEvent& e) {
        // This handler is added beside the fixture's recorder, and one veto is enough to keep the
        // window.
        if (e.kind() == WindowEventKind::CloseRequested) e.prevent_close();
    }));
    // Succeeds because the request was made. The veto takes effect later, when the event is
    // delivered by the pump.
    ASSERT_TRUE(d.user_close("ask"));
    f.pump();
    EXPECT_TRUE(f.app.get_window("ask").has_value());

    auto popup = f.win("popup");
    ASSERT_TRUE(popup.close());
    auto evs = f.pump();
    // With no veto, the request and the destruction follow each other in the same turn.
    EXPECT_EQ(kinds(evs), (std::vector{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
    EXPECT_FALSE(f.app.get_window("popup").has_value());
    // A Window kept past the destruction stays usable as an object, but its calls return an error
    // that names the label.
    auto gone = popup.show();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The window popup no longer exists.");
    // Rebuilt under the same label: another window.
    auto again = f.app.build_window(f.app.context().windows[0]);
    ASSERT_TRUE(again);
    // The old handle is not reused, so a kept Window cannot be mistaken for the new one under the
    // same label.
    EXPECT_NE(again->native_handle(), popup.native_handle());
    EXPECT_FALSE(f.app.build_window(f.app.context().windows[0]));  // the label is taken
}

TEST(ShellWindows, InjectedFailuresNameTheirWindow) {
    Fixture f;
    ModelDriver d(f.app);
    // With a label the failure hits that window alone, so showing ask still works. The cursor
    // position belongs to no window and is given none.
    d.fail(ShellOp::Show, "show failed", "popup");
    d.fail(ShellOp::CursorPosition, "no pointer");
    auto r = f.win("popup").show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "show failed");
    EXPECT_TRUE(f.win("ask").show());
    EXPECT_FALSE(f.app.cursor_position());
    d.clear_failures();
    EXPECT_TRUE(f.win("popup").show());
    d.set_cursor_position({2990.5, 570});
    // The pointer position keeps its fraction; it is not rounded to whole pixels.
    EXPECT_EQ(f.app.cursor_position().value(), (PhysicalPoint{2990.5, 570}));
}

// ------------------------------------------------------------ main loop --

TEST(ShellLoop, SetupRunsOnceAfterWindowsAndExitEndsTheLoop) {
    // Needs no lock: every push happens on the main thread, in the setup function or in a task,
    // and the worker thread only hands tasks over.
    std::vector<std::string> seen;
    std::atomic<int> setups{0};
    auto shell = ShellBuilder(small_context())
                     .serve_pages(false)
                     .setup([&](const AppHandle& app) -> Result<void> {
                         ++setups;
                         // Both windows can already be found when the setup function runs.
                         seen.push_back(app.get_window("popup") && app.get_window("ask") ? "windows" : "none");
                         EXPECT_TRUE(app.is_main_thread());
                         // Tasks run first in, first out; a synchronous one from
                         // another thread waits for its turn.
                         for (int i = 0; i < 3; ++i)
                             EXPECT_TRUE(app.run_on_main_thread([&seen, i] { seen.push_back(std::to_string(i)); }));
                         // The thread is detached and can outlive the setup function, so it copies
                         // app. Its reference to seen stays good because run() waits for the exit
                         // this thread asks for.
                         std::thread([app, &seen] {
                             EXPECT_FALSE(app.is_main_thread());
                             // Blocks until the loop has run the task, and exit comes after it, so
                             // "sync" is recorded before the loop can end.
                             EXPECT_TRUE(app.run_on_main_thread_sync([&seen] { seen.push_back("sync"); }));
                             app.exit(7);
                         }).detach();
                         return {};
                     })
                     .build();
    ASSERT_TRUE(shell);
    auto app = shell->handle();
    auto code = shell->run();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(setups.load(), 1);
    // The three numbered tasks were queued before the thread was started, so "sync" comes after
    // them.
    EXPECT_EQ(seen, (std::vector<std::string>{"windows", "0", "1", "2", "sync"}));
    // After the loop: posting fails, a synchronous call from the main thread
    // still runs inline.
    EXPECT_FALSE(app.run_on_main_thread([] {}));
    // Inline running needs no loop, which is why it works here while the same call from another
    // thread gets an error instead of waiting for ever.
    bool inline_ran = false;
    EXPECT_TRUE(app.run_on_main_thread_sync([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran);
    std::string from_other;
    // Joined at once, so from_other can be read without a lock.
    std::thread([&] {
        auto r = app.run_on_main_thread_sync([] {});
        from_other = r ? "ran" : r.error();
    }).join();
    EXPECT_EQ(from_other, "The event loop has ended.");
}

TEST(ShellLoop, FailedSetupOrWindowFailsTheRun) {
    auto shell = ShellBuilder(small_context())
                     .serve_pages(false)
                     .setup([](const AppHandle&) -> Result<void> { return err("no tray"); })
                     .build();
    // The setup function's error comes back from run() unchanged.
    auto r = shell->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray");

    auto ctx = small_context();
    // build() accepts the repeated label. The error shows up in run(), when the second window is
    // made.
    ctx.windows.push_back(ctx.windows[0]);  // the same label twice
    auto dup = ShellBuilder(ctx).serve_pages(false).build();
    auto r2 = dup->run();
    ASSERT_FALSE(r2);
    // The outer part names the window that failed, and the reason from its build follows the
    // colon.
    EXPECT_EQ(r2.error(), "The window popup could not be built: A window labelled popup already exists.");
}

TEST(ShellLoop, ValuesByTypeListenersAndWorkers) {
    // Values are stored by type, one for each; a second of the same type is refused and does not
    // replace the first.
    struct Ctx {
        int n;
    };
    Fixture f;
    EXPECT_EQ(f.app.state<Ctx>(), nullptr);
    EXPECT_TRUE(f.app.manage(std::make_shared<Ctx>(Ctx{4})));
    EXPECT_FALSE(f.app.manage(std::make_shared<Ctx>(Ctx{5})));  // the first one stays
    EXPECT_EQ(f.app.state<Ctx>()->n, 4);

    std::vector<std::string> got;
    auto id = f.app.listen("keelson://toast-clicked",
                           [&](const AppHandle&, const AppEvent& e) { got.push_back(e.name + " " + e.payload); });
    ASSERT_TRUE(f.app.emit("keelson://toast-clicked", json::Value{{"sessionId", "abc"}, {"kind", "ask"}}));
    // Neither this event nor the next reaches the listener: this one has another name, and the
    // next goes to one window rather than to the app.
    ASSERT_TRUE(f.app.emit("keelson://other", 1));
    ASSERT_TRUE(f.app.emit_to("popup", "keelson://toast-clicked", 2));  // to one window only
    f.shell.run_pending();
    // The payload arrives as JSON text with its keys sorted, so "kind" precedes "sessionId"
    // although it was given second.
    EXPECT_EQ(got, (std::vector<std::string>{"keelson://toast-clicked {\"kind\":\"ask\",\"sessionId\":\"abc\"}"}));
    f.app.unlisten(id);
    ASSERT_TRUE(f.app.emit("keelson://toast-clicked", nullptr));
    f.shell.run_pending();
    // Still one entry: the emit after unlisten succeeds but finds no listener.
    EXPECT_EQ(got.size(), 1u);

    std::promise<std::string> name;
    ASSERT_TRUE(f.app.spawn_blocking([&] { name.set_value("worker"); }));
    // Nothing pumps the shell here, so the worker has to run without the main thread's help.
    EXPECT_EQ(name.get_future().get(), "worker");
}

TEST(ShellTray, IconTooltipClicksAndMenu) {
    Fixture f;
    std::vector<std::string> got;
    TrayConfig cfg;
    cfg.id = "tallyhand-tray";
    // 32 x 32 pixels of four bytes each, 4096 bytes in all.
    cfg.rgba.assign(32 * 32 * 4, 0x80);
    cfg.tooltip = "Tallyhand — no sessions";
    cfg.menu = {{"tallyhand-quit", "Quit Tallyhand", true}, {"off", "Disabled", false}};
    cfg.on_menu_event = [&](const AppHandle&, const std::string& id) { got.push_back("menu " + id); };
    cfg.on_tray_event = [&](const AppHandle&, const TrayIconEvent& e) {
        got.push_back(std::string(e.button == MouseButton::Left ? "left " : "right ") +
                      (e.state == ButtonState::Up ? "up " : "down ") + std::to_string(int(e.rect.width)));
    };
    auto bad = cfg;
    // 100 bytes cannot hold that many pixels, so no tray is made and the id stays free for the
    // good configuration. Replacing the icon later with 16 bytes is refused in the same way.
    bad.rgba.resize(100);
    EXPECT_FALSE(f.app.create_tray(bad));
    auto tray = f.app.create_tray(cfg);
    ASSERT_TRUE(tray);
    EXPECT_FALSE(f.app.create_tray(cfg));  // the id is taken
    EXPECT_FALSE(tray->set_icon(std::vector<std::uint8_t>(16)));
    ASSERT_TRUE(tray->set_tooltip("Tallyhand — 1 working"));
    EXPECT_EQ(tray->tooltip().value(), "Tallyhand — 1 working");

    ModelDriver d(f.app);
    // Without further arguments this is a left click with the button coming up, as the first
    // expected line shows.
    ASSERT_TRUE(d.click_tray("tallyhand-tray"));
    ASSERT_TRUE(d.click_tray("tallyhand-tray", MouseButton::Right, ButtonState::Down));
    ASSERT_TRUE(d.choose_menu_item("tallyhand-tray", "tallyhand-quit"));
    // A disabled entry and an unknown one are refused at the driver, so neither leaves a line in
    // got.
    EXPECT_FALSE(d.choose_menu_item("tallyhand-tray", "off"));
    EXPECT_FALSE(d.choose_menu_item("tallyhand-tray", "missing"));
    EXPECT_FALSE(d.click_tray("nope"));
    f.shell.run_pending();
    // The 24 is the width of the icon's place in the tray, not that of the 32-pixel image. Clicks
    // and the menu choice arrive in the order they were made.
    EXPECT_EQ(got, (std::vector<std::string>{"left up 24", "right down 24", "menu tallyhand-quit"}));
}
