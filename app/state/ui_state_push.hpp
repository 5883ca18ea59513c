#pragma once
// `push_ui_state`: the one refresh of everything the user sees. Every change
// to a shared table is followed by a push, which rebuilds the whole UI state
// from the tables (nothing is patched), replaces the cached copy, emits it to
// every window as "keelson://state", hands it to the phone view and brings the
// tray icon and tooltip up to date.
//
// Pushes run on many threads. Two builds racing each other could publish an
// older state after a newer one and see the same unseen transition twice, so
// the whole build-and-publish step is serialised by one build lock, taken
// before any table lock (callers hold none). Table locks are held only while
// copying; files are read outside them (and only when they changed, see
// `SettingsFacts`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "app/history/shelves.hpp"
#include "app/state/session_rows.hpp"
#include "app/state/settings_view.hpp"
#include "app/state/ui_state.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kTrayStateFile = own_name("tray-state.jsonl");

// What a push needs besides the shared tables.
struct UiStateEnv {
    std::shared_ptr<disk::DiskInterface> disk;
    std::optional<std::string> path_value;  // PATH
    bool fake_notifier = false;             // TALLYHAND_FAKE_NOTIFIER is exactly "1"
    // Claude Code's settings.json; none when its folder is unknown.
    std::function<std::optional<std::filesystem::path>()> claude_settings_path;
    std::function<bool(const std::filesystem::path&)> is_file;
    std::optional<std::string> home;  // HOME, for the paths the pages show
    // The build folder the program runs from, when it does.
    std::optional<std::filesystem::path> build_folder;
    // The program Claude Code starts (the front), for the registration
    // command the settings show.
    std::optional<std::filesystem::path> program;
    // TALLYHAND_DATA_DIR names the data folder: start at login is left alone.
    bool own_data_dir = false;
    // Whether the desktop said it offers no global shortcut.
    std::function<bool()> quick_hotkey_missing;
    std::function<std::uint64_t()> now_ms;  // system time, Unix ms
    std::function<std::optional<UpdateStatus>()> update_view;
    // Why Claude Code's entry for agent questions could not be made to follow
    // the setting as it stands now (`McpRegistrationStatus::error_while`).
    std::function<std::optional<std::string>(bool enabled)> mcp_registration_error;
    // That the server moved off the port sessions started before this start use.
    std::function<std::optional<std::string>()> mcp_port_notice;
    // Writes pinned.json; an empty function leaves the shelves in memory only
    // (tests that watch the saves instead).
    std::function<Result<void>(const std::filesystem::path& data_dir, const PinnedCopy& copy)> save_pinned;
};

// This machine's sources, from the program's environment.
UiStateEnv ui_state_env(const Environment& env, const platform::AppHandle& app);

// Where the time of one push goes (for the benchmark).
struct PushStats {
    std::chrono::nanoseconds build{0};
    std::chrono::nanoseconds longest_lock{0};
    std::string longest_lock_name;
    std::size_t text_bytes = 0;
};

// The tray picture for the counts: 0 attention, 1 working, 2 waiting, 3 idle,
// 4 grey when none of those four is above 0.
std::size_t tray_image_index(const StateCounts& counts);
std::string_view tray_image_name(std::size_t index);
// The five 32 x 32 RGBA pictures, made once.
const std::vector<std::uint8_t>& tray_image(std::size_t index);
// One line of tray-state.jsonl, without its line feed.
std::string tray_state_line(const StateCounts& counts, std::size_t index, std::uint64_t now_ms);

// The builder, registered with the shell beside `AppState`. It keeps what
// outlives a build: the build lock, each row's previous status, the memory of
// the outside files, and the marks while no focus watcher keeps them.
class UiStateBuilder {
public:
    explicit UiStateBuilder(UiStateEnv env);

    // Steps up to the assembled state. The caller holds the build lock.
    UiState build(SharedCtx& ctx, PushStats* stats = nullptr);
    // The whole push: build, cache, emit, phone view, tray.
    void push(SharedCtx& ctx, PushStats* stats = nullptr);

    SettingsFacts& facts() { return facts_; }

private:
    // Where the settings and Claude Code's are read for one build.
    SettingsFacts::Sources settings_sources(const SharedCtx& ctx) const;
    void fill_settings_view(const SharedCtx& ctx, UiState& state, const Settings& settings,
                            const ClaudeSettingsFacts& claude, const SettingsFacts::Sources& sources);
    // Brings the Pinned and Later shelves in step with the ordered rows.
    void keep_shelves_in_step(SharedCtx& ctx, UiState& state, std::uint64_t now, PushStats* stats);

    UiStateEnv env_;
    // Serialises the builds, and `last_status_` with them.
    struct BuildTurn {};
    Mutex<BuildTurn> build_lock_{"ui_state build_lock", LockId::ui_state_build};
    std::map<std::string, core::Status> last_status_;
    SettingsFacts facts_;
};

// Rebuilds and publishes the UI state of the running program; does nothing
// before set-up has registered the shared context and the builder.
void push_ui_state(const platform::AppHandle& app);

}  // namespace tallyhand::app
