#pragma once
// The log targets of the shell's files (windows, tray, loop, page server),
// named once for all of them; the shell reaches nothing of the platform
// facilities, whose own target is in platform/log_target.hpp.

namespace tallyhand::platform {
inline constexpr const char* kShellTarget = "tallyhand_platform::shell";
inline constexpr const char* kShellTrayTarget = "tallyhand_platform::tray";
}  // namespace tallyhand::platform
