#pragma once
// Whole-file writes that a reader never sees half done, shared by every layer:
// the application's data folder, the platform layer's own small files and the
// hook scripts the core copies. One process-wide counter names every temporary
// sibling, so two writers in one process never pick the same name and the
// process id keeps two processes apart.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/common/result.hpp"

namespace tallyhand::disk {

// Creates `dir` and its missing ancestors, each new one owner-only (0700).
// Folders that already exist keep their mode. Empty on success.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Creates or truncates `path` (a symbolic link there is refused), gives it
// exactly `mode`, writes `bytes`, flushes them to disk and closes it. A
// failure after the file was opened leaves it in place: callers that name the
// file decide whether a half-written one is removed or left for inspection.
Result<void, std::error_code> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                           std::filesystem::perms mode);

// The temporary sibling's name for a target, a process id and a counter value:
// ".<name>.tmp-<pid>-<counter>" in the target's folder. A target without a
// usable file name uses "tallyhand".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, std::uint64_t counter);

// How many temporary siblings this process has named (the next counter value).
std::uint64_t atomic_write_count();

// Writes `bytes` to a fresh temporary sibling of `target` (0600, flushed) and
// returns its path. On failure nothing is left behind.
Result<std::filesystem::path, std::error_code> write_temp_sibling(const std::filesystem::path& target,
                                                                  std::string_view bytes);

// Replaces `target` with `bytes`: creates the parent folder chain (0700) when
// missing, writes a temporary sibling (0600), flushes it and renames it over
// the target. On failure the target is untouched, the temporary file is
// removed, and the first failing step's OS error is returned. Logs nothing.
// Safe from any thread.
Result<void, std::error_code> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tallyhand::disk
