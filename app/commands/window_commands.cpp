/*
 * Turns the content sizes the web pages report into window sizes and positions. Each command reads
 * the window, monitor and settings state it needs, passes plain values to the clamping and
 * placement functions, then applies the result. Content sizes and limits are in logical units
 * while positions and work areas are in physical pixels, so the scale factor is applied wherever
 * the two meet. Nothing is kept here between calls.
 */
#include "app/commands/window_commands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/data/world.hpp"
#include "app/desktop/windows.hpp"

namespace tallyhand::app {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalRect;
using platform::PhysicalSize;

namespace {

// Points are truncated toward zero, saturating at the 32-bit limits.
std::int32_t point_i32(double v) {
    // NaN would pass through the clamp unchanged, and converting it to an integer is undefined
    // behaviour.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

// `v` held within [lo, max(lo, hi)].
std::int64_t hold(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, std::max(lo, hi)); }

Result<commands::Reply> done(Result<void> r) {
    if (!r) return err(r.error());
    return commands::Reply{};
}

}  // namespace

double popup_target_height(double content_height) {
    return std::clamp(content_height, kPopupMinHeight, kPopupMaxHeight);
}

double ask_height_cap(const std::optional<Monitor>& monitor) {
    double m = kAskMaxHeight;
    // The work area is physical, so it is divided by the scale first: 1080 pixels at scale 2 give
    // 540 - 24 = 516, while at scale 1 the 1056 is cut to 640.
    if (monitor) m = monitor->work_area.height / monitor->scale_factor - 24;
    return std::clamp(m, kAskMinHeight, kAskMaxHeight);
}

// `cap` must be at least kAskMinHeight, or std::clamp is undefined; `ask_height_cap` keeps to
// that.
double ask_target_height(double content_height, double cap) { return std::clamp(content_height, kAskMinHeight, cap); }

QuickPlacement quick_menu_placement(const QuickPlaceInput& in) {
    std::optional<platform::PhysicalPoint> saved;
    // A stored position counts only while some monitor holds that point; after its monitor is
    // unplugged the menu opens at the anchor instead.
    if (in.at == QuickMenuAt::Last && in.stored_pos && in.monitor_at &&
        in.monitor_at(in.stored_pos->x, in.stored_pos->y))
        saved = platform::PhysicalPoint{in.stored_pos->x, in.stored_pos->y};
    const platform::PhysicalPoint at = saved ? *saved : in.anchor;

    std::optional<Monitor> monitor = in.monitor_at ? in.monitor_at(at.x, at.y) : std::nullopt;
    if (!monitor) monitor = in.primary;
    const PhysicalRect work = monitor ? monitor->work_area : PhysicalRect{0, 0, 1920, 1080};
    const double s = monitor ? monitor->scale_factor : 1.0;
    const std::int64_t L = work.x, T = work.y, W = work.width, H = work.height;

    // The stored width replaces the page's, but the stored height is only a ceiling: content 200
    // with a stored height of 300 gives 200, content 400 gives 300.
    double lw = in.stored_size ? in.stored_size->width : in.width;
    lw = std::max(lw, kQuickMinWidth);
    double lh = std::min(in.height, in.stored_size ? in.stored_size->height : kQuickMaxHeight);
    lh = std::max(lh, kQuickMinHeight);
    // Limiting the size to the work area keeps the upper bounds passed to `hold` below from
    // falling under the lower ones.
    const std::int64_t w = std::min<std::int64_t>(platform::round_to_u32(lw * s), W);
    const std::int64_t h = std::min<std::int64_t>(platform::round_to_u32(lh * s), H);

    std::int64_t x = 0, y = 0;
    if (saved) {
        x = hold(point_i32(saved->x), L, L + W - w);
        y = hold(point_i32(saved->y), T, T + H - h);
    } else {
        // The sums are done in 64 bits because an anchor near the 32-bit limit plus the width
        // would overflow.
        const std::int64_t ax = point_i32(in.anchor.x), ay = point_i32(in.anchor.y);
        // On a work area from 0 to 1920 with a width of 400, an anchor at 1700 would end at 2100,
        // so the menu flips to 1300. A flip that overshoots the left or top edge is pulled back by
        // `hold`.
        x = ax + w > L + W ? ax - w : ax;
        y = ay + h > T + H ? ay - h : ay;
        x = hold(x, L, L + W - w);
        y = hold(y, T, T + H - h);
    }
    return QuickPlacement{PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)},
                          PhysicalSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
}

Result<commands::Reply> resize_popup_command(const commands::Caller& c, const ContentHeightArgs& a) {
    // At full height the content height the page sent is not used.
    if (popup_full_height(c.app)) {
        auto popup = popup_window(c.app);
        if (!popup) return err(popup.error());
        return done(layout_popup(c.app, *popup));
    }
    // A size the user dragged the border to is theirs to keep.
    if (popup_user_size(c.app)) return commands::Reply{};
    auto popup = popup_window(c.app);
    if (!popup) return err(popup.error());
    auto scale = popup->scale_factor();
    if (!scale) return err(scale.error());
    auto inner = popup->inner_size();
    if (!inner) return err(inner.error());
    const double h = popup_target_height(a.content_height);
    // Renders that change nothing cost no resize, move or window event.
    if (std::abs(inner->height / *scale - h) < 1) return commands::Reply{};
    if (auto r = set_popup_size(c.app, *popup, kPopupWidth, h); !r) return err(r.error());
    auto visible = popup->is_visible();
    // If visibility can't be read, the popup counts as not free-standing and is only clamped to
    // the screen.
    const bool free_standing = visible && *visible && !popup_pinned(c.app) && !popup_user_moved(c.app);
    if (free_standing) {
        // A failed placement is ignored, since the resize itself has already succeeded.
        if (auto tray = tray_rect(c.app)) (void)place_popup_near_tray(c.app, *popup, *tray);
    } else if (auto r = clamp_popup_to_screen(c.app, *popup); !r) {
        return err(r.error());
    }
    // Snapping comes last because it has to work from the final size and position.
    return done(snap_popup_to_dock(c.app, *popup));
}

Result<commands::Reply> resize_ask_command(const commands::Caller& c, const ContentHeightArgs& a) {
    auto ask = ask_window(c.app);
    if (!ask) return err(ask.error());
    auto scale = ask->scale_factor();
    if (!scale) return err(scale.error());
    std::optional<Monitor> monitor;
    // Failed monitor lookups are not returned as errors: the primary monitor is tried next, and
    // without one the cap is 640.
    if (auto current = ask->current_monitor(); current && *current) monitor = *current;
    if (!monitor) {
        if (auto primary = ask->primary_monitor(); primary && *primary) monitor = *primary;
    }
    const double h = ask_target_height(a.content_height, ask_height_cap(monitor));
    auto inner = ask->inner_size();
    if (!inner) return err(inner.error());
    if (std::abs(inner->height / *scale - h) >= 1) {
        if (auto r = ask->set_size(platform::LogicalSize{kAskWidth, h}); !r) return err(r.error());
    }
    // This runs even when the height did not change.
    return done(clamp_ask_to_screen(*ask));
}

Result<commands::Reply> quick_menu_place_command(const commands::Caller& c, const QuickPlaceArgs& a) {
    auto quick = c.app.get_window(kQuickLabel);
    if (!quick) return err(std::string("quick menu window missing"));
    QuickPlaceInput in;
    if (auto anchor = quick_anchor(c.app)) {
        in.anchor = *anchor;
    } else if (auto pointer = c.app.cursor_position()) {
        in.anchor = *pointer;
    }
    const Settings settings = world(c.app)->settings->load();
    in.at = settings.quick_menu_at;
    in.stored_pos = settings.quick_menu_pos;
    in.stored_size = settings.quick_menu_size;
    in.width = a.width;
    in.height = a.height;
    // The lambda holds `c` by reference, which is enough because the input is used only within
    // this call. A failed lookup counts as no monitor.
    in.monitor_at = [&c](double x, double y) -> std::optional<Monitor> {
        auto m = c.app.monitor_from_point(x, y);
        return m ? *m : std::nullopt;
    };
    if (auto primary = c.app.primary_monitor()) in.primary = *primary;
    const QuickPlacement place = quick_menu_placement(in);
    mark_quick_placement(c.app);
    // Position and size are set while a hidden menu is still hidden, so it does not appear at its
    // old place and then jump.
    if (auto r = quick->set_position(place.position); !r) return err(r.error());
    if (auto r = quick->set_size(place.size); !r) return err(r.error());
    if (auto r = quick->show(); !r) return err(r.error());
    return done(quick->set_focus());
}

}  // namespace tallyhand::app
