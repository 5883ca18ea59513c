#pragma once
// What a settings change does beyond our own files: the side effects of
// `set_setting` (windows, phone link, start at login, the closed list, the
// token table) and the three settings that reach into Claude Code's own
// configuration (the MCP registration with its agent skill, the status-line
// capture, the permission takeover).
//
// Every routine here logs its failures and returns nothing: by the time it
// runs the setting is saved, and the command reports that.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/notify.hpp"
#include "app/desktop/registrations.hpp"
#include "app/data/mcp_config.hpp"
#include "app/data/mcp_registration.hpp"
#include "app/data/settings.hpp"
#include "core/common/result.hpp"
#include "platform/port_holder.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform {
class Autostart;
class Launcher;
class Registry;
}  // namespace tallyhand::platform

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app {

struct World;

// Runs jobs one after another, in the order given, on one
// "tallyhand-claude-cli" thread that ends when nothing is queued; so an "add"
// queued before a "remove" has finished before the "remove" starts. Held by a
// `shared_ptr` (the thread keeps its own); the shell holds the program's one.
class ClaudeCliQueue : public std::enable_shared_from_this<ClaudeCliQueue> {
public:
    void run(std::function<void()> job);
    // Waits until every queued job has run (tests, orderly exits).
    void wait_idle();

private:
    void drain();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
};

// The queue registered with the shell, registered on first use; a fresh one
// once the shell has shut down.
std::shared_ptr<ClaudeCliQueue> claude_cli_queue(const platform::AppHandle& app);

// How long one run of `claude mcp add/remove` may take before its process
// group is killed.
inline constexpr std::chrono::milliseconds kClaudeCliLimit{30'000};

// The toast identity's key when the entry names none. Appended in place: g++ 12
// at -O2 warns falsely about a chain of `+` on temporaries here.
inline std::string default_toast_identity_key() {
    std::string key(kDefaultToastIdentityBase);
    key += '\\';
    key += kToastAppId;
    return key;
}

// Where the Claude Code configuration routines find things. Built once per
// call from the process (`running_claude_config_env`); tests register their
// own with the shell (`app.manage(std::make_shared<ClaudeConfigEnv>(…))`).
struct ClaudeConfigEnv {
    // Runs `claude`: a bare name, looked up in the absolute folders of PATH.
    std::shared_ptr<platform::Launcher> launcher;
    // Where every file these routines read is read (the world's disk).
    std::shared_ptr<disk::DiskInterface> disk;
    std::chrono::milliseconds cli_limit = kClaudeCliLimit;
    // Claude Code's folder (`settings.json`, `skills/`); none when unknown.
    std::optional<std::filesystem::path> claude_dir;
    // Our data folder (`mcp.json`, `hooks/`).
    std::filesystem::path data_dir;
    // The data folder when it is not the default one: the status-line
    // command names it, since Claude Code runs that command with the
    // session's environment, which need not be ours.
    std::optional<std::filesystem::path> own_data_dir;
    // The program users and Claude Code start (the front beside the running
    // desktop program) and the resource folder.
    std::optional<std::filesystem::path> program;
    std::optional<std::filesystem::path> resource_dir;
    // TALLYHAND_SKILL_SRC as read at the program's start.
    std::optional<std::string> skill_src;
    // The folder holding the hook scripts to install, when one is found.
    std::function<std::optional<std::filesystem::path>()> hook_scripts_source;
    // Start at login; none leaves `launchAtLogin` stored only.
    std::shared_ptr<platform::Autostart> autostart;
    // The toast identity's home, which `uninstall_hooks` cleans up.
    std::shared_ptr<platform::Registry> registry;
    // TALLYHAND_DATA_DIR isolation (a non-empty value): start at login is left alone.
    bool data_dir_isolated = false;
    // The toast identity's key (TALLYHAND_AUMID_BASE as read at the entry).
    std::string toast_identity_key = default_toast_identity_key();
    // Where `claude` runs wait their turn; `claude_config_env` hands in the
    // shell's, so the runs of every call keep their order.
    std::shared_ptr<ClaudeCliQueue> cli_queue = std::make_shared<ClaudeCliQueue>();
    // Claude Code's user configuration, which holds its entry for our server:
    // `.claude.json` in CLAUDE_CONFIG_DIR, else in the home folder.
    std::optional<std::filesystem::path> claude_user_config;
    // Where a registration's outcome goes (the shell's, for the settings
    // panel), and how the pages hear of a change of it.
    std::shared_ptr<McpRegistrationStatus> mcp_registration = std::make_shared<McpRegistrationStatus>();
    std::function<void()> push_ui_state;

    std::optional<std::filesystem::path> claude_settings() const;
};

// The environment of this process (or the one a test registered).
std::shared_ptr<const ClaudeConfigEnv> claude_config_env(const platform::AppHandle& app);
ClaudeConfigEnv running_claude_config_env(const World& world);

// ---- the three Claude Code settings -------------------------------------------

// The skill's source folder: TALLYHAND_SKILL_SRC, the resource folder's
// "skills/tallyhand", its "_up_/skills/tallyhand", the program folder's
// "skills/tallyhand"; the first that holds a regular SKILL.md. Folders above
// the program are never searched: a planted SKILL.md would become agent
// instructions.
std::optional<std::filesystem::path> find_skill_source(const ClaudeConfigEnv& env);

// One `claude` run: its arguments and what it reads on standard input (none:
// the null device).
struct ClaudeRun {
    std::vector<std::string> args;
    std::optional<std::string> input;
};
// `claude mcp add-json --scope user tallyhand -` with our stdio entry on
// standard input: Claude Code starts `program --mcp-relay <data_dir>`; and
// `claude mcp remove --scope user tallyhand`.
ClaudeRun mcp_add_run(const std::filesystem::path& program, const std::filesystem::path& data_dir);
ClaudeRun mcp_remove_run();

void sync_mcp_registration(const ClaudeConfigEnv& env, const Settings& settings);

// Whether Claude Code's user configuration (the text of `.claude.json`) has
// our entry starting this program's relay on `data_dir`.
bool mcp_entry_follows(std::string_view claude_user_config, const std::filesystem::path& program,
                       const std::filesystem::path& data_dir);
// The port of our entry when it is the HTTP one an earlier version wrote.
std::optional<std::uint16_t> claude_http_entry_port(std::string_view claude_user_config);
// The bearer token that HTTP entry carries: every session started under it
// sends it to whatever listens on the entry's port, Tallyhand or not.
std::optional<std::string> claude_http_entry_token(std::string_view claude_user_config);
// The same from Claude Code's configuration as the running program finds it.
std::optional<std::string> claude_http_entry_token(const ClaudeConfigEnv& env);
std::optional<std::string> claude_http_entry_token(const platform::AppHandle& app);
// At every start, with agent questions on: when Claude Code's entry is not
// this program's relay on this data folder (an earlier version's HTTP entry,
// the person changed it, an earlier registration failed), it is registered
// again, as turning the setting on does.
void follow_mcp_registration(const ClaudeConfigEnv& env, const Settings& settings);
// The same for the running program on the data folder `data_dir`.
void follow_mcp_registration(const platform::AppHandle& app, const std::filesystem::path& data_dir);
// What the person is told when the server could not have `old_port` back at
// this start and serves on `new_port`: Claude Code sessions started before
// read the old address and send their questions there, to whoever `holder`
// is (named when it is another user).
std::string mcp_port_moved_notice(std::uint16_t old_port, std::uint16_t new_port,
                                  const std::optional<platform::PortHolder>& holder);
// With agent questions on and Claude Code's entry still the HTTP one at
// `old_port`, tells it in the settings (for the whole run) and in a toast;
// logs it, with the holder, in any case.
void tell_mcp_port_moved(const platform::AppHandle& app, const std::filesystem::path& data_dir, Notifier* notifier,
                         std::uint16_t old_port, std::uint16_t new_port,
                         const std::optional<platform::PortHolder>& holder);
// The registration status of the shell, registered on first use.
std::shared_ptr<McpRegistrationStatus> mcp_registration_status(const platform::AppHandle& app);
void sync_statusline_capture(const ClaudeConfigEnv& env, const Settings& settings);
void sync_permission_takeover(const ClaudeConfigEnv& env, const Settings& settings);

// ---- every side effect ----------------------------------------------------------

// Turns start at login on or off to match `enable` (asking first whether it
// is already so); left alone under data-folder isolation.
void sync_autostart_entry(const ClaudeConfigEnv& env, bool enable);

// Makes the running program follow the saved value of `key`.
void apply_setting_side_effects(const platform::AppHandle& app, const ClaudeConfigEnv& env, std::string_view key,
                                const Settings& settings);

}  // namespace tallyhand::app
