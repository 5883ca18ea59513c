#pragma once
// The log target of the system facilities' own warnings, named once for every
// file that writes under it.

namespace tallyhand::platform {
inline constexpr const char* kPlatformLog = "tallyhand_lib::platform";
}  // namespace tallyhand::platform
