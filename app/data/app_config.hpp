#pragma once
// The application configuration: identity, the three windows that exist from
// the start, security settings, icons, package information, the embedded web
// pages, and the resolved window capabilities. A fixed record: nothing in it is
// read at run time and nothing changes it after start-up.
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"
#include "tallyhand/version.hpp"

namespace tallyhand::app {

inline constexpr std::string_view kProductName = "Tallyhand";
inline constexpr std::string_view kIdentifier = "com.mossfield.tallyhand";
inline constexpr std::string_view kDescription = "Tallyhand: command keelson for your Claude Code fleet.";
inline constexpr std::string_view kPackageName = "tallyhand";

// Windows created later, on demand.
inline constexpr std::string_view kRemoteLabel = "remote";
inline constexpr std::string_view kLicensesLabel = "licenses";
inline constexpr std::string_view kLicensesTitle = "Tallyhand: licenses and acknowledgements";

// The commands the remote window's page uses; it may call no others.
inline constexpr std::string_view kRemoteWindowCommands[] = {
    "remote_status", "remote_last_state", "remote_take_focus", "remote_send",
    "remote_act",    "remote_pair",       "remote_unpair",     "remote_set_reply_lock",
};

// The web pages, Brotli-compressed at build time (generated from the
// front-end build).
std::span<const platform::EmbeddedAsset> embedded_ui_assets();

// The window entries in their configured order: popup, ask, quick.
std::vector<platform::WindowConfig> configured_windows();

// The capability granted to the application's windows.
platform::Capability default_capability();

// Assembles the whole record. No inputs, no side effects; fails only if the
// capability names a permission the shell does not define, which is a defect
// of this build (the caller ends start-up).
Result<platform::AppContext> build_context(std::span<const platform::EmbeddedAsset> assets = embedded_ui_assets());

}  // namespace tallyhand::app
