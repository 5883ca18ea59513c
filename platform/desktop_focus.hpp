#pragma once
// Which window the desktop has active: a window of ours that opens over the
// one the person types in takes their keyboard, so the program asks before it
// opens one by itself.
#include <cstdint>
#include <memory>

#include "core/common/environment.hpp"

namespace tallyhand::platform {

enum class ActiveWindow : std::uint8_t {
    unknown,  // the desktop cannot be asked, or does not say
    none,     // no window is active
    some,     // a window is active (whose, the caller tells from its own windows)
};

class DesktopFocus {
public:
    virtual ~DesktopFocus() = default;
    // Asks the desktop now; answers within a moment whatever the desktop does.
    virtual ActiveWindow active_window() = 0;
};

// This machine's: the X server `DISPLAY` names (its window manager's
// `_NET_ACTIVE_WINDOW`); none without a display.
std::shared_ptr<DesktopFocus> desktop_focus(const Environment& env);

}  // namespace tallyhand::platform
