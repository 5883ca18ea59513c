#pragma once
// The pages size their windows to their content: `resize_popup`,
// `resize_ask` and `quick_menu_place` (which also places and shows the quick
// menu). The geometry is worked out by the pure functions below, so it is
// tested as tables; the commands only read the windows and apply it.
#include <functional>
#include <optional>

#include "app/shared/command_table.hpp"
#include "app/data/settings.hpp"
#include "platform/shell/window.hpp"

namespace tallyhand::app {

inline constexpr double kPopupWidth = 360;
inline constexpr double kPopupMinHeight = 160;
inline constexpr double kPopupMaxHeight = 560;
inline constexpr double kAskWidth = 420;
inline constexpr double kAskMinHeight = 140;
inline constexpr double kAskMaxHeight = 640;
inline constexpr double kQuickMinWidth = 280;
inline constexpr double kQuickMinHeight = 120;
inline constexpr double kQuickMaxHeight = 480;

// The popup's logical height for a content height.
double popup_target_height(double content_height);
// The ask window's largest logical height on a monitor (none: 640).
double ask_height_cap(const std::optional<platform::Monitor>& monitor);
double ask_target_height(double content_height, double cap);

// Everything the quick menu's placement depends on.
struct QuickPlaceInput {
    platform::PhysicalPoint anchor;  // recorded anchor, else the pointer, else (0, 0)
    QuickMenuAt at = QuickMenuAt::Mouse;
    std::optional<Position> stored_pos;
    std::optional<Size> stored_size;
    double width = 0;   // the page's content width (logical)
    double height = 0;  // the page's content height (logical)
    // The monitor holding a point, and the primary one.
    std::function<std::optional<platform::Monitor>(double x, double y)> monitor_at;
    std::optional<platform::Monitor> primary;
};
struct QuickPlacement {
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
    bool operator==(const QuickPlacement&) const = default;
};
// Opens right of and below the anchor, flipping left or up at the work
// area's edges; a saved position is kept inside the work area.
QuickPlacement quick_menu_placement(const QuickPlaceInput& in);

struct ContentHeightArgs {
    double content_height = 0;
    void read(commands::ArgReader& r) { r.required("contentHeight", content_height); }
};
struct QuickPlaceArgs {
    double width = 0;
    double height = 0;
    void read(commands::ArgReader& r) { r.required("width", width).required("height", height); }
};

Result<commands::Reply> resize_popup_command(const commands::Caller& c, const ContentHeightArgs& a);
Result<commands::Reply> resize_ask_command(const commands::Caller& c, const ContentHeightArgs& a);
Result<commands::Reply> quick_menu_place_command(const commands::Caller& c, const QuickPlaceArgs& a);

}  // namespace tallyhand::app
