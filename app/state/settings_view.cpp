/*
 * Works out what the settings page shows from the program's own settings, Claude Code's settings
 * file, the search path and the program's location. `SettingsFacts` keeps what it read beside the
 * key it was read under, behind one mutex, and a call whose key still matches returns the stored
 * answer. `build_ui_settings` joins such facts into one `UiSettings`. The free functions keep no
 * state.
 */
#include "app/state/settings_view.hpp"

#include <array>

#include "app/data/mcp_config.hpp"
#include "app/data/claude_settings.hpp"
#include "core/hooks_config.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

std::string mcp_register_command(const fs::path& program, const fs::path& data_dir) {
    std::string out = "claude mcp add --scope user tallyhand -- ";
    out += core::sh_quote(program.string());
    out += " --mcp-relay ";
    out += core::sh_quote(data_dir.string());
    return out;
}

bool claude_on_path(std::string_view path_value, const std::function<bool(const fs::path&)>& is_file) {
    static constexpr std::array<const char*, 4> kNames{"claude.exe", "claude.cmd", "claude.bat", "claude"};
#ifdef _WIN32
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    std::size_t start = 0;
    // `<=` lets the last entry run too, as no separator follows it. With ':' as separator, "/a:/b"
    // gives 0 to 2, then 3 to 5; `start` becomes 6, past the size of 5, and the loop ends.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(kSeparator, start);
        if (end == std::string_view::npos) end = path_value.size();
        const fs::path folder(std::string(path_value.substr(start, end - start)));
        start = end + 1;
        if (folder.empty() || !folder.is_absolute()) continue;
        for (const char* name : kNames)
            if (is_file(folder / name)) return true;
    }
    return false;
}

ClaudeSettingsFacts claude_settings_facts(const json::Value& root) {
    ClaudeSettingsFacts f;
    if (!root.is_object()) return f;
    if (auto line = root.find("statusLine"); line != root.end() && line->is_object()) {
        auto cmd = line->find("command");
        f.statusline_ours =
            cmd != line->end() && cmd->is_string() && core::is_our_statusline(cmd->get_ref<const std::string&>());
    }
    f.hooks_ours = core::has_our_hook_entries(root);
    return f;
}

// A file without a stat gets the default key with `present` false, so its absence is remembered as
// well. File id and change time can tell apart a file replaced by one of equal size and
// modification time.
SettingsFacts::Key SettingsFacts::key_of(const Sources& s, const fs::path& file) {
    auto st = s.disk->stat(file);
    if (!st) return Key{};
    return Key{true, st->kind, st->size, st->mtime_ns, st->file_id, st->ctime_ns};
}

Settings SettingsFacts::settings(const Sources& s) {
    // The key is taken before the read. If the file changes in between, newer contents sit under
    // the older key and the next call reads again; the other order could keep old contents under
    // the new key.
    const Key key = key_of(s, s.data_dir / kSettingsFile);
    std::lock_guard lock(mutex_);
    if (settings_key_ != key) {
        settings_ = load_settings(*s.disk, s.data_dir);
        settings_key_ = key;
        ++reads_;
    }
    return settings_;
}

ClaudeSettingsFacts SettingsFacts::claude(const Sources& s) {
    const Key key = s.claude_settings ? key_of(s, *s.claude_settings) : Key{};
    std::lock_guard lock(mutex_);
    if (claude_path_ != s.claude_settings || claude_key_ != key) {
        // Cleared first, so a missing or unreadable file gives false for both facts, not the
        // previous answer.
        claude_ = {};
        if (s.claude_settings && key.present) {
            auto root = core::read_settings(*s.disk, *s.claude_settings);
            if (root) claude_ = claude_settings_facts(*root);
            ++reads_;
        }
        claude_path_ = s.claude_settings;
        claude_key_ = key;
    }
    return claude_;
}

std::optional<std::string> SettingsFacts::mcp_command(const Sources& s) {
    // Nothing read: the entry names only the program and the data folder.
    if (!s.program) return std::nullopt;
    return mcp_register_command(*s.program, s.data_dir);
}

bool SettingsFacts::claude_cli(const Sources& s) {
    std::lock_guard lock(mutex_);
    if (path_value_ != s.path_value) {
        // An unset `PATH` or an empty `is_file` gives false; the order keeps the empty function
        // from being called, which would throw.
        claude_cli_ = s.path_value && s.is_file && claude_on_path(*s.path_value, s.is_file);
        path_value_ = s.path_value;
    }
    return claude_cli_;
}

std::uint64_t SettingsFacts::content_reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::string shown_path(const fs::path& path, const std::optional<std::string>& home) {
    const std::string text = path.generic_string();
    if (home && !home->empty()) {
        std::string base = fs::path(*home).generic_string();
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        // The slash test keeps a home of "/home/u" from matching "/home/u2/x", where position 7
        // holds '2'. The home folder itself stays whole, because something must follow the slash.
        if (text.size() > base.size() + 1 && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/') {
            std::string shown = "~";
            shown += text.substr(base.size());
            return shown;
        }
    }
    return path.string();
}

std::optional<fs::path> build_folder_of(const fs::path& program, const std::function<bool(const fs::path&)>& is_file) {
    if (!is_file || program.empty()) return std::nullopt;
    const fs::path folder = program.parent_path();
    // The nearer folder wins when both hold the file. A bare program name has an empty parent,
    // which is skipped.
    for (const fs::path& candidate : {folder, folder.parent_path()})
        if (!candidate.empty() && is_file(candidate / "CMakeCache.txt")) return candidate;
    return std::nullopt;
}

UiSettings build_ui_settings(const Settings& s, const ClaudeSettingsFacts& claude, bool claude_cli,
                             std::optional<std::string> mcp_command, const fs::path& data_dir, std::string version) {
    // Members not set here, such as `build_folder`, keep their defaults.
    UiSettings v;
    // The switch shows whether Claude Code's status line is ours, whatever
    // the stored setting says.
    Settings shown = s;
    shown.statusline_capture = claude.statusline_ours;
    v.stored = shown_settings(shown);
    v.mcp_cli_available = claude_cli;
    v.mcp_command = std::move(mcp_command);
    // Bytes that are not UTF-8 become U+FFFD when the state is written.
    v.data_dir = data_dir.string();
    v.version = std::move(version);
    return v;
}

}  // namespace tallyhand::app
