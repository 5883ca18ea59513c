#pragma once
// File helpers for the platform layer's own small files (desktop entries, the
// protection key, the registry stand-in). Every write goes through a temporary
// sibling and a rename so a crash never leaves half a file, and everything is
// owner-only: these files name our executable or hold key material.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tallyhand::platform::files {

// Creates the folder and its missing parents; the last component gets 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` (mode 0600) in one rename; missing parent
// folders are created owner-only.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` with `bytes` (mode 0600) only when it does not exist yet.
// Ok(false) when another writer got there first; the file is then left alone.
Result<bool> create_private_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Whole file as bytes.
Result<std::string> read_all(const std::filesystem::path& path);

// Removes a file; a missing file is not an error.
Result<void> remove_if_present(const std::filesystem::path& path);

// "<what>: <strerror>" for the current errno.
std::string errno_text(std::string_view what);

}  // namespace tallyhand::platform::files
