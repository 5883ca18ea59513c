// The quick menu's shell side: the hotkey's toggle, the fall-back to the
// popup, the watch that closes the menu when another window comes to the
// front, and the saving of the menu's place and size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/desktop/windows.hpp"
#include "app/desktop/windows_state.hpp"
#include "app/data/world.hpp"
#include "app/data/log_target.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {

using platform::AppHandle;
using platform::LogicalSize;
using platform::PhysicalPoint;
using platform::PhysicalPosition;
using platform::Window;
using platform::WindowEvent;
using platform::WindowEventKind;

namespace {

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void toggle_quick_menu(const AppHandle& app) {
    const Settings settings = world(app)->settings->load();
    if (!settings.quick_menu) return open_popup_from_quick(app);
    auto quick = app.get_window(kQuickLabel);
    if (!quick) return open_popup_from_quick(app);
    // A second press while the menu is open replaces it with the popup.
    if (shown_to_person(app, *quick)) return open_popup_from_quick(app);

    // With pages served the menu is a browser tab, and none of its pages is
    // in front: one in a tab out of view or behind other windows would hear
    // the event but cannot come forward, and with none open nobody would hear
    // it. So a page is opened in front; it shows its list as soon as it is in
    // view.
    if (!app.start_url().empty()) {
        const auto open = app.connected_labels();
        if (std::find(open.begin(), open.end(), kQuickLabel) == open.end())
            log::info(kTarget, "quick menu: no page of it is open; opening one");
        else
            log::info(kTarget, "quick menu: its page is not in front; opening one in front");
        if (auto r = app.open_window_page(kQuickLabel); !r) {
            log::warn(kTarget, "quick menu: failed to open its page; opening the keelson", {{"error", r.error()}});
            open_popup_from_quick(app);
        }
        return;
    }

    auto pointer = app.cursor_position();
    *window_state(app)->anchor.lock() = pointer ? std::optional<PhysicalPoint>(*pointer) : std::nullopt;
    // The page measures itself and shows the window through the placement
    // command; nothing is shown from here.
    if (auto r = quick->emit("keelson://quick-menu", nullptr); !r) {
        log::warn(kTarget, "quick menu: failed to notify; opening the keelson", {{"error", r.error()}});
        open_popup_from_quick(app);
    }
}

void open_popup_from_quick(const AppHandle& app) {
    if (auto quick = app.get_window(kQuickLabel)) (void)quick->hide();
    if (auto r = show_popup(app); !r) log::warn(kTarget, "quick-jump: failed to open popup", {{"error", r.error()}});
}

void on_quick_window_event(const AppHandle& app, const Window& quick, const WindowEvent& event) {
    if (event.kind() == WindowEventKind::Focused && !event.is_focused()) {
        // Losing the focus to the menu's own web content is not leaving it, so
        // the decision is left to a watch of the window in front.
        auto state = window_state(app);
        if (!state->front_running.exchange(true)) {
            auto t = spawn_named("quick-menu-front", [app, state] { quick_menu_front_watch(app, *state); });
            if (t)
                t->detach();
            else
                state->front_running.store(false);
        }
        return;
    }
    auto state = window_state(app);
    if (auto mark = *state->mark.lock(); mark && detail::within(state->now_ms(), *mark, kQuickPlacementQuietMs)) {
        return;  // caused by the placement itself
    }
    auto visible = quick.is_visible();
    if (!visible || !*visible) return;
    if (event.kind() == WindowEventKind::Moved) {
        spawn_geometry_writer(state, world(app)->settings, event.position(), std::nullopt);
    } else if (event.kind() == WindowEventKind::Resized) {
        const auto size = event.size();
        if (size.width == 0 || size.height == 0) return;  // minimised
        auto scale = quick.scale_factor();
        if (!scale) return;
        spawn_geometry_writer(state, world(app)->settings, std::nullopt,
                              LogicalSize{size.width / *scale, size.height / *scale});
    }
}

Result<void> install_quick_events(const AppHandle& app) {
    auto quick = app.get_window(kQuickLabel);
    if (!quick) return {};
    return quick->on_window_event([app](const Window& w, const WindowEvent& e) { on_quick_window_event(app, w, e); });
}

void spawn_geometry_writer(std::shared_ptr<WindowState> state, std::shared_ptr<SettingsFile> settings,
                           std::optional<PhysicalPosition> position, std::optional<LogicalSize> size) {
    {
        auto pending = state->pending.lock();
        if (position) pending->position = position;
        if (size) pending->size = size;
        if (pending->writer_running) return;
        pending->writer_running = true;
    }
    auto t = spawn_named("quick-menu-geometry", [state, settings] { quick_menu_geometry_writer(*state, *settings); });
    if (t) {
        t->detach();
        return;
    }
    log::warn(kWindowsLog, "failed to spawn the quick menu geometry writer", {{"error", t.error()}});
    state->pending.lock()->writer_running = false;
}

void quick_menu_geometry_writer(WindowState& state, SettingsFile& settings) {
    sleep_ms(kQuickGeometryDelayMs);
    std::optional<PhysicalPosition> position;
    std::optional<LogicalSize> size;
    {
        auto pending = state.pending.lock();
        position = std::exchange(pending->position, std::nullopt);
        size = std::exchange(pending->size, std::nullopt);
        pending->writer_running = false;
    }
    std::vector<std::pair<const char*, std::string>> writes;
    // The position is stored in physical pixels, the size in whole logical ones.
    if (position) writes.emplace_back("quickMenuPos", position_text(position->x, position->y));
    if (size) writes.emplace_back("quickMenuSize", position_text(std::round(size->width), std::round(size->height)));
    for (const auto& [key, text] : writes) {
        if (auto r = settings.update(key, SettingValue(text)); !r) {
            log::warn(kWindowsLog, "failed to save the quick menu's geometry (R-58.2)",
                      {{"error", r.error()}, {"key", key}});
        }
    }
}

void quick_menu_front_watch(const AppHandle& app, WindowState& state) {
    struct ClearOnExit {
        WindowState& state;
        ~ClearOnExit() { state.front_running.store(false); }
    } clear{state};
    std::optional<Window> quick;
    for (;;) {
        sleep_ms(kQuickFrontPollMs);
        quick = app.get_window(kQuickLabel);
        if (!quick) return;
        auto visible = quick->is_visible();
        if (!visible || !*visible) return;
        auto front = app.foreground_root_window();
        if (!front || *front != quick->native_handle()) break;
    }
    if (auto r = quick->emit("keelson://quick-menu-close", nullptr); !r) {
        log::warn(kWindowsLog, "quick menu: failed to send close; hiding", {{"error", r.error()}});
        (void)quick->hide();
    }
}

std::optional<PhysicalPoint> quick_anchor(const AppHandle& app) { return *window_state(app)->anchor.lock(); }

void mark_quick_placement(const AppHandle& app) {
    auto state = window_state(app);
    *state->mark.lock() = state->now_ms();
}

std::optional<std::uint64_t> quick_placement_mark(const AppHandle& app) { return *window_state(app)->mark.lock(); }
bool quick_front_watch_running(const AppHandle& app) { return window_state(app)->front_running.load(); }
bool quick_geometry_writer_running(const AppHandle& app) { return window_state(app)->pending.lock()->writer_running; }

}  // namespace tallyhand::app
