#pragma once
// The session rows of the UI state: one row per tracked session, filled step
// by step from the shared tables (each step runs under the lock of the table
// it reads), the marks that remember what the user has not seen yet, the
// three orders of the setting `rowSort`, and the upkeep of the shelves
// against the finished rows.
//
// Every step is a plain function over the rows and the table it reads, so the
// builder decides where the locks are and the rules can be tested alone.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/pinned.hpp"
#include "app/state/session_marks.hpp"
#include "app/data/settings.hpp"
#include "app/state/ui_state.hpp"
#include "core/engine.hpp"
#include "core/listing.hpp"

namespace tallyhand::core {
struct SessionUsage;
}  // namespace tallyhand::core

namespace tallyhand::app {

// The prompt cache lives an hour unless some capture says otherwise.
inline constexpr std::uint64_t kDefaultCacheTtlMs = 3'600'000;
// A pinned entry follows its process to a new session id for this long.
inline constexpr std::uint64_t kPinFollowMs = 60'000;

// What a session's status-line capture gives its row. `cache_ttl_ms` is the
// TTL text already read as milliseconds (absent when the text is missing or
// unreadable).
struct RowStatusLine {
    std::optional<double> cost_usd;
    std::optional<std::uint64_t> context_window_size;
    std::optional<std::uint64_t> context_tokens;
    std::optional<double> used_percentage;
    std::optional<std::uint64_t> cache_expires_at;
    std::optional<std::string> cache_ttl;
    std::optional<std::uint64_t> cache_ttl_ms;
    std::optional<bool> cache_warm;
};

// The tables step 8 of a build reads together.
struct CacheTables {
    // In the status table's own order; the first readable TTL is the default.
    const std::vector<std::pair<std::string, RowStatusLine>>* status = nullptr;
    const std::map<std::string, std::uint64_t>* memory = nullptr;      // remembered expiry
    const std::map<std::string, std::uint64_t>* last_calls = nullptr;  // last model call
    // The cache lifetime the transcript's last cache write names.
    const std::map<std::string, std::uint64_t>* call_ttls = nullptr;
};

// The row of a summary: its own values, everything else absent or false.
SessionRow session_row_from_summary(const core::SessionSummary& summary);

// The usage-based values (only while `showTokenStats` is on).
void fill_usage(SessionRow& row, const core::SessionUsage& usage);

// The TTL of rows whose capture names none.
std::uint64_t default_cache_ttl(const CacheTables& tables);

// The prompt cache's expiry as far as the last call and the remembered
// expiry tell it; none when neither is known.
std::optional<std::uint64_t> estimate_cache_expiry(const CacheTables& tables, const std::string& session_id,
                                                   std::optional<std::uint64_t> ttl_ms, std::uint64_t default_ttl);

// Status-line values and the cache expiry of every row.
void fill_status_lines(std::vector<SessionRow>& rows, const CacheTables& tables);

// The marks as the build uses them. The fields mirror the shared `marks`
// record; `last_status` is the build's own memory of each row's status.
struct RowMarks {
    std::optional<std::string> focused;
    bool here = false;
    std::set<std::string> unseen;
    std::map<std::string, std::uint64_t> visited;
    std::map<std::string, std::uint64_t> marks;
};

// Updates the marks against the rows (in the engine's order) at `now_ms` and
// fills `unseen`, `focused`, `here`, `visitedAtMs` and `finishedAtMs`.
// `Marks` is any record with the fields of `RowMarks`.
template <class Marks>
void apply_marks(Marks& marks, std::map<std::string, core::Status>& last_status, std::vector<SessionRow>& rows,
                 std::uint64_t now_ms);

// Stable sort of rows built in the engine's order.
void order_rows(std::vector<SessionRow>& rows, RowSort sort);

// Brings the shelves in step with the ordered rows at `now_ms`; true when the
// list changed (the caller saves it).
bool sync_pinned_with_rows(std::vector<Pinned>& list,
                           std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& last_pids,
                           const std::vector<SessionRow>& rows, std::uint64_t now_ms);

// The shown status of a tracked session, as the counts see it.
core::Status counted_status(const core::TrackedSession& row);
void count_status(StateCounts& counts, core::Status status);

// ---------------------------------------------------------------------------

template <class Marks>
void apply_marks(Marks& marks, std::map<std::string, core::Status>& last_status, std::vector<SessionRow>& rows,
                 std::uint64_t now_ms) {
    using core::Status;
    std::set<std::string_view> ids;
    for (const auto& r : rows) ids.insert(r.id);
    for (auto it = marks.marks.begin(); it != marks.marks.end();) {
        const bool gone = !ids.count(it->first) || core::elapsed_ms(now_ms, it->second) >= kMarkQuietMs;
        it = gone ? marks.marks.erase(it) : std::next(it);
    }
    for (const auto& r : rows) {
        std::optional<Status> previous;
        if (auto it = last_status.find(r.id); it != last_status.end()) previous = it->second;
        last_status[r.id] = r.status;
        const bool was_running = previous == Status::Working || previous == Status::Waiting;
        const bool user_is_there = marks.here && marks.focused == r.id;
        if (was_running && r.status == Status::Idle && !user_is_there) {
            if (!marks.marks.count(r.id)) marks.unseen.insert(r.id);
        } else if (r.status == Status::Working || r.status == Status::Dead) {
            marks.unseen.erase(r.id);
        }
    }
    std::erase_if(last_status, [&](const auto& kv) { return !ids.count(kv.first); });
    std::erase_if(marks.unseen, [&](const auto& id) { return !ids.count(id); });
    std::erase_if(marks.visited, [&](const auto& kv) { return !ids.count(kv.first); });
    for (auto& r : rows) {
        r.unseen = marks.unseen.count(r.id) > 0;
        const auto visited = marks.visited.find(r.id);
        r.visited_at_ms.reset();
        if (visited != marks.visited.end()) r.visited_at_ms = visited->second;
        if (marks.focused == r.id) {
            r.focused = true;
            r.here = marks.here;
            if (marks.here) r.visited_at_ms = now_ms;
        } else {
            r.focused = false;
            r.here = false;
        }
        if (r.status == Status::Idle)
            r.finished_at_ms = core::elapsed_ms(now_ms, r.since_ms);
        else
            r.finished_at_ms.reset();
    }
}

}  // namespace tallyhand::app
