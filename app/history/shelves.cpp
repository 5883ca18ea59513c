/*
 * Keeps one list for both shelves, told apart by `later`, and turns each change into a numbered
 * copy for `save_pinned`. A change locks the table, finds the entry by session id, edits the list
 * and takes the copy before the lock goes; an empty result means the list is as it was.
 * `save_pinned` then compares the number with the last one written to that path.
 */
#include "app/history/shelves.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "core/common/json.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// Held across each write; per file, the number of the copy last written.
Mutex<std::map<fs::path, std::uint64_t>>& pinned_file_lock() {
    // Allocated once and not deleted, so a save running while the program's statics are destroyed
    // still finds its lock.
    static auto* lock = new Mutex<std::map<fs::path, std::uint64_t>>("pinned_file_lock", LockId::pinned_file);
    return *lock;
}

}  // namespace

namespace {

std::vector<Pinned>::iterator find_in(std::vector<Pinned>& list, const std::string& session_id) {
    return std::find_if(list.begin(), list.end(), [&](const Pinned& p) { return p.id == session_id; });
}

bool remove_from(PinsTable& pins, const std::string& session_id) {
    pins.last_pids.erase(session_id);
    return std::erase_if(pins.list, [&](const Pinned& p) { return p.id == session_id; }) > 0;
}

PinnedCopy copy_of(const PinsTable& pins) {
    // Numbered across the process, so copies are ordered whichever table they
    // come from; taken under `pins`, so the numbers follow the list's changes.
    static std::atomic<std::uint64_t> copies{0};
    // The first copy gets 1, which leaves 0 for a copy without a number.
    return PinnedCopy{pins.list, ++copies};
}

}  // namespace

Shelves::Shelves(std::vector<Pinned> list) : table_("pins", LockId::pins, PinsTable{std::move(list), {}}) {}

std::vector<Pinned> Shelves::list() const { return table_.lock()->list; }

std::optional<Pinned> Shelves::find(const std::string& session_id) const {
    auto pins = table_.lock();
    auto it = find_in(pins->list, session_id);
    if (it == pins->list.end()) return std::nullopt;
    return *it;
}

std::optional<PinnedCopy> Shelves::pin(Pinned entry) {
    auto pins = table_.lock();
    auto it = find_in(pins->list, entry.id);
    if (it == pins->list.end()) {
        pins->list.push_back(std::move(entry));
        return copy_of(*pins);
    }
    if (it->later == entry.later) return std::nullopt;
    // The shelf and pin time stay those of the new entry; its `cwd` counts only when the old one
    // had none.
    entry.project = it->project;
    entry.title = it->title;
    if (it->cwd) entry.cwd = it->cwd;
    pins->list.erase(it);
    pins->list.push_back(std::move(entry));
    return copy_of(*pins);
}

std::optional<PinnedCopy> Shelves::unpin(const std::string& session_id) {
    auto pins = table_.lock();
    if (!remove_from(*pins, session_id)) return std::nullopt;
    return copy_of(*pins);
}

std::optional<PinnedCopy> Shelves::unpin_from_later(const std::string& session_id) {
    auto pins = table_.lock();
    auto it = find_in(pins->list, session_id);
    // The shelf is checked first, as `remove_from` drops the entry whichever shelf it is on.
    if (it == pins->list.end() || !it->later || !remove_from(*pins, session_id)) return std::nullopt;
    return copy_of(*pins);
}

std::vector<Pinned> Shelves::keep_in_step(const std::function<bool(PinsTable&)>& step,
                                          const std::function<void(const PinnedCopy&)>& save) {
    auto pins = table_.lock();
    // Without a `save`, what `step` changed stays in the table and no number is used up.
    if (step(*pins) && save) save(copy_of(*pins));
    return pins->list;
}

std::string encode_pinned(std::span<const Pinned> list) {
    json::Ordered a = json::Ordered::array();
    for (const auto& p : list) {
        json::Ordered o = json::Ordered::object();
        o["id"] = p.id;
        o["project"] = p.project;
        o["title"] = p.title;
        if (p.cwd) o["cwd"] = *p.cwd;
        o["pinnedAtMs"] = p.pinned_at_ms;
        if (p.later) o["later"] = true;
        a.push_back(std::move(o));
    }
    return json::pretty(a);
}

Result<void> save_pinned(disk::DiskInterface& disk, const fs::path& data_dir, const PinnedCopy& copy) {
    const fs::path target = data_dir / kPinnedFile;
    auto written = pinned_file_lock().lock_recover();
    std::uint64_t& last = (*written)[target];
    // If copy 5 was written before copy 4 got the lock, 4 ends here as a success; number 0 is
    // written regardless.
    if (copy.number != 0 && copy.number <= last) return {};
    auto r = disk.replace(target, encode_pinned(copy.list));
    if (!r) return err(r.error().message());
    // Moved only after a successful write, so after a failed one the same copy can be tried again.
    if (copy.number != 0) last = copy.number;
    return {};
}

}  // namespace tallyhand::app
