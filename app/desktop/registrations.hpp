#pragma once
// The two entries Tallyhand keeps in the current user's registry, rewritten at
// every start: the toast identity (display name and icon for our toasts) and
// the `tallyhand://` link scheme, so that links start Tallyhand or reach the
// running copy. Both log their outcome and never fail start-up.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand {
class Environment;
}
namespace tallyhand::platform {
class Autostart;
class Registry;
class SystemInfo;
}  // namespace tallyhand::platform

namespace tallyhand::app {

inline constexpr std::string_view kDefaultToastIdentityBase = "Software\\Classes\\AppUserModelId";
inline constexpr std::string_view kSessionLinkScheme = "tallyhand";

// `TALLYHAND_DATA_DIR` is set, valid UTF-8 and not empty: a test or side
// install that must not take over the user's real toast identity.
bool data_dir_isolated(const Environment& env);

// `TALLYHAND_AUMID_BASE` when set, valid UTF-8 and not empty, else
// "Software\Classes\AppUserModelId". Also where the identity is removed again.
std::string toast_identity_base(const Environment& env);
// The base, a backslash and the application user model id (`kToastAppId`).
std::string toast_identity_key(const Environment& env);
// "Software\Classes\tallyhand".
std::string session_link_scheme_key();

// The application icon for toasts, written into the toast-icons folder when
// needed; none when it is not available.
using ToastIconSource = std::function<std::optional<std::filesystem::path>()>;

// Writes "DisplayName" and (when the icon is available) "IconUri" under the
// toast identity key. Skipped under data-folder isolation unless
// `TALLYHAND_AUMID_BASE` names a base of its own.
void register_toast_identity(platform::Registry& registry, const Environment& env,
                             const ToastIconSource& app_toast_icon);

// Writes the scheme key with "URL Protocol", its "DefaultIcon" and its
// "shell\open\command", which starts the running program with the link.
void register_session_link_scheme(platform::Registry& registry, const platform::SystemInfo& system,
                                  const Environment& env);

// A path as registry text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Turns start at login on or off to match `enable`; under data-folder
// isolation only logs that it skipped. Failures are logged, never returned.
// `isolated`: `data_dir_isolated` of the environment read at the entry.
void sync_autostart(platform::Autostart& autostart, bool enable, bool isolated);

}  // namespace tallyhand::app
