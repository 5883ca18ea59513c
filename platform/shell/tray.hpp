#pragma once
// The notification-area icon: picture, tooltip, a menu of items by id, and the
// icon's mouse events. On this machine the tray is a model: its state is
// logged, and its clicks and menu items are driven by tests and by the shell's
// start page.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "platform/shell/window.hpp"

namespace tallyhand::platform {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// The icon's rectangle as a tray event gives it: a position and a size, each
// in physical or in logical pixels.
struct TrayRect {
    double x = 0;
    double y = 0;
    bool position_logical = false;
    double width = 0;
    double height = 0;
    bool size_logical = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
    std::string id;          // the tray icon's id
    PhysicalPoint position;  // the pointer
    TrayRect rect;           // the icon
};

class AppHandle;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

inline constexpr std::uint32_t kTrayIconSide = 32;  // pixels of each side; RGBA, 4 bytes each

struct TrayConfig {
    std::string id;
    std::vector<std::uint8_t> rgba;  // kTrayIconSide x kTrayIconSide RGBA pixels
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayEventHandler on_tray_event;
};

namespace detail {
class ShellCore;
}

class Tray {
public:
    const std::string& id() const { return id_; }
    Result<void> set_icon(std::vector<std::uint8_t> rgba) const;
    Result<void> set_tooltip(std::string text) const;
    Result<std::string> tooltip() const;
    Result<std::vector<std::uint8_t>> icon() const;
    Result<std::vector<MenuItem>> menu() const;

private:
    friend class detail::ShellCore;
    Tray(std::shared_ptr<detail::ShellCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}
    std::shared_ptr<detail::ShellCore> core_;
    std::string id_;
};

}  // namespace tallyhand::platform
