#pragma once
// Window geometry and the window handle of the desktop shell.
//
// Units follow the desktop: the shell reports positions and sizes in physical
// pixels (positions signed 32-bit, sizes unsigned 32-bit); logical pixels are
// physical pixels divided by the window's scale factor. Conversions to physical
// pixels round halves away from zero and clamp to the target type's range.
//
// On this machine there is no native window: each window is a model whose
// geometry the application drives exactly as it would drive a real one, and
// whose page is served to a browser. While pages are served, the window is
// visible and focused only as its connected pages report their tabs; showing
// or focusing it brings its page forward or opens one. Without pages the
// model stands for a native window and follows every operation. Events (moves,
// resizes, focus, close requests) are delivered on the shell's main thread
// after the operation that caused them has returned, as a real window system
// does.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// A point in physical pixels kept as doubles (the pointer position).
struct PhysicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A rectangle in physical pixels.
struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
    bool contains(double px, double py) const;
};

struct Monitor {
    std::string name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalRect work_area;  // the rectangle less taskbars; the whole rectangle when unknown
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
    PhysicalRect rect() const { return {position.x, position.y, size.width, size.height}; }
};

// Rounds halves away from zero and clamps into the target range.
std::int32_t round_to_i32(double v);
std::uint32_t round_to_u32(double v);

PhysicalPosition to_physical(LogicalPosition p, double scale);
PhysicalSize to_physical(LogicalSize s, double scale);
LogicalPosition to_logical(PhysicalPosition p, double scale);
LogicalSize to_logical(PhysicalSize s, double scale);

// The screens of this machine's model. The default is one 1920 x 1080 monitor
// at (0, 0), scale 1, whose work area is the whole screen. The environment
// variable below replaces it, for tests and for people with other screens:
// monitors separated by ";", the first one primary, each written
//   WIDTHxHEIGHT+X+Y[@SCALE][/WX,WY,WW,WH]
// for example "1920x1080+0+0/0,0,1920,1040;2560x1440+1920+0@1.25".
inline constexpr const char* kMonitorsEnv = "TALLYHAND_MONITORS";
std::vector<Monitor> default_monitor_layout();
Result<std::vector<Monitor>> parse_monitor_layout(std::string_view text);

// One window of the application configuration. Sizes are logical pixels; the
// defaults are what a configuration gets for a field it leaves out.
struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded assets, relative to their root
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool center = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
};

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed, Focused, ScaleFactorChanged };

class WindowEvent {
public:
    static WindowEvent moved(PhysicalPosition p);
    static WindowEvent resized(PhysicalSize s);
    static WindowEvent focused(bool on);
    static WindowEvent scale_factor_changed(double scale, PhysicalSize inner);
    static WindowEvent close_requested();
    static WindowEvent destroyed();

    WindowEventKind kind() const { return kind_; }
    PhysicalPosition position() const { return position_; }  // Moved
    PhysicalSize size() const { return size_; }              // Resized (inner size), ScaleFactorChanged
    bool is_focused() const { return focused_; }             // Focused
    double scale_factor() const { return scale_; }           // ScaleFactorChanged
    // CloseRequested: keeps the window open. Any handler may call it.
    void prevent_close() const;
    bool close_prevented() const;

private:
    WindowEventKind kind_ = WindowEventKind::Moved;
    PhysicalPosition position_;
    PhysicalSize size_;
    bool focused_ = false;
    double scale_ = 1.0;
    std::shared_ptr<bool> prevented_;
};

namespace detail {
class ShellCore;
}

class Window;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

// A handle to one window. Copies refer to the same window. Every operation
// answers an error text once the window has been destroyed (a window rebuilt
// under the same label is another window with another handle).
class Window {
public:
    const std::string& label() const { return label_; }
    // The window's native handle: an id unique for the life of the process.
    std::uint64_t native_handle() const { return id_; }

    Result<PhysicalPosition> outer_position() const;
    Result<PhysicalPosition> inner_position() const;
    Result<PhysicalSize> outer_size() const;
    Result<PhysicalSize> inner_size() const;
    Result<double> scale_factor() const;
    Result<std::string> title() const;
    // The monitor that holds the window (the nearest one when it lies between
    // monitors); none when the layout has no monitor.
    Result<std::optional<Monitor>> current_monitor() const;
    Result<std::optional<Monitor>> primary_monitor() const;

    Result<void> set_position(PhysicalPosition p) const;
    Result<void> set_position(LogicalPosition p) const;
    // Resizes the inner (client) area; kept within the configured limits.
    Result<void> set_size(LogicalSize s) const;
    Result<void> set_size(PhysicalSize s) const;
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> minimize() const;
    Result<void> unminimize() const;
    Result<void> toggle_maximize() const;
    Result<void> set_always_on_top(bool on) const;
    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_always_on_top() const;

    // Adds a handler; the shell calls every handler on its main thread, one
    // event at a time, in registration order.
    Result<void> on_window_event(WindowEventHandler handler) const;
    // Asks the window to close: handlers see CloseRequested and may prevent
    // it; otherwise the window is destroyed.
    Result<void> close() const;
    // Destroys the window at once, without a close request.
    Result<void> destroy() const;
    // Sends an event to this window's pages only.
    Result<void> emit(std::string_view event, const json::Value& payload) const;

private:
    friend class detail::ShellCore;
    Window(std::shared_ptr<detail::ShellCore> core, std::uint64_t id, std::string label)
        : core_(std::move(core)), id_(id), label_(std::move(label)) {}
    std::shared_ptr<detail::ShellCore> core_;
    std::uint64_t id_ = 0;
    std::string label_;
};

}  // namespace tallyhand::platform
