#pragma once
// Whether a process is Claude Code: the one rule of the hook (which names the
// process for its session), the tick's liveness and revival, the kill and the
// cache wake. Claude Code runs in three forms here:
//   - the npm package: `node … cli.js` (task name "node"), or its `claude.exe`
//     program started through node_modules/.bin/claude;
//   - the native installer's copy: ~/.local/share/claude/versions/<x.y.z>
//     started through a `claude` link, so the task name is "claude" while the
//     executable's file name is the version;
//   - any `claude` program found on PATH.
// A rule that looks only at the executable's file name declares the native
// copy dead while it runs, so both names count, and so does the versions path.
//
// Header-only and free of the rest of the core: the static hook helper
// includes it too.
#include <cstddef>
#include <string_view>

namespace tallyhand::core {

// "claude", "node" or "bun", in any (ASCII) case, with or without ".exe".
inline bool is_claude_name(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto equals = [&](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != b[i]) return false;
        return true;
    };
    if (name.size() >= 4 && equals(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
    return equals(name, "claude") || equals(name, "node") || equals(name, "bun");
}

// A version number as the native installer names its copies: digits in at
// least two dot-separated groups ("2.1.346").
inline bool is_version_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    std::size_t dots = 0;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            if (prev == '.') return false;
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
        prev = c;
    }
    return dots >= 1;
}

// The executable path with the kernel's " (deleted)" mark (an updated copy
// replaced under a running process) taken off.
inline std::string_view without_deleted_mark(std::string_view path) {
    constexpr std::string_view mark = " (deleted)";
    if (path.size() > mark.size() && path.substr(path.size() - mark.size()) == mark) path.remove_suffix(mark.size());
    return path;
}

inline std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ".../claude/versions/<x.y.z>": the native installer's copy of one version.
inline bool is_claude_versions_path(std::string_view exe_path) {
    exe_path = without_deleted_mark(exe_path);
    const std::string_view file = file_name_of(exe_path);
    if (!is_version_name(file) || exe_path.size() == file.size()) return false;
    std::string_view folder = exe_path.substr(0, exe_path.size() - file.size() - 1);
    if (file_name_of(folder) != "versions" || folder.size() == 8) return false;
    folder = folder.substr(0, folder.size() - 9);
    return file_name_of(folder) == "claude";
}

// The rule. `comm` is the kernel's task name (the name the program was
// started under, which a link keeps); `exe_path` the executable's full path,
// empty when it cannot be read (another user's process).
inline bool is_claude_process(std::string_view comm, std::string_view exe_path) {
    if (is_claude_name(comm)) return true;
    if (exe_path.empty()) return false;
    return is_claude_name(file_name_of(without_deleted_mark(exe_path))) || is_claude_versions_path(exe_path);
}

}  // namespace tallyhand::core
