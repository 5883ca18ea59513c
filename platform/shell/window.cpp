/*
 * Models desktop windows and monitors in memory: pixel geometry, a parser for monitor layouts,
 * window events, and the state behind the window handles. A typical handle call finds its window
 * by id under the model lock, changes it through the _locked helpers and collects the resulting
 * events in a list. The events are posted only after the lock is released, and deliver() then
 * calls the window's handlers. Closing takes the same path: a close request that no handler
 * prevents destroys the window, whose entry is erased once its Destroyed event has been delivered.
 */
#include "platform/shell/window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/shell/shell_core.hpp"

namespace tallyhand::platform {

// ---------------------------------------------------------------- geometry --

bool PhysicalRect::contains(double px, double py) const {
    // The right and bottom edges are outside, so of two screens side by side, 1920 wide, x = 1920
    // belongs to the second alone. The sum is made in double because adding a signed position to
    // an unsigned width could wrap.
    return px >= x && py >= y && px < static_cast<double>(x) + width && py < static_cast<double>(y) + height;
}

// Saturates instead of overflowing: the limits are tested before the cast, since casting an
// out-of-range double to an integer is undefined. NaN becomes 0, 2.5 becomes 3 and -2.5 becomes
// -3.
std::int32_t round_to_i32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// As for the signed version, but sizes cannot be negative, so anything that rounds to zero or
// below gives 0.
std::uint32_t round_to_u32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= 0) return 0;
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// A logical pixel covers scale physical ones: at scale 1.5, x = 101 gives 151.5, rounded to 152.
PhysicalPosition to_physical(LogicalPosition p, double scale) {
    return {round_to_i32(p.x * scale), round_to_i32(p.y * scale)};
}
PhysicalSize to_physical(LogicalSize s, double scale) {
    return {round_to_u32(s.width * scale), round_to_u32(s.height * scale)};
}
// The way back is not rounded, so 152 at scale 1.5 gives 101.33 and not the 101 it may have come
// from. The scale must not be zero.
LogicalPosition to_logical(PhysicalPosition p, double scale) { return {p.x / scale, p.y / scale}; }
LogicalSize to_logical(PhysicalSize s, double scale) { return {s.width / scale, s.height / scale}; }

std::vector<Monitor> default_monitor_layout() {
    Monitor m;
    m.name = "Monitor 1";
    m.size = {1920, 1080};
    m.position = {0, 0};
    m.work_area = {0, 0, 1920, 1080};
    m.scale_factor = 1.0;
    return {m};
}

namespace {

// A cursor over one monitor's text.
struct Reader {
    // The text not yet read. Each successful read shortens it from the front, and what is left at
    // the end shows whether the whole item was understood.
    std::string_view s;
    bool eat(char c) {
        if (!s.empty() && s.front() == c) {
            s.remove_prefix(1);
            return true;
        }
        return false;
    }
    // Reads a number at the front and consumes nothing on failure. std::from_chars skips no
    // spaces, takes no leading plus sign and reports a value too large for T as an error.
    template <class T>
    bool number(T& out) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc()) return false;
        s.remove_prefix(static_cast<std::size_t>(p - s.data()));
        return true;
    }
    // The sign is required, because it is what separates the coordinates from the size and from
    // each other: in 1920x1080-1920+0 the position is -1920, 0.
    bool signed_coord(std::int32_t& out) {
        bool neg = false;
        if (eat('-'))
            neg = true;
        else if (!eat('+'))
            return false;
        std::int32_t v = 0;
        // from_chars accepts a minus sign of its own, so without the test for a negative value
        // "+-5" would pass as -5.
        if (!number(v) || v < 0) return false;
        out = neg ? -v : v;
        return true;
    }
};

}  // namespace

Result<std::vector<Monitor>> parse_monitor_layout(std::string_view text) {
    std::vector<Monitor> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(start, end - start);
        start = end + 1;
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Blank items are skipped, so a doubled or trailing semicolon does no harm.
        if (item.empty()) {
            if (end == text.size()) break;
            continue;
        }
        auto bad = [&](std::string_view why) {
            return err("The monitor \"" + std::string(item) + "\" is not valid: " + std::string(why) + ".");
        };
        Reader r{item};
        Monitor m;
        // Counted from the monitors accepted so far, so skipped blanks leave no gap in the names.
        m.name = "Monitor " + std::to_string(out.size() + 1);
        if (!r.number(m.size.width) || !r.eat('x') || !r.number(m.size.height)) return bad("expected WIDTHxHEIGHT");
        if (m.size.width == 0 || m.size.height == 0) return bad("the size must not be zero");
        if (!r.signed_coord(m.position.x) || !r.signed_coord(m.position.y)) return bad("expected +X+Y after the size");
        // The whole screen is the work area unless the item gives its own after the slash.
        m.work_area = m.rect();
        if (r.eat('@')) {
            // Written as a negated range test so that NaN, which from_chars can read, is refused
            // too.
            if (!r.number(m.scale_factor) || !(m.scale_factor >= 0.5 && m.scale_factor <= 8.0))
                return bad("the scale must be a number from 0.5 to 8");
        }
        if (r.eat('/')) {
            PhysicalRect w;
            // These coordinates are plain numbers between commas: a minus sign is allowed, a plus
            // sign is not.
            if (!r.number(w.x) || !r.eat(',') || !r.number(w.y) || !r.eat(',') || !r.number(w.width) || !r.eat(',') ||
                !r.number(w.height))
                return bad("expected the work area as WX,WY,WW,WH");
            m.work_area = w;
        }
        // Catches leftovers such as the "abc" in "@1.5abc", where the number itself was read
        // without error.
        if (!r.s.empty()) return bad("unexpected text at the end");
        out.push_back(std::move(m));
        if (end == text.size()) break;
    }
    // Text with nothing but blanks and semicolons is an error, so a successful result holds at
    // least one monitor.
    if (out.empty()) return err("The monitor layout names no monitor.");
    return out;
}

// ------------------------------------------------------------------ events --

WindowEvent WindowEvent::moved(PhysicalPosition p) {
    WindowEvent e;
    e.kind_ = WindowEventKind::Moved;
    e.position_ = p;
    return e;
}
WindowEvent WindowEvent::resized(PhysicalSize s) {
    WindowEvent e;
    e.kind_ = WindowEventKind::Resized;
    e.size_ = s;
    return e;
}
WindowEvent WindowEvent::focused(bool on) {
    WindowEvent e;
    e.kind_ = WindowEventKind::Focused;
    e.focused_ = on;
    return e;
}
// The inner size travels with the new scale, so a handler gets both without asking the window.
WindowEvent WindowEvent::scale_factor_changed(double scale, PhysicalSize inner) {
    WindowEvent e;
    e.kind_ = WindowEventKind::ScaleFactorChanged;
    e.scale_ = scale;
    e.size_ = inner;
    return e;
}
WindowEvent WindowEvent::close_requested() {
    WindowEvent e;
    e.kind_ = WindowEventKind::CloseRequested;
    // The flag sits behind a shared pointer, so copies of the event share it: a handler that gets
    // a const event can still set it, and deliver() reads the answer afterwards.
    e.prevented_ = std::make_shared<bool>(false);
    return e;
}
WindowEvent WindowEvent::destroyed() {
    WindowEvent e;
    e.kind_ = WindowEventKind::Destroyed;
    return e;
}
// Has no effect on an event that carries no flag.
void WindowEvent::prevent_close() const {
    if (prevented_) *prevented_ = true;
}
bool WindowEvent::close_prevented() const { return prevented_ && *prevented_; }

// ------------------------------------------------------------ model (core) --

namespace detail {

namespace {
// The bar is 32 logical pixels high, which makes 48 physical ones at scale 1.5, and it is 0 for a
// window without decorations.
std::uint32_t title_bar(const WindowConfig& c, double scale) { return c.decorations ? round_to_u32(32 * scale) : 0; }

// The shared area of two rectangles. The edges are computed in 64 bits because a 32-bit position
// plus a size can pass the 32-bit range; rectangles that merely touch share 0.
std::uint64_t overlap(const PhysicalRect& a, const PhysicalRect& b) {
    std::int64_t x1 = std::max<std::int64_t>(a.x, b.x);
    std::int64_t y1 = std::max<std::int64_t>(a.y, b.y);
    std::int64_t x2 = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
    std::int64_t y2 = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
    if (x2 <= x1 || y2 <= y1) return 0;
    return static_cast<std::uint64_t>((x2 - x1) * (y2 - y1));
}

// The squared distance between the nearest edges, 0 if the rectangles touch or overlap. It serves
// only for comparison, so no root is taken: gaps of 3 and 4 pixels give 25.
std::int64_t distance2(const PhysicalRect& a, const PhysicalRect& b) {
    auto gap = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) -> std::int64_t {
        if (a1 <= b0) return b0 - a1;
        if (b1 <= a0) return a0 - b1;
        return 0;
    };
    std::int64_t dx = gap(a.x, std::int64_t(a.x) + a.width, b.x, std::int64_t(b.x) + b.width);
    std::int64_t dy = gap(a.y, std::int64_t(a.y) + a.height, b.y, std::int64_t(b.y) + b.height);
    return dx * dx + dy * dy;
}

// The limits are logical and scaled before use. The maximum is applied last and so wins over a
// larger minimum: with a minimum of 800 and a maximum of 600 at scale 1, the width becomes 600.
PhysicalSize clamp_inner(const WindowConfig& c, double scale, PhysicalSize s) {
    if (c.min_width) s.width = std::max(s.width, round_to_u32(*c.min_width * scale));
    if (c.min_height) s.height = std::max(s.height, round_to_u32(*c.min_height * scale));
    if (c.max_width) s.width = std::min(s.width, round_to_u32(*c.max_width * scale));
    if (c.max_height) s.height = std::min(s.height, round_to_u32(*c.max_height * scale));
    return s;
}
}  // namespace

// The first failure that matches the operation wins, and one without a label matches whatever
// label is asked for. A match does not use the failure up, so the next call meets it again.
Result<void> ShellCore::injected(ShellOp op, std::string_view label) const {
    for (const auto& f : model.failures)
        if (f.op == op && (f.label.empty() || f.label == label)) return err(f.error);
    return {};
}

PhysicalSize ShellCore::outer_of(const WindowState& w) const {
    // A minimized window reports no size, though w.inner still keeps the size to come back to.
    if (w.minimized) return {0, 0};
    PhysicalSize s = w.inner;
    // Only the title bar is added; the model has no side or bottom borders. The sum is made in 64
    // bits and capped, so a huge height cannot wrap round to a small one.
    std::uint64_t h = std::uint64_t(s.height) + title_bar(w.config, w.scale);
    s.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, std::numeric_limits<std::uint32_t>::max()));
    return s;
}

// Picks the monitor that shows the largest part of the window. A window 300 wide at x = 1800 has
// 120 columns on a first 1920-wide screen and 180 on the screen to its right, so the second is
// chosen. On a tie the earlier monitor stays.
std::optional<Monitor> ShellCore::monitor_of_locked(const WindowState& w) const {
    if (model.monitors.empty()) return std::nullopt;
    PhysicalSize o = outer_of(w);
    // A minimized window has size 0 and would overlap nothing, so it is treated as at least one
    // pixel at its position.
    PhysicalRect r{w.position.x, w.position.y, std::max<std::uint32_t>(o.width, 1),
                   std::max<std::uint32_t>(o.height, 1)};
    const Monitor* best = nullptr;
    std::uint64_t best_area = 0;
    for (const auto& m : model.monitors) {
        std::uint64_t a = overlap(r, m.rect());
        if (a > best_area) {
            best_area = a;
            best = &m;
        }
    }
    // The window lies outside every screen, so the nearest one is taken.
    if (!best) {
        std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
        for (const auto& m : model.monitors) {
            std::int64_t d = distance2(r, m.rect());
            if (d < best_d) {
                best_d = d;
                best = &m;
            }
        }
    }
    return *best;
}

// Unlike the search for a window's monitor, this has no nearest match: a point between or beyond
// the screens gives none.
std::optional<Monitor> ShellCore::monitor_at_locked(double x, double y) const {
    for (const auto& m : model.monitors)
        if (m.rect().contains(x, y)) return m;
    return std::nullopt;
}

PhysicalRect ShellCore::default_tray_rect_locked() const {
    // Where a notification-area icon sits: near the bottom-right corner of
    // the primary screen.
    if (model.monitors.empty()) return {1800, 1050, 24, 24};
    const Monitor& m = model.monitors.front();
    std::int32_t side = round_to_i32(24 * m.scale_factor);
    // On a 1920x1080 screen at scale 1 the side is 24, so x = 1920 - 120 = 1800 and y = 1080 - 24
    // - 6 = 1050, the same rectangle as the fixed one used without monitors.
    return {m.position.x + static_cast<std::int32_t>(m.size.width) - 5 * side,
            m.position.y + static_cast<std::int32_t>(m.size.height) - side - side / 4, static_cast<std::uint32_t>(side),
            static_cast<std::uint32_t>(side)};
}

// Moves the window and, if that brings it to a monitor with another scale, adopts that scale. An
// unchanged position yields no events.
void ShellCore::place_locked(WindowState& w, PhysicalPosition p, std::vector<PendingEvent>& events) {
    if (w.position == p) return;
    // Must be set before the monitor is looked up, because the lookup reads the window's position.
    w.position = p;
    events.push_back({w.id, WindowEvent::moved(p)});
    if (auto m = monitor_of_locked(w); m && m->scale_factor != w.scale) {
        w.scale = m->scale_factor;
        // The inner size keeps its physical pixels across the change of scale; the event reports
        // it as it stands.
        events.push_back({w.id, WindowEvent::scale_factor_changed(w.scale, w.inner)});
    }
}

void ShellCore::resize_locked(WindowState& w, PhysicalSize inner, std::vector<PendingEvent>& events) {
    // Clamped before the comparison, so asking a window already at its maximum to grow yields no
    // event.
    inner = clamp_inner(w.config, w.scale, inner);
    if (w.inner == inner) return;
    w.inner = inner;
    // While minimized the new size is stored silently; unminimize() reports it later.
    if (!w.minimized) events.push_back({w.id, WindowEvent::resized(inner)});
}

void ShellCore::unfocus_all_locked(std::vector<PendingEvent>& events) {
    for (auto& [id, w] : model.windows) {
        if (w.focused) {
            w.focused = false;
            events.push_back({id, WindowEvent::focused(false)});
        }
    }
}

// The id must exist, since at() throws otherwise. A window that is hidden, minimized or not
// focusable is left alone without an error.
void ShellCore::focus_locked(std::uint64_t id, std::vector<PendingEvent>& events) {
    auto& w = model.windows.at(id);
    if (!w.config.focusable || !w.visible || w.minimized) return;
    model.foreground = id;
    if (w.focused) return;
    // The old window loses the focus before the new one gains it, so the events come in that order
    // and two windows are not focused at once.
    unfocus_all_locked(events);
    w.focused = true;
    events.push_back({id, WindowEvent::focused(true)});
}

// Takes the window out of use but leaves its entry in the model. The loss of focus is queued ahead
// of Destroyed.
void ShellCore::destroy_locked(std::uint64_t id, std::vector<PendingEvent>& events) {
    auto it = model.windows.find(id);
    if (it == model.windows.end()) return;
    if (it->second.focused) events.push_back({id, WindowEvent::focused(false)});
    if (model.foreground == id) model.foreground = 0;
    events.push_back({id, WindowEvent::destroyed()});
    // The label is freed at once, so a new window can take it before the old entry is erased.
    // Comparing the id keeps this from removing a label that belongs to another window.
    auto lb = model.by_label.find(it->second.config.label);
    if (lb != model.by_label.end() && lb->second == id) model.by_label.erase(lb);
    // The handlers stay until the Destroyed event has been delivered.
    it->second.visible = false;
    it->second.focused = false;
    // From here on, handle calls answer that the window no longer exists, although the entry is
    // still in the map.
    it->second.destroyed = true;
}

// Works out scale, size and position in that order, since each depends on the one before, then
// registers the window. The checks come first, so a refused window uses up no id and leaves the
// model as it was.
Result<Window> ShellCore::build_window_locked(const WindowConfig& config, std::vector<PendingEvent>& events) {
    if (auto r = injected(ShellOp::BuildWindow, config.label); !r) return err(r.error());
    if (config.label.empty()) return err("A window needs a label.");
    if (model.by_label.count(config.label)) return err("A window labelled " + config.label + " already exists.");
    WindowState w;
    w.id = model.next_id++;
    w.config = config;
    std::optional<Monitor> mon;
    if (config.x && config.y) {
        // A configured position is logical on the primary screen's scale.
        double s = model.monitors.empty() ? 1.0 : model.monitors.front().scale_factor;
        mon = monitor_at_locked(*config.x * s, *config.y * s);
    }
    // No position was configured, or it lies on no screen: the primary monitor decides.
    if (!mon && !model.monitors.empty()) mon = model.monitors.front();
    w.scale = mon ? mon->scale_factor : 1.0;
    // The configured size is logical: 800x600 at scale 1.5 becomes 1200x900 before the limits
    // apply.
    w.inner = clamp_inner(config, w.scale, to_physical(LogicalSize{config.width, config.height}, w.scale));
    PhysicalRect wa = mon ? mon->work_area : PhysicalRect{0, 0, 1920, 1080};
    if (config.x && config.y) {
        w.position = to_physical(LogicalPosition{*config.x, *config.y}, w.scale);
    } else if (config.center) {
        // Centres the outer size, title bar included: 800x600 with a 32-pixel bar in a 1920x1080
        // work area lands at 560, 224. The signed 64-bit arithmetic lets a window larger than the
        // area get a negative offset instead of wrapping.
        PhysicalSize o = outer_of(w);
        w.position = {static_cast<std::int32_t>(wa.x + (static_cast<std::int64_t>(wa.width) - o.width) / 2),
                      static_cast<std::int32_t>(wa.y + (static_cast<std::int64_t>(wa.height) - o.height) / 2)};
    } else {
        w.position = {wa.x, wa.y};
    }
    w.on_top = config.always_on_top;
    if (config.maximized && config.maximizable) {
        // Saved before the maximized values replace them; toggle_maximize() goes back to these.
        w.restore_position = w.position;
        w.restore_inner = w.inner;
        w.maximized = true;
        w.position = {wa.x, wa.y};
        // The inner height leaves room for the title bar, so 1080 with a 32-pixel bar gives 1048.
        // The test avoids unsigned wrapping when the area is lower than the bar.
        w.inner = {wa.width, wa.height > title_bar(config, w.scale) ? wa.height - title_bar(config, w.scale) : 0};
    }
    // Copied out because w is moved into the map below.
    std::uint64_t id = w.id;
    model.by_label[config.label] = id;
    model.windows.emplace(id, std::move(w));
    // When windows are pages, the new window stays not visible here, whatever the configuration
    // says.
    if (config.visible && !windows_are_pages) {
        auto& ws = model.windows.at(id);
        ws.visible = true;
        ws.shown_once = true;
        // Possible only after the insertion, because focus_locked() finds the window by id in the
        // map.
        if (config.focus) focus_locked(id, events);
    }
    return make_window(id, config.label);
}

void ShellCore::dispatch(std::vector<PendingEvent> events) {
    if (events.empty()) return;
    // Queued events hold only a weak pointer, so they do not keep the core alive; those that run
    // after it is gone do nothing.
    std::weak_ptr<ShellCore> weak = weak_from_this();
    for (auto& ev : events) {
        (void)post([weak, ev = std::move(ev)] {
            if (auto core = weak.lock()) core->deliver(ev);
        });
    }
}

// Runs one event through the window's handlers and then does what the event calls for. Handlers
// are called without the lock, so they can use the window's own methods, which take it.
void ShellCore::deliver(const PendingEvent& ev) {
    std::vector<WindowEventHandler> handlers;
    std::string label;
    {
        std::lock_guard lk(model_mu);
        auto it = model.windows.find(ev.window);
        // The entry has already been erased, so a late event is dropped.
        if (it == model.windows.end()) return;
        // Handlers run from a copy, so one added during this delivery first hears the next event.
        handlers = it->second.handlers;
        label = it->second.config.label;
    }
    Window win = make_window(ev.window, label);
    for (const auto& h : handlers) {
        if (h) h(win, ev.event);
    }
    std::vector<PendingEvent> more;
    {
        std::lock_guard lk(model_mu);
        // The verdict is read only after the last handler has run, so any one of them can prevent
        // the close.
        if (ev.event.kind() == WindowEventKind::CloseRequested && !ev.event.close_prevented()) {
            // Looked up again because the lock was released in between, and a handler may have
            // destroyed the window itself.
            auto it = model.windows.find(ev.window);
            if (it != model.windows.end() && !it->second.destroyed) destroy_locked(ev.window, more);
        }
        // Only now may the entry go: the handlers stored in it have just received their last
        // event.
        if (ev.event.kind() == WindowEventKind::Destroyed) model.windows.erase(ev.window);
    }
    // The events of a destruction are posted in their turn, outside the lock.
    dispatch(std::move(more));
}

}  // namespace detail

// ------------------------------------------------------------- the handle --

namespace {

using detail::PendingEvent;
using detail::ShellCore;
using detail::title_bar;
using detail::WindowState;

std::string gone_text(const std::string& label) { return "The window " + label + " no longer exists."; }

// Runs `f(WindowState&, events)` under the model lock after the existence and
// injected-failure checks, then hands the events to the main thread.
template <class F>
auto with_window(const std::shared_ptr<ShellCore>& core, std::uint64_t id, const std::string& label,
                 std::optional<ShellOp> op, F f)
    -> decltype(f(std::declval<WindowState&>(), std::declval<std::vector<PendingEvent>&>())) {
    using R = decltype(f(std::declval<WindowState&>(), std::declval<std::vector<PendingEvent>&>()));
    if (!core || core->is_shut()) return R(err("The shell has shut down."));
    std::vector<PendingEvent> events;
    // Filled by the first check that fails; f runs only while it is still empty, so a refused call
    // changes nothing.
    std::optional<R> out;
    {
        std::lock_guard lk(core->model_mu);
        auto it = core->model.windows.find(id);
        if (it == core->model.windows.end() || it->second.destroyed) {
            out.emplace(err(gone_text(label)));
        } else if (op) {
            if (auto r = core->injected(*op, label); !r) out.emplace(err(r.error()));
        }
        if (!out) out.emplace(f(it->second, events));
    }
    // Outside the lock, because deliver() takes the same lock. After an error the list is empty
    // and nothing is posted.
    core->dispatch(std::move(events));
    return std::move(*out);
}

}  // namespace

Result<PhysicalPosition> Window::outer_position() const {
    return with_window(core_, id_, label_, ShellOp::OuterPosition,
                       [](WindowState& w, auto&) -> Result<PhysicalPosition> { return w.position; });
}

Result<PhysicalPosition> Window::inner_position() const {
    return with_window(
        core_, id_, label_, ShellOp::InnerPosition, [](WindowState& w, auto&) -> Result<PhysicalPosition> {
            // The content starts below the title bar: a window at y = 100 with scale 1.5 has its
            // inner top at 148. The sum is capped at the 32-bit maximum; x is the same as outside.
            std::int64_t y = std::int64_t(w.position.y) + title_bar(w.config, w.scale);
            return PhysicalPosition{w.position.x, static_cast<std::int32_t>(std::min<std::int64_t>(y, INT32_MAX))};
        });
}

Result<PhysicalSize> Window::outer_size() const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::OuterSize,
                       [core](WindowState& w, auto&) -> Result<PhysicalSize> { return core->outer_of(w); });
}

Result<PhysicalSize> Window::inner_size() const {
    return with_window(core_, id_, label_, ShellOp::InnerSize, [](WindowState& w, auto&) -> Result<PhysicalSize> {
        return w.minimized ? PhysicalSize{0, 0} : w.inner;
    });
}

Result<double> Window::scale_factor() const {
    return with_window(core_, id_, label_, ShellOp::ScaleFactor,
                       [](WindowState& w, auto&) -> Result<double> { return w.scale; });
}

Result<std::string> Window::title() const {
    // Passing no operation means that injected failures cannot reach this call.
    return with_window(core_, id_, label_, std::nullopt,
                       [](WindowState& w, auto&) -> Result<std::string> { return w.config.title; });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
    auto core = core_;
    return with_window(
        core_, id_, label_, ShellOp::CurrentMonitor,
        [core](WindowState& w, auto&) -> Result<std::optional<Monitor>> { return core->monitor_of_locked(w); });
}

Result<std::optional<Monitor>> Window::primary_monitor() const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::PrimaryMonitor,
                       [core](WindowState&, auto&) -> Result<std::optional<Monitor>> {
                           // Having no monitors is a success with an empty value, not an error.
                           if (core->model.monitors.empty()) return std::optional<Monitor>{};
                           return std::optional<Monitor>(core->model.monitors.front());
                       });
}

Result<void> Window::set_position(PhysicalPosition p) const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::SetPosition, [core, p](WindowState& w, auto& ev) -> Result<void> {
        core->place_locked(w, p, ev);
        return {};
    });
}

Result<void> Window::set_position(LogicalPosition p) const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::SetPosition, [core, p](WindowState& w, auto& ev) -> Result<void> {
        // Converted with the scale the window has before the move, even if the move then takes it
        // to a monitor with another scale.
        core->place_locked(w, to_physical(p, w.scale), ev);
        return {};
    });
}

Result<void> Window::set_size(LogicalSize s) const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::SetSize, [core, s](WindowState& w, auto& ev) -> Result<void> {
        // The limits in the window's configuration still apply after the conversion.
        core->resize_locked(w, to_physical(s, w.scale), ev);
        return {};
    });
}

Result<void> Window::set_size(PhysicalSize s) const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::SetSize, [core, s](WindowState& w, auto& ev) -> Result<void> {
        core->resize_locked(w, s, ev);
        return {};
    });
}

Result<void> Window::show() const {
    auto core = core_;
    auto r = with_window(core_, id_, label_, ShellOp::Show, [core](WindowState& w, auto& ev) -> Result<void> {
        // A page decides for itself whether it is in view.
        if (core->windows_are_pages) return {};
        // Read before shown_once is set, otherwise no showing would count as the first.
        bool first = !w.shown_once;
        w.visible = true;
        w.shown_once = true;
        // A window configured to take the focus takes it when first shown.
        if (first && w.config.focus) core->focus_locked(w.id, ev);
        return {};
    });
    // In page mode the call above made only its checks, and the real work follows outside the
    // lock. r is tested first because a null core ends up as an error there, and core is
    // dereferenced next.
    if (!r || !core->windows_are_pages) return r;
    core->program_shows(label_);
    return core->surface(label_);
}

Result<void> Window::hide() const {
    auto core = core_;
    auto r = with_window(core_, id_, label_, ShellOp::Hide, [core](WindowState& w, auto& ev) -> Result<void> {
        // No program can hide a browser's tab: the window stays what its
        // pages report.
        if (core->windows_are_pages) return {};
        // shown_once stays set, so showing the window again does not take the focus a second time.
        w.visible = false;
        if (w.focused) {
            w.focused = false;
            ev.push_back({w.id, WindowEvent::focused(false)});
        }
        // 0 stands for no foreground window.
        if (core->model.foreground == w.id) core->model.foreground = 0;
        return {};
    });
    // What the person closed of a window the program no longer shows does
    // not hold back its next showing.
    if (r && core->windows_are_pages) core->program_hides(label_);
    return r;
}

Result<void> Window::set_focus() const {
    auto core = core_;
    auto r = with_window(core_, id_, label_, ShellOp::SetFocus, [core](WindowState& w, auto& ev) -> Result<void> {
        if (core->windows_are_pages) return {};
        // A hidden or minimized window does not get the focus, yet the call still succeeds.
        core->focus_locked(w.id, ev);
        return {};
    });
    if (!r || !core->windows_are_pages) return r;
    core->program_shows(label_);
    return core->surface(label_);
}

Result<void> Window::minimize() const {
    auto core = core_;
    return with_window(core_, id_, label_, ShellOp::Minimize, [core](WindowState& w, auto& ev) -> Result<void> {
        // A repeated call, or one on a window that may not be minimized, succeeds without events.
        if (w.minimized || !w.config.minimizable) return {};
        w.minimized = true;
        // Handlers see a size of zero, while w.inner keeps the real one for unminimize().
        ev.push_back({w.id, WindowEvent::resized({0, 0})});
        if (w.focused) {
            w.focused = false;
            ev.push_back({w.id, WindowEvent::focused(false)});
        }
        if (core->model.foreground == w.id) core->model.foreground = 0;
        return {};
    });
}

// Reports the kept inner size again. The focus lost on minimizing is not given back.
Result<void> Window::unminimize() const {
    return with_window(core_, id_, label_, ShellOp::Unminimize, [](WindowState& w, auto& ev) -> Result<void> {
        if (!w.minimized) return {};
        w.minimized = false;
        ev.push_back({w.id, WindowEvent::resized(w.inner)});
        return {};
    });
}

// Does nothing, successfully, unless the window is both maximizable and resizable.
Result<void> Window::toggle_maximize() const {
    auto core = core_;
    return with_window(core_, id_, label_, std::nullopt, [core](WindowState& w, auto& ev) -> Result<void> {
        if (!w.config.maximizable || !w.config.resizable) return {};
        if (w.maximized) {
            w.maximized = false;
            // The move comes first because it can change the scale, and the resize after it clamps
            // with that scale.
            core->place_locked(w, w.restore_position, ev);
            core->resize_locked(w, w.restore_inner, ev);
            return {};
        }
        auto m = core->monitor_of_locked(w);
        if (!m) return {};
        // Must be saved before the window is moved, or the way back would lead to the maximized
        // place.
        w.restore_position = w.position;
        w.restore_inner = w.inner;
        w.maximized = true;
        std::uint32_t bar = title_bar(w.config, w.scale);
        core->place_locked(w, {m->work_area.x, m->work_area.y}, ev);
        // With a work area of 1920x1040 and a 32-pixel bar the inner size is 1920x1008; an area
        // lower than the bar gives height 0.
        PhysicalSize target{m->work_area.width, m->work_area.height > bar ? m->work_area.height - bar : 0};
        if (!(w.inner == target)) {
            w.inner = target;  // maximizing ignores the size limits, as the desktop does
            ev.push_back({w.id, WindowEvent::resized(target)});
        }
        return {};
    });
}

Result<void> Window::set_always_on_top(bool on) const {
    return with_window(core_, id_, label_, ShellOp::SetAlwaysOnTop, [on](WindowState& w, auto&) -> Result<void> {
        w.on_top = on;
        return {};
    });
}

Result<bool> Window::is_visible() const {
    // Minimizing does not clear this flag, so a minimized window can still count as visible.
    return with_window(core_, id_, label_, ShellOp::IsVisible,
                       [](WindowState& w, auto&) -> Result<bool> { return w.visible; });
}
Result<bool> Window::is_focused() const {
    return with_window(core_, id_, label_, ShellOp::IsFocused,
                       [](WindowState& w, auto&) -> Result<bool> { return w.focused; });
}
Result<bool> Window::is_minimized() const {
    return with_window(core_, id_, label_, ShellOp::IsMinimized,
                       [](WindowState& w, auto&) -> Result<bool> { return w.minimized; });
}
Result<bool> Window::is_maximized() const {
    return with_window(core_, id_, label_, std::nullopt,
                       [](WindowState& w, auto&) -> Result<bool> { return w.maximized; });
}
Result<bool> Window::is_always_on_top() const {
    return with_window(core_, id_, label_, std::nullopt,
                       [](WindowState& w, auto&) -> Result<bool> { return w.on_top; });
}

// Handlers add up and are called in the order they were added. Capturing by reference is enough,
// since the lambda runs before with_window() returns; if the window is gone, the handler is not
// stored.
Result<void> Window::on_window_event(WindowEventHandler handler) const {
    return with_window(core_, id_, label_, std::nullopt, [&handler](WindowState& w, auto&) -> Result<void> {
        w.handlers.push_back(std::move(handler));
        return {};
    });
}

// Only asks: the window is still there when this returns, and deliver() destroys it later unless a
// handler prevents it.
Result<void> Window::close() const {
    return with_window(core_, id_, label_, std::nullopt, [](WindowState& w, auto& ev) -> Result<void> {
        ev.push_back({w.id, WindowEvent::close_requested()});
        return {};
    });
}

// Queues no close request, so handlers cannot prevent it; they still receive Destroyed.
Result<void> Window::destroy() const {
    auto core = core_;
    return with_window(core_, id_, label_, std::nullopt, [core](WindowState& w, auto& ev) -> Result<void> {
        core->destroy_locked(w.id, ev);
        return {};
    });
}

Result<void> Window::emit(std::string_view event, const json::Value& payload) const {
    // Only a null core is caught here, and whether the window still exists is not checked. The
    // event is addressed by label, not by id.
    if (!core_) return err("The shell has shut down.");
    return AppHandle(core_).emit_to(label_, event, payload);
}

}  // namespace tallyhand::platform
