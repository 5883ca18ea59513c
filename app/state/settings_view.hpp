#pragma once
// The settings as the pages see them (`UiSettings`), and the outside facts
// that every push works out again: the program's own settings, whether Claude
// Code's status line and hooks are ours, whether `claude` is on the search
// path, and the command line that registers the MCP server by hand.
//
// A push that changes nothing must not read file contents: `SettingsFacts`
// remembers each file by its (kind, size, modification time) and the search
// path probe by the `PATH` text, and reads again only when they change.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/data/settings.hpp"
#include "app/state/ui_state.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/environment.hpp"

namespace tallyhand::app {

// "claude mcp add --scope user tallyhand -- '<program>' --mcp-relay '<data>'"
// on one line: the entry the program itself registers.
std::string mcp_register_command(const std::filesystem::path& program, const std::filesystem::path& data_dir);

// Whether a file named claude.exe, claude.cmd, claude.bat or claude (tested in
// that order) is in one of the folders of `path_value`. Empty and relative
// entries are skipped: a relative entry would depend on whatever folder the
// program happens to run in. `is_file` answers for one candidate (links
// followed; a folder does not count).
bool claude_on_path(std::string_view path_value, const std::function<bool(const std::filesystem::path&)>& is_file);

// Claude Code's settings as far as the state shows them.
struct ClaudeSettingsFacts {
    bool statusline_ours = false;  // statusLine.command is our status line
    bool hooks_ours = false;       // a hook list holds one of our entries
};
ClaudeSettingsFacts claude_settings_facts(const json::Value& root);

// Remembers what was read from each outside source and reads again only when
// the source changed. Safe to share between threads.
class SettingsFacts {
public:
    struct Sources {
        disk::DiskInterface* disk = nullptr;
        std::filesystem::path data_dir;
        // Claude Code's settings.json; none when its folder is unknown.
        std::optional<std::filesystem::path> claude_settings;
        std::optional<std::string> path_value;  // PATH, when set
        std::function<bool(const std::filesystem::path&)> is_file;
        // The program Claude Code starts; none: no command to show.
        std::optional<std::filesystem::path> program;
    };

    // The program's settings (defaults when unreadable).
    Settings settings(const Sources& s);
    ClaudeSettingsFacts claude(const Sources& s);
    std::optional<std::string> mcp_command(const Sources& s);
    bool claude_cli(const Sources& s);

    // How many times file contents were read, for the benchmark and tests.
    std::uint64_t content_reads() const;

private:
    struct Key {
        bool present = false;
        disk::EntryKind kind = disk::EntryKind::other;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::uint64_t file_id = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const Key&) const = default;
    };
    static Key key_of(const Sources& s, const std::filesystem::path& file);

    mutable std::mutex mutex_;
    std::optional<Key> settings_key_;
    Settings settings_;
    std::optional<std::optional<std::filesystem::path>> claude_path_;
    std::optional<Key> claude_key_;
    ClaudeSettingsFacts claude_;
    std::optional<std::optional<std::string>> path_value_;
    bool claude_cli_ = false;
    std::uint64_t reads_ = 0;
};

// A path as the pages show it: under `home`, "~/" and the rest; otherwise whole.
std::string shown_path(const std::filesystem::path& path, const std::optional<std::string>& home);

// The build folder `program` runs from: its folder or the one above when it
// holds "CMakeCache.txt" (the build's own record, which an installed copy
// never has beside it). `is_file` answers for one candidate.
std::optional<std::filesystem::path> build_folder_of(const std::filesystem::path& program,
                                                     const std::function<bool(const std::filesystem::path&)>& is_file);

// The `settings` member of a pushed state.
UiSettings build_ui_settings(const Settings& s, const ClaudeSettingsFacts& claude, bool claude_cli,
                             std::optional<std::string> mcp_command, const std::filesystem::path& data_dir,
                             std::string version);

}  // namespace tallyhand::app
