#pragma once
// The commands answered on the main thread inside the call: a setting
// changed, the hooks installed or removed, the kept marks of closed sessions
// cleared, a folder opened, the ask window shown, the popup opened from the
// quick menu.
#include <optional>
#include <string>

#include "app/commands/claude_config.hpp"
#include "app/shared/command_table.hpp"
#include "app/data/settings.hpp"

namespace tallyhand::app {

struct SharedCtx;

// `set_setting`: `key` text, `value` true, false or a text.
struct SetSettingArgs {
    std::string key;
    SettingValue value;
    void read(commands::ArgReader& r);
};
// `clear_kept`: `sessionId` optional text (none: every closed entry).
struct ClearKeptArgs {
    std::optional<std::string> session_id;
    void read(commands::ArgReader& r) { r.optional("sessionId", session_id); }
};
// `open_folder`: `path` text.
struct OpenFolderArgs {
    std::string path;
    void read(commands::ArgReader& r) { r.required("path", path); }
};

// Saves the value, then (only when the save worked) runs its side effects and
// publishes the state; the side effects never fail the command.
Result<void> set_setting_body(const platform::AppHandle& app, const ClaudeConfigEnv& env, const std::string& key,
                              const SettingValue& value);
// Clears `restart`, `windowClosed` and `group` of the kept closed entries
// (of one session, or all); saves the list and pushes.
void clear_kept_body(SharedCtx& ctx, const std::optional<std::string>& session_id);
// The folder a page asked to open, checked: an absolute path to an existing
// folder, canonicalised. "Folder not found: <path>" otherwise.
Result<std::filesystem::path> folder_to_open(const std::string& path);
Result<void> install_hooks_body(const platform::AppHandle& app, const ClaudeConfigEnv& env);
Result<void> uninstall_hooks_body(const platform::AppHandle& app, const ClaudeConfigEnv& env);

Result<commands::Reply> set_setting_command(const commands::Caller& c, const SetSettingArgs& a);
Result<commands::Reply> clear_kept_command(const commands::Caller& c, const ClearKeptArgs& a);
Result<commands::Reply> open_folder_command(const commands::Caller& c, const OpenFolderArgs& a);
Result<commands::Reply> install_hooks_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> uninstall_hooks_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> show_ask_window_command(const commands::Caller& c, const commands::NoArgs&);
Result<commands::Reply> quick_menu_open_keelson_command(const commands::Caller& c, const commands::NoArgs&);

}  // namespace tallyhand::app
