#pragma once
// Temporary files left by writes that were killed halfway (the program's
// atomic writer, the status-line capture, the hook script) are never renamed
// into place; nothing else would ever remove them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

// A name only our writers give a temporary file: ".<name>.tmp-<pid>-<n>",
// ".<name>.tmp" (the hooks': ".<name>.<random>.tmp"), "<stem>.tmp<pid>-<n>"
// or "<stem>.tmp<pid>".
bool is_our_temp_name(std::string_view name);

// The atomic writer's temporary name for a file named `target`.
bool is_atomic_temp_of(std::string_view name, std::string_view target);

// A folder to sweep; with `only_target` set (a folder that is not ours, such
// as Claude Code's), only the atomic writer's names for that one file count.
struct SweptFolder {
    std::filesystem::path path;
    std::string only_target;
};

// Removes, from each folder (not recursively), the regular files with our
// temporary names that are older than a minute at `now_ms`: a younger one may
// belong to a write still running. Returns how many went.
std::size_t remove_stale_temp_files(disk::DiskInterface& disk, std::span<const SweptFolder> folders,
                                    std::uint64_t now_ms);

// The folders the program and its hooks write in: the data folder and its
// sub-folders; plus Claude Code's settings file's folder when known.
std::vector<SweptFolder> written_folders(const std::filesystem::path& data_dir,
                                         const std::optional<std::filesystem::path>& claude_settings);

}  // namespace tallyhand::app
