#pragma once
// The Pinned and Later shelves in memory and their writer. `Shelves` owns the
// list (read from `pinned.json` at set-up by `app/data/pinned.hpp`) and its
// lock, `pins`; the shared context holds the one the program runs with. Every
// change hands back a copy taken under the lock, which the caller saves after
// the lock is released.
//
// Saves may overlap (the UI-state build, the shelve and jump commands run on
// different threads). They are written one at a time, and a copy older than
// the one last written is skipped, so the file never goes back to an older
// list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/data/pinned.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

// A copy of the shelves for saving, numbered in the order copies were taken.
struct PinnedCopy {
    std::vector<Pinned> list;
    std::uint64_t number = 0;
};

struct PinsTable {
    std::vector<Pinned> list;  // shelf order
    // Per pinned session: the last process id seen while it was listed, and when.
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> last_pids;
};

// The shelves. Safe to share between threads; no function calls out while
// holding the lock except `keep_in_step`'s own two steps.
class Shelves {
public:
    explicit Shelves(std::vector<Pinned> list = {});
    Shelves(const Shelves&) = delete;
    Shelves& operator=(const Shelves&) = delete;

    // Every entry, in shelf order.
    std::vector<Pinned> list() const;
    // The first entry of that session.
    std::optional<Pinned> find(const std::string& session_id) const;

    // Puts `entry` at the end of its shelf (`later`). A session already on
    // the other shelf moves there and keeps what the shelf knew of it
    // (project, title, folder); one already on the same shelf stays as it
    // is. The copy to save when the list changed.
    std::optional<PinnedCopy> pin(Pinned entry);
    // Takes the session off its shelf and forgets its process id; the copy
    // to save when the list lost entries.
    std::optional<PinnedCopy> unpin(const std::string& session_id);
    // The same, only when the session is on the Later shelf.
    std::optional<PinnedCopy> unpin_from_later(const std::string& session_id);

    // Runs `step` on the table; when it says the list changed, `save` is
    // handed a copy while the lock is still held, so two saves of this kind
    // never overlap, and numbered like the others, so a copy taken before it
    // cannot overwrite it. The list afterwards.
    std::vector<Pinned> keep_in_step(const std::function<bool(PinsTable&)>& step,
                                     const std::function<void(const PinnedCopy&)>& save);

private:
    mutable Mutex<PinsTable> table_;
};

// The file's bytes: "[]", or one object per entry (`cwd` only when present,
// `later` only when true), two-space indent, no final line break.
std::string encode_pinned(std::span<const Pinned> list);

// Writes `pinned.json` in `data_dir` unless a later copy has been written
// already. The error is the write's, as a sentence-free system text (callers
// word their own message). Logs nothing.
Result<void> save_pinned(disk::DiskInterface& disk, const std::filesystem::path& data_dir, const PinnedCopy& copy);

}  // namespace tallyhand::app
