#pragma once
// The steps every edit of Claude Code's settings file shares, for the files
// that make those edits (`hook_entries.cpp`, `statusline_entry.cpp`): the
// file's exact bytes checked before an edit, and the one way an edit ends
// (a backup, the atomic write, the kept original settled).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/common/result.hpp"
#include "core/hooks_config.hpp"
#include "core/json_splice.hpp"

namespace tallyhand::core::settings_file {

std::string io_text(const std::error_code& ec);
SettingsError io_error(std::string message);

// Reads a whole file; the error code tells "not found" apart from the rest.
// Claude Code's settings may be a link into the user's dotfiles, but never a
// folder, FIFO or device that would block the caller.
Result<std::string, std::error_code> read_file(const disk::DiskInterface& disk, const fs::path& path);

// ".<name>.zk-tmp-<stamp>": hidden, and never a name a reader takes.
std::string temp_name(const std::string& name);

// The settings file as it is on disk: its exact bytes, checked to be an
// object (or blank) before anything is edited.
struct Loaded {
    std::string bytes;
    bool existed = false;
};

Result<Loaded, SettingsError> load_text(const disk::DiskInterface& disk, const fs::path& path);

// Back up, write: the one sequence every change ends with.
Result<std::optional<fs::path>, SettingsError> commit(const disk::DiskInterface& disk, const fs::path& path,
                                                      const Loaded& loaded, const std::string& bytes);

// Writes the edited text of a removal (or removes a file that only we made)
// and marks the change with the backup it made.
Result<HookChange, SettingsError> commit_removal(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                 const Loaded& loaded, json_splice::Text text, HookChange change);

}  // namespace tallyhand::core::settings_file
