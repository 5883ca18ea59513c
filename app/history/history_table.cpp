/*
 * Puts one history index behind a lock: a refresh is handed the lock itself, while a lookup or a
 * replacement holds it for its whole step.
 */
#include "app/history/history_table.hpp"

namespace tallyhand::app {

std::vector<HistoryHit> HistoryTable::refresh(const std::filesystem::path& data_dir,
                                              const std::unordered_set<std::string>& live_ids, const HistoryEnv& env,
                                              std::string_view query) {
    return refresh_history(index_, data_dir, live_ids, env, query);
}

std::optional<Entry> HistoryTable::latest_entry(std::string_view session_id) const {
    auto index = index_.lock();
    // The entry is copied out before the guard is released, so no pointer outlives the lock.
    if (const Entry* e = latest_history_entry(*index, session_id)) return *e;
    return std::nullopt;
}

void HistoryTable::adopt(std::shared_ptr<HistoryIndex> index) { *index_.lock() = std::move(index); }

}  // namespace tallyhand::app
