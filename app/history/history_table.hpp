#pragma once
// The history index of this run (`history`): absent until the first search
// loads it, then brought up to date by each search. `HistoryTable` owns it
// and its lock; the shared context holds the one the program runs with. The
// lock is taken only for short steps (see `history.hpp`), so a jump, a shelf
// change or a rename that looks an entry up never waits for a refresh.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/history/history.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::app {

class HistoryTable {
public:
    HistoryTable() = default;
    HistoryTable(const HistoryTable&) = delete;
    HistoryTable& operator=(const HistoryTable&) = delete;

    // `refresh_history` on this index: loads it on the first call, brings it
    // up to date and returns the hits of `query`.
    std::vector<HistoryHit> refresh(const std::filesystem::path& data_dir,
                                    const std::unordered_set<std::string>& live_ids, const HistoryEnv& env,
                                    std::string_view query);
    // A copy of the session's newest entry; none while the index is absent
    // or unloaded.
    std::optional<Entry> latest_entry(std::string_view session_id) const;
    // Runs `see` on the index (null while absent) under the lock and returns
    // what it returns.
    template <class See>
    auto visit(See&& see) const {
        auto index = index_.lock();
        return std::forward<See>(see)(static_cast<const HistoryIndex*>(index->get()));
    }
    // Puts an index read elsewhere in place of this one.
    void adopt(std::shared_ptr<HistoryIndex> index);

private:
    mutable HistoryLock index_{"history", LockId::history};
};

}  // namespace tallyhand::app
