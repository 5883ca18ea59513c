#pragma once
// Our edits to Claude Code's user settings file: reading it leniently, a
// backup before every change (the person's original kept, three more
// rotating), atomic replacement, and the hook and status-line entries we own.
// Entries are recognised by the product word, so a user's own entries are
// never touched and ours are never duplicated. The file is the person's:
// every change splices our entries into its bytes (`core/json_splice.hpp`)
// and leaves the rest as written, and each action writes it at most once.
// The file itself and its backups are in `settings_file.cpp`, the hook
// entries in `hook_entries.cpp`, the status-line entry in
// `statusline_entry.cpp`, the command lines in `hook_commands.cpp`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::core {

namespace fs = std::filesystem;

// Why reading or writing the settings file failed; `text()` is shown to the
// user unchanged.
struct SettingsError {
    enum class Kind { InvalidJson, UnexpectedShape, Io, Write, Serialize };
    Kind kind = Kind::Io;
    std::string message;  // parser / serializer / I/O message
    std::string path;     // Write only: the settings path as displayed text

    std::string text() const;
};

// What an install or removal of hook entries did.
struct HookChange {
    std::vector<std::string> events;  // events that received a new entry, in table order
    std::optional<fs::path> backup;   // backup made, if any
    std::uint64_t removed = 0;        // entries removed (0 for installs)
    bool changed = false;             // the settings file was rewritten
};

// How a status-line command relates to ours.
struct ChainedStatusline {
    enum class Kind { NotOurs, OursAlone, OursChained };
    Kind kind = Kind::NotOurs;
    std::string chained;  // OursChained only: the user's previous command, trimmed
};

inline constexpr const char* kProductWord = "tallyhand";
inline constexpr const char* kPowerShellScript = "tallyhand-hook.ps1";
inline constexpr const char* kShellScript = "tallyhand-hook.sh";
// The small program the POSIX script hands its work to when it sits beside
// it (the script does the same work itself when it is missing).
inline constexpr const char* kHookHelper = "tallyhand-hook-helper";

// The script this platform's hook command runs.
constexpr const char* platform_hook_script() {
#ifdef _WIN32
    return kPowerShellScript;
#else
    return kShellScript;
#endif
}
inline constexpr const char* kNotificationMatcher = "permission_prompt|idle_prompt|elicitation_dialog";

// --- the settings file ------------------------------------------------------

// Missing, empty or blank file (a byte-order mark allowed) -> {}.
Result<json::Value, SettingsError> read_settings(const disk::DiskInterface& disk, const fs::path& path);
// Nanoseconds since 1970, zero-padded to 30 digits, so names sort by time.
std::string backup_stamp();
// Copies the file beside itself and keeps the three newest backups. None when
// there is no file. Errors are the I/O error's text.
Result<std::optional<fs::path>> backup_settings(const fs::path& path, std::string_view stamp);
// Pretty JSON plus "\n" through a dot-prefixed temporary sibling and a rename.
// On failure the given backup is deleted so a failed attempt leaves none.
Result<void, SettingsError> write_settings(const fs::path& path, const json::Value& root,
                                           const std::optional<fs::path>& backup_to_discard);
// The same with the file's bytes as given: the one writer every change of
// ours goes through.
Result<void, SettingsError> write_settings_text(const fs::path& path, std::string_view bytes,
                                                const std::optional<fs::path>& backup_to_discard);
// "<name>.tallyhand-original" beside the settings file: the person's file as
// it was before our first change. It is the backup of that change, is never
// rotated away, and goes only once a removal of ours left the file exactly
// as it holds it.
fs::path original_settings_backup(const fs::path& settings_path);

// --- recognising our entries -------------------------------------------------

bool hook_entry_is_ours(const json::Value& entry);
// Whether any event list under the settings' `hooks` object holds one of our
// entries. Only the hook lists count: our status-line command names the
// program too, and must not make removed hooks look installed.
bool has_our_hook_entries(const json::Value& settings_root);
// Whether a hook command under `hooks` runs the script in `hooks_dir`, in the
// form this version writes or the one earlier versions wrote.
bool hook_entries_name(const json::Value& settings_root, const fs::path& hooks_dir);
bool is_our_statusline(std::string_view command);
ChainedStatusline chained_statusline(std::string_view command);

// --- command forms -------------------------------------------------------------

// POSIX sh single quoting: the text in '...' with every ' written as '\''.
std::string sh_quote(std::string_view text);
// The hook command Claude Code runs on this platform (PowerShell on Windows,
// sh elsewhere), naming the script inside `hooks_dir`.
std::string hook_command(const fs::path& hooks_dir);
// powershell.exe -NoProfile -ExecutionPolicy Bypass -File "<ps1>" with forward slashes.
std::string powershell_hook_command(std::string_view hooks_dir_display);
// { cd -P -- '<data>' 2>/dev/null && test -O . && test -O 'hooks' && test -O
// 'hooks/tallyhand-hook.sh' && set -- 'hooks/tallyhand-hook.sh' && { test ! -e
// 'hooks/tallyhand-hook-helper' || { test -O 'hooks/tallyhand-hook-helper' &&
// set -- "$@" 'hooks/tallyhand-hook-helper'; }; } && find . 'hooks' "$@" -prune
// '(' -perm -020 -o -perm -002 ')' -exec false {} + 2>/dev/null && exec sh
// 'hooks/tallyhand-hook.sh'; true; } (one line): the script runs only when the
// data folder, the hooks folder, the script and the helper program it runs
// (when there is one) are the person's own and nobody else may write them,
// access control entries included.
std::string posix_hook_command(std::string_view hooks_dir);
// A command of ours an earlier version wrote (sh '<hooks>/tallyhand-hook.sh',
// the form above without its `find`, or without the helper's checks) in the
// form above; none for any other command.
std::optional<std::string> upgraded_hook_command(std::string_view command);
// The status-line base command for this platform: the program path quoted,
// then " --statusline", then, for a copy on a data folder of its own,
// " --data-dir" and that folder quoted as one word.
std::string statusline_base_command(const fs::path& program, const std::optional<fs::path>& data_dir = std::nullopt);
// "C:/…/x.exe" --statusline [--data-dir "C:/…/data"]
std::string powershell_statusline_base_command(std::string_view program_display,
                                               std::optional<std::string_view> data_dir_display = std::nullopt);
// '/…/x' --statusline [--data-dir '/…/data']
std::string posix_statusline_base_command(std::string_view program,
                                          std::optional<std::string_view> data_dir = std::nullopt);

// --- changes -------------------------------------------------------------------
// Each reads the files it edits (the settings, the kept original, the scripts
// it copies) through `disk`; backups and writes go to this machine's files.

// Copies the scripts (and the POSIX script's helper program, which is removed
// from `hooks_dir` when the source has none, so the script never runs a
// helper older than itself) from `source_dir` into `hooks_dir` and adds our entry to
// each of the seven events that lacks one (and PermissionRequest with
// `takeover`). Errors are texts for the user.
Result<HookChange> install_hook_commands(const disk::DiskInterface& disk, const fs::path& settings_path,
                                         const fs::path& source_dir, const fs::path& hooks_dir, bool takeover);
Result<HookChange, SettingsError> remove_takeover_hooks(const disk::DiskInterface& disk, const fs::path& settings_path);
Result<HookChange, SettingsError> uninstall_hook_commands(const disk::DiskInterface& disk,
                                                          const fs::path& settings_path);
// Rewrites every hook command of ours still in an earlier version's form (any
// data folder's) into the checked form, in one write; `events` names the
// events whose entries changed.
Result<HookChange, SettingsError> upgrade_hook_commands(const disk::DiskInterface& disk, const fs::path& settings_path);
// `program` is the running program's path; `data_dir` the data folder the
// captures must reach when it is not the default one. True when the file
// changed.
Result<bool, SettingsError> install_statusline(const disk::DiskInterface& disk, const fs::path& settings_path,
                                               const fs::path& program,
                                               const std::optional<fs::path>& data_dir = std::nullopt);
Result<bool, SettingsError> remove_statusline(const disk::DiskInterface& disk, const fs::path& settings_path);

// --- finding the shipped scripts ---------------------------------------------------

// A folder holds the scripts when the script this platform runs is in it.
bool holds_hook_script(const fs::path& dir);
// First that holds a script: `override_dir` (TALLYHAND_HOOKS_SRC when set and
// not empty, read at the program's entry), the resource
// folder's "hooks", its "_up_/hooks", the program folder's "hooks". Ancestor
// folders are deliberately not searched: a script planted above the program
// would be run by Claude Code on every hook event.
std::optional<fs::path> hook_scripts_source_dir(const std::optional<fs::path>& override_dir,
                                                const std::optional<fs::path>& resource_dir,
                                                const std::optional<fs::path>& program_dir);

}  // namespace tallyhand::core
