#pragma once
// Reading one transcript into its history entry on several threads. Apart
// from history.hpp, which most of the program includes through the shared
// context.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "app/history/history.hpp"

namespace tallyhand::app {

// `parse_transcript_for_history` with the stretch read in pieces of
// `piece_bytes` (0: 16 MiB) on up to `threads` threads: the same entry as one
// thread gives. The pieces' threads call `read_at` of the one open file at
// the same time, which the disk's files allow (a positioned read moves no
// shared file position).
Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const std::filesystem::path& path, std::uint64_t size,
                                                           unsigned threads, std::uint64_t piece_bytes = 0);

}  // namespace tallyhand::app
