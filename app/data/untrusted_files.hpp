#pragma once
// Files another user left in the data folder while one of its folders was
// open to them: start-up tightens the folders, but a file planted before that
// keeps its owner, and a second hard link lets its planter change it later.
// Nothing the program reads, runs or hands to Claude Code may be such a file.
#include <cstddef>
#include <filesystem>

#include "core/common/disk_interface.hpp"

namespace tallyhand::app {

// Moves every entry of the data folder and of its sub-folders that is not a
// regular file of the user's with one name (`disk::untrusted`) into the
// quarantine folder, by rename only (never read, never copied), and logs
// each with its reason. Folders are left alone, and so are the logs, the
// quarantine itself and the hook scripts, whose refresh replaces a bad copy
// with a fresh one. Returns how many were moved.
std::size_t quarantine_untrusted_files(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

}  // namespace tallyhand::app
