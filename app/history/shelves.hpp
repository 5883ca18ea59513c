#pragma once
// The Pinned and Later shelves in memory and their writer. The list lives
// under `pins` in the shared context (read from `pinned.json` at set-up by
// `app/data/pinned.hpp`); every change is followed by a save of a copy taken under
// `pins`, written after the lock is released.
//
// Saves may overlap (the UI-state build, the shelve and jump commands run on
// different threads). They are written one at a time, and a copy older than
// the one last written is skipped, so the file never goes back to an older
// list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/data/pinned.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app {

// A copy of the shelves for saving, numbered in the order copies were taken.
struct PinnedCopy {
    std::vector<Pinned> list;
    std::uint64_t number = 0;
};

// The first entry with that id (under `pins`).
const Pinned* find_pinned(std::span<const Pinned> list, const std::string& session_id);
// Removes every entry with that id and the id's remembered process id; true
// when the list lost entries (under `pins`).
bool remove_pinned(PinsTable& pins, const std::string& session_id);
// Copies the list for a save (under `pins`).
PinnedCopy copy_pinned(PinsTable& pins);

// The file's bytes: "[]", or one object per entry (`cwd` only when present,
// `later` only when true), two-space indent, no final line break.
std::string encode_pinned(std::span<const Pinned> list);

// Writes `pinned.json` in `data_dir` unless a later copy has been written
// already. The error is the write's, as a sentence-free system text (callers
// word their own message). Logs nothing.
Result<void> save_pinned(disk::DiskInterface& disk, const std::filesystem::path& data_dir, const PinnedCopy& copy);

}  // namespace tallyhand::app
