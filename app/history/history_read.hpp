#pragma once
// What the files of the history index use of each other beyond history.hpp
// (which most of the program includes through the shared context): reading
// one transcript on several threads, and saving the index.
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

// The same for a refresh that knows what it read of the file before (`mark`,
// of the bytes before `entry.offset`; none: nothing to compare): a file that
// no longer holds them (`core::read_from`: another file in its place, or the
// same written over) is read into a fresh entry from its start, and
// `restarted` is set. `mark` is then that of the bytes before the new offset.
Result<void, std::error_code> parse_transcript_for_history(const disk::DiskInterface& disk, Entry& entry,
                                                           const std::filesystem::path& path, std::uint64_t size,
                                                           unsigned threads, std::uint64_t piece_bytes,
                                                           core::ReadMark& mark, bool& restarted);

// Writes what changed since the last save: records appended to the journal,
// or the whole index once the journal has grown past it. Called by a refresh
// with the gate held and `history` released; a failed write leaves the index
// dirty, so the next refresh saves again.
void save_history_index(HistoryLock& history, HistoryIndex& index, const std::filesystem::path& data_dir,
                        const HistoryEnv& env);

}  // namespace tallyhand::app
