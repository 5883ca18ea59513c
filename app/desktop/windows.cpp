// The popup: finding or rebuilding it, placing it next to the tray icon,
// docking, full height, sizes, clamping, pinning, and its window events.
#include "app/desktop/windows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/desktop/windows_state.hpp"
#include "app/data/world.hpp"
#include "core/common/log.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

using detail::to_i32;
using platform::AppHandle;
using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::TrayRect;
using platform::Window;
using platform::WindowEvent;
using platform::WindowEventKind;

namespace {

// A tray coordinate in physical pixels: logical ones are scaled, physical ones
// are only brought to whole pixels.
std::int64_t tray_physical(double v, bool logical, double scale) {
    // The result is widened to 64 bits so that the callers' sums cannot overflow before `to_i32`
    // brings them back.
    return platform::round_to_i32(logical ? v * scale : v);
}

}  // namespace

namespace detail {

// The rule shared by the popup's and the ask window's clamp: pull the window
// back inside its monitor's work area, top-left corner first when it is larger.
Result<void> clamp_to_work_area(const Window& w, WindowState* counted) {
    auto mon = window_monitor(w);
    if (!mon) return err(mon.error());
    // Without a monitor there is no area to clamp to, which counts as success.
    if (!*mon) return {};
    const auto wa = (*mon)->work_area;
    auto pos = w.outer_position();
    if (!pos) return err(pos.error());
    auto size = w.outer_size();
    if (!size) return err(size.error());
    const std::int64_t wx = wa.x, wy = wa.y, ww = wa.width, wh = wa.height;
    const std::int64_t px = pos->x, py = pos->y, pw = size->width, ph = size->height;
    // The inner `max` keeps the right-hand limit from falling left of the area when the window is
    // wider than it. In an area from 0 to 1920, a window 400 wide at 1700 moves to 1520, and one
    // 2000 wide moves to 0.
    std::int64_t x = std::min(px, std::max(wx + ww - pw, wx));
    if (px < wx) x = wx;
    std::int64_t y = std::min(py, std::max(wy + wh - ph, wy));
    if (py < wy) y = wy;
    // Leave before counting when nothing changes: a count without a move would later swallow a
    // move of the user's.
    if (x == px && y == py) return {};
    // Counted before the move, so that the Moved event finds it. A null `counted` moves the window
    // without any bookkeeping.
    if (counted) ++*counted->moves.lock();
    return w.set_position(PhysicalPosition{to_i32(x), to_i32(y)});
}

}  // namespace detail

DockSide dock_side_from(PopupDock d) {
    switch (d) {
        case PopupDock::Left:
            return DockSide::Left;
        case PopupDock::Right:
            return DockSide::Right;
        case PopupDock::None:
            // None and values outside the enum both end up undocked.
            break;
    }
    return DockSide::None;
}

std::shared_ptr<WindowState> window_state(const AppHandle& app) {
    if (auto s = app.state<WindowState>()) return s;
    // The first call registers it (a concurrent first call may win the race).
    (void)app.manage(std::make_shared<WindowState>(SteadyClock::instance()));
    // Read back instead of keeping the object just made, so that all callers share whichever one
    // was registered. The unregistered one below serves only when the shell holds none.
    if (auto s = app.state<WindowState>()) return s;
    return std::make_shared<WindowState>(SteadyClock::instance());
}

// ---- finding and rebuilding ---------------------------------------------------

Result<Window> ensure_window_from_config(const AppHandle& app, std::string_view label) {
    const platform::WindowConfig* cfg = app.context().find_window(label);
    if (!cfg) return err("no declarative window config for `" + std::string(label) + "`");
    log::warn(kWindowsLog, "webview window absent (startup creation likely failed); rebuilding from config (R-3.6)",
              {{"label", label}});
    platform::WindowConfig copy = *cfg;
    auto w = app.build_window(copy);
    if (!w) return err(w.error());
    // The popup's handler belongs to the window object, so a rebuilt popup needs it attached
    // again.
    if (label == kPopupLabel) {
        if (auto r = install_popup_events(app, *w, world(app)->settings); !r) {
            // A popup without its behaviour would close for good on its close
            // button and never save its place; drop it so the next call rebuilds.
            (void)w->destroy();
            return err(r.error());
        }
    }
    return w;
}

Result<Window> popup_window(const AppHandle& app) {
    if (auto w = app.get_window(kPopupLabel)) return *w;
    return ensure_window_from_config(app, kPopupLabel);
}

Result<std::optional<Monitor>> window_monitor(const Window& w) {
    auto current = w.current_monitor();
    auto primary = w.primary_monitor();
    if (!current) return err(current.error());
    if (!primary) return err(primary.error());
    // May still be empty when there is no primary monitor either; the placement routines here then
    // return success and move nothing.
    if (*current) return *current;
    return *primary;
}

// ---- placement -------------------------------------------------------------

Result<void> show_popup(const AppHandle& app) {
    auto w = popup_window(app);
    if (!w) return err(w.error());
    // A pinned popup keeps its place. An unpinned one goes back to the last recorded tray
    // rectangle, which also clears the user-moved flag; with no rectangle recorded it stays where
    // it is.
    if (!popup_pinned(app)) {
        if (auto rect = tray_rect(app)) {
            (void)place_popup_near_tray(app, *w, *rect);
            set_popup_user_moved(app, false);
        }
    }
    (void)layout_popup(app, *w);
    (void)w->unminimize();
    // Placement, layout and unminimizing may fail without stopping the call, since a badly placed
    // popup is still better than none. From here on an error is returned.
    if (auto r = w->show(); !r) return r;
    if (auto r = w->set_focus(); !r) return r;
    return app.open_window_page(kPopupLabel);
}

Result<void> place_popup_near_tray(const AppHandle& app, const Window& popup, const TrayRect& tray) {
    auto mon = window_monitor(popup);
    if (!mon) return err(mon.error());
    if (!*mon) return {};
    const auto wa = (*mon)->work_area;
    const double scale = (*mon)->scale_factor;
    // Position and size carry separate logical flags, so each is converted by its own.
    const std::int64_t tx = tray_physical(tray.x, tray.position_logical, scale);
    const std::int64_t ty = tray_physical(tray.y, tray.position_logical, scale);
    const std::int64_t tw = tray_physical(tray.width, tray.size_logical, scale);
    const std::int64_t th = tray_physical(tray.height, tray.size_logical, scale);
    auto size = popup.outer_size();
    if (!size) return err(size.error());
    const std::int64_t pw = size->width, ph = size->height;
    const std::int64_t wx = wa.x, wy = wa.y, ww = wa.width, wh = wa.height;

    std::int64_t y;
    // In an area 1040 high starting at 0, an icon at 1045 lies below the middle (520), so a popup
    // 600 high goes to 1045 - 600 - 6 = 439. An icon at 0 that is 24 high puts it at 30.
    if (ty > wy + wh / 2) {
        // The icon sits in the lower half: open upwards, never above the area.
        y = ty - ph - kTrayGap;
        if (y < wy) y = wy;
    } else {
        // Upper half: open downwards, only ever lowered to the limit.
        y = ty + th + kTrayGap;
        y = std::min(y, std::max(wy + wh - ph, wy));
    }
    expect_programmatic_move(app);
    // Centre the popup on the icon, then hold it inside the area. An icon at 1800, 24 wide, and a
    // popup 400 wide give 1612, which an area 1920 wide limits to 1520.
    const std::int64_t cx = tx + tw / 2 - pw / 2;
    std::int64_t x = std::min(cx, std::max(wx + ww - pw, wx));
    if (cx < wx) x = wx;
    return popup.set_position(PhysicalPosition{to_i32(x), to_i32(y)});
}

Result<void> snap_popup_to_dock(const AppHandle& app, const Window& popup) {
    const DockSide side = popup_dock(app);
    if (side == DockSide::None) return {};
    auto mon = window_monitor(popup);
    if (!mon) return err(mon.error());
    if (!*mon) return {};
    auto pos = popup.outer_position();
    if (!pos) return err(pos.error());
    auto size = popup.outer_size();
    if (!size) return err(size.error());
    const std::int64_t wx = (*mon)->work_area.x, ww = (*mon)->work_area.width, pw = size->width;
    std::int64_t target = wx;
    // A popup wider than the work area keeps the left edge even when docked right, so that its
    // left side stays reachable.
    if (side == DockSide::Right && wx + ww - pw > wx) target = wx + ww - pw;
    // Already in place: no move is made, so none may be counted.
    if (target == pos->x) return {};
    expect_programmatic_move(app);
    return popup.set_position(PhysicalPosition{to_i32(target), pos->y});
}

Result<void> layout_popup_full_height(const AppHandle& app, const Window& popup) {
    auto mon = window_monitor(popup);
    if (!mon) return err(mon.error());
    if (!*mon) return {};
    const std::int64_t wy = (*mon)->work_area.y, wh = (*mon)->work_area.height;
    auto scale = popup.scale_factor();
    if (!scale) return err(scale.error());
    auto outer = popup.outer_size();
    if (!outer) return err(outer.error());
    auto inner = popup.inner_size();
    if (!inner) return err(inner.error());
    auto pos = popup.outer_position();
    if (!pos) return err(pos.error());
    const double s = *scale;
    // Setting a size concerns the inner area, while the work area has to hold the frame too. With
    // an outer height of 640 and an inner one of 600 the frame is 40, so a work area of 1040
    // leaves 1000 inside.
    const std::int64_t frame = std::max<std::int64_t>(std::int64_t(outer->height) - inner->height, 0);
    const std::int64_t target = std::max<std::int64_t>(wh - frame, 0);
    if (inner->height != target) {
        // `set_popup_size` takes logical pixels and multiplies by the scale again: at 1.25, 1000
        // physical pixels are passed as 800. The width goes through unchanged.
        if (auto r = set_popup_size(app, popup, inner->width / s, double(target) / s); !r) return r;
    }
    if (pos->y != wy) {
        expect_programmatic_move(app);
        if (auto r = popup.set_position(PhysicalPosition{pos->x, to_i32(wy)}); !r) return r;
    }
    // The clamp reads position and size afresh, so it works on the result of the steps above and
    // also corrects a popup that sticks out sideways.
    return clamp_popup_to_screen(app, popup);
}

Result<void> layout_popup(const AppHandle& app, const Window& popup) {
    // Height comes before docking, because the full-height step may shift the popup sideways
    // through its clamp and the snap must have the last word on x. An error in the first step
    // skips the snap.
    if (popup_full_height(app)) {
        if (auto r = layout_popup_full_height(app, popup); !r) return r;
    }
    return snap_popup_to_dock(app, popup);
}

Result<void> clamp_popup_to_screen(const AppHandle& app, const Window& popup) {
    return detail::clamp_to_work_area(popup, window_state(app).get());
}

Result<void> set_popup_size(const AppHandle& app, const Window& popup, double width, double height) {
    auto scale = popup.scale_factor();
    if (!scale) return err(scale.error());
    // The resize event reports physical pixels and is matched exactly, so the size is noted in
    // that form, rounded, and before the request goes out: 320 wide at a scale of 1.25 is expected
    // as 400.
    expect_programmatic_size(app, platform::round_to_u32(width * *scale), platform::round_to_u32(height * *scale));
    return popup.set_size(LogicalSize{width, height});
}

// Each count cancels one Moved event in `on_popup_moved`. Call it just before a `set_position`
// that really changes the place.
void expect_programmatic_move(const AppHandle& app) { ++*window_state(app)->moves.lock(); }

namespace {
void expect_size(WindowState& state, std::uint32_t width, std::uint32_t height) {
    auto sizes = state.sizes.lock();
    // Sizes whose event never comes would pile up; the oldest gives way so that the queue stays
    // within its cap.
    if (sizes->expected.size() >= kExpectedSizesCap) sizes->expected.pop_front();
    sizes->expected.push_back(PhysicalSize{width, height});
}
}  // namespace

void expect_programmatic_size(const AppHandle& app, std::uint32_t width, std::uint32_t height) {
    expect_size(*window_state(app), width, height);
}

Result<void> set_popup_pinned(const AppHandle& app, bool on) {
    *window_state(app)->pinned.lock() = on;
    // The flag is already stored and stays so even if this fails. The lookup only makes sure that
    // the popup exists, rebuilding it if necessary.
    auto w = popup_window(app);
    if (!w) return err(w.error());
    return {};
}

Result<void> set_popup_on_top(const AppHandle& app, bool on) {
    auto w = popup_window(app);
    if (!w) return err(w.error());
    return w->set_always_on_top(on);
}

Result<void> set_popup_full_height(const AppHandle& app, bool on) {
    *window_state(app)->full_height.lock() = on;
    // Switching off leaves the present height alone; the flag just stops later layouts from
    // stretching the popup.
    if (!on) return {};
    auto w = popup_window(app);
    if (!w) return err(w.error());
    return layout_popup_full_height(app, *w);
}

Result<void> set_popup_dock(const AppHandle& app, DockSide side) {
    *window_state(app)->dock.lock() = side;
    // Undocking does not move the popup, it only ends the snapping.
    if (side == DockSide::None) return {};
    auto w = popup_window(app);
    if (!w) return err(w.error());
    return snap_popup_to_dock(app, *w);
}

// These accessors copy the value while holding its lock, which is released at the end of the
// statement, so no caller ever holds one.
bool popup_pinned(const AppHandle& app) { return *window_state(app)->pinned.lock(); }
bool popup_full_height(const AppHandle& app) { return *window_state(app)->full_height.lock(); }
DockSide popup_dock(const AppHandle& app) { return *window_state(app)->dock.lock(); }
bool popup_user_moved(const AppHandle& app) { return *window_state(app)->user_moved.lock(); }
void set_popup_user_moved(const AppHandle& app, bool moved) { *window_state(app)->user_moved.lock() = moved; }
std::uint32_t programmatic_move_count(const AppHandle& app) { return *window_state(app)->moves.lock(); }
std::optional<LogicalSize> popup_user_size(const AppHandle& app) { return window_state(app)->sizes.lock()->user; }

std::vector<PhysicalSize> expected_popup_sizes(const AppHandle& app) {
    // The local reference keeps the state, and with it the mutex, alive for as long as the guard
    // below is held.
    auto state = window_state(app);
    auto sizes = state->sizes.lock();
    return {sizes->expected.begin(), sizes->expected.end()};
}

std::optional<TrayRect> tray_rect(const AppHandle& app) { return *window_state(app)->tray.lock(); }

bool record_tray_rect(const AppHandle& app, const TrayRect& rect) {
    // A poisoned lock is reported as false here, so the exception does not reach the tray click's
    // caller.
    try {
        *window_state(app)->tray.lock() = rect;
        return true;
    } catch (const PoisonedError&) {
        return false;
    }
}

bool popup_in_view(const AppHandle& app) {
    // `get_window` rather than `popup_window`, so that asking never creates a window.
    auto w = app.get_window(kPopupLabel);
    if (!w) return false;
    auto visible = w->is_visible();
    auto focused = w->is_focused();
    return visible && *visible && focused && *focused;
}

bool ask_window_in_view(const AppHandle& app) {
    auto w = app.get_window(kAskLabel);
    if (!w) return false;
    auto visible = w->is_visible();
    return visible && *visible;
}

bool shown_to_person(const AppHandle& app, const Window& window) {
    if (!window.is_visible().value_or(false)) return false;
    // An empty start URL means the windows are not browser pages, and being visible is enough. A
    // failed query counts as no.
    return app.start_url().empty() || window.is_focused().value_or(false);
}

// ---- window events ------------------------------------------------------------

std::string position_text(double x, double y) {
    auto one = [](double v) {
        if (v == 0) v = 0;  // no "-0"
        char buf[400];
        // Fixed form avoids exponents and, with no precision given, writes the fewest digits that
        // read back to the same value: 12.5 and -0.0 give "12.5,0". The buffer has room for the
        // longest finite double.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        return ec == std::errc() ? std::string(buf, end) : std::string("0");
    };
    return one(x) + "," + one(y);
}

// The handler takes shared ownership of the state and the settings, so both outlive this call. It
// is attached only once the inner size could be read.
Result<void> install_popup_events(const AppHandle& app, const Window& popup, std::shared_ptr<SettingsFile> settings) {
    auto inner = popup.inner_size();
    if (!inner) return err(inner.error());
    auto state = window_state(app);
    // The window's present size is the program's: a resize event reporting it
    // (as the first layout may) must not count as the user's drag.
    expect_size(*state, inner->width, inner->height);
    (void)popup.on_window_event([state, settings = std::move(settings)](const Window& w, const WindowEvent& e) {
        on_popup_window_event(*state, w, e, *settings);
    });
    return {};
}

namespace {

void on_popup_resized(WindowState& state, const Window& popup, PhysicalSize size) {
    // The scale is asked for before the lock is taken, since no lock may be held across a call
    // into the shell.
    auto scale = popup.scale_factor();
    if (!scale) return;
    auto sizes = state.sizes.lock();
    auto& q = sizes->expected;
    // With A, B and C expected, an event for B removes A and B and leaves C waiting. Only a size
    // found nowhere in the queue is the user's.
    auto it = std::find(q.begin(), q.end(), size);
    if (it != q.end()) {
        // Older entries whose events never came are overtaken by this one.
        q.erase(q.begin(), it + 1);
        return;
    }
    // A size with a zero side is not kept, so the last real one survives.
    if (size.width != 0 && size.height != 0) sizes->user = LogicalSize{size.width / *scale, size.height / *scale};
}

void on_popup_moved(WindowState& state, const Window& popup, PhysicalPosition p, SettingsFile& settings) {
    {
        auto moves = state.moves.lock();
        // The program's own moves are paid off first and must neither set the user-moved flag nor
        // be saved. The inner block releases this lock before the next one is taken.
        if (*moves > 0) {
            --*moves;
            return;
        }
    }
    *state.user_moved.lock() = true;
    // Only a pinned place is worth saving, since `show_popup` puts an unpinned popup back at the
    // tray.
    if (!*state.pinned.lock()) return;
    const std::uint64_t t = state.now_ms();
    {
        // The time is noted before the save is tried, so a failed attempt also uses up its
        // interval and a broken settings file is not retried on every event of a drag.
        auto last = state.last_save.lock();
        if (*last && detail::within(t, **last, kPopupPosThrottleMs)) return;
        *last = t;
    }
    auto scale = popup.scale_factor();
    if (!scale) return;
    // Stored in logical pixels: 300 physical at a scale of 1.5 is written as 200.
    auto r = settings.update("popupPos", SettingValue(position_text(p.x / *scale, p.y / *scale)));
    if (!r)
        log::warn(kWindowsLog, "failed to persist popup position (R-25.2/§48)",
                  {{"error", r.error()}, {"key", "popupPos"}});
}

}  // namespace

void on_popup_window_event(WindowState& state, const Window& popup, const WindowEvent& event, SettingsFile& settings) {
    switch (event.kind()) {
        case WindowEventKind::Resized:
            on_popup_resized(state, popup, event.size());
            break;
        case WindowEventKind::Moved:
            on_popup_moved(state, popup, event.position(), settings);
            break;
        case WindowEventKind::CloseRequested:
            // Closing only hides the popup, so the window and its handler remain for the next
            // `show_popup`.
            event.prevent_close();
            (void)popup.hide();
            break;
        default:
            break;
    }
}

}  // namespace tallyhand::app
