#pragma once
// The log targets the app library's files write under, named once for all of
// them: a file's own copy would clash with its neighbour's when the build
// compiles several files as one source. It lives in the lowest room, so that
// every room reaches it without including upward; the engine's and the hook
// events' targets are the core's (core/log_target.hpp).

namespace tallyhand::app {
inline constexpr const char* kTarget = "tallyhand_lib";
inline constexpr const char* kClosedSessionsLog = "tallyhand_lib::closed_sessions";
inline constexpr const char* kForegroundLog = "tallyhand_lib::foreground";
inline constexpr const char* kIpcLog = "tallyhand_lib::ipc";
inline constexpr const char* kJumpTarget = "tallyhand_lib::jump";
inline constexpr const char* kJumpPlatformLog = "tallyhand_lib::jump::platform";
inline constexpr const char* kMcpLog = "tallyhand_lib::mcp_server";
inline constexpr const char* kNotifyTarget = "tallyhand_lib::notify";
inline constexpr const char* kRemoteTarget = "tallyhand_lib::remote";
inline constexpr const char* kSessionNamesLog = "tallyhand_lib::session_names";
inline constexpr const char* kSettingsLog = "tallyhand_lib::settings";
// One line per maintenance tick, at debug: when the tick last ran.
inline constexpr const char* kTickLog = "tallyhand_lib::tick";
inline constexpr const char* kTrayLog = "tallyhand_lib::tray";
inline constexpr const char* kUntrustedLog = "tallyhand_lib::data";
inline constexpr const char* kUpdateLog = "tallyhand_lib::update";
inline constexpr const char* kWindowsLog = "tallyhand_lib::windows";
inline constexpr const char* kWordsLog = "tallyhand_lib::terminal";
}  // namespace tallyhand::app

namespace tallyhand::app::phone {
inline constexpr const char* kTarget = "tallyhand_lib::phone";
}  // namespace tallyhand::app::phone
