/*
 * Builds the session rows, fills in their usage and cache figures, sorts them, and keeps pinned
 * entries in step with them. A row starts from a summary; `fill_usage` adds figures from the
 * transcripts and `fill_status_lines` then replaces them where a status line has better ones, so
 * it has to run second. `order_rows` sorts by marks and finish times that the summary does not
 * supply, so they must be set before it. Everything works on data passed in by the caller and
 * takes no lock.
 */
#include "app/state/session_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/usage.hpp"

namespace tallyhand::app {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Compares by subtraction because `a + b` itself could wrap round to a small number.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The test for zero keeps the division from dividing by zero; the product is then plainly 0.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

// round() of a double into [lo, hi]; NaN counts as lo.
std::uint32_t round_clamped(double v, double hi) {
    // Written as a negation so that NaN, for which every comparison is false, ends here with the
    // negatives. The upper limit is tested before the cast, since casting a double that does not
    // fit is undefined.
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    return r >= hi ? static_cast<std::uint32_t>(hi) : static_cast<std::uint32_t>(r);
}

// A lifetime as the status line writes one ("5m", "1h").
std::string ttl_text(std::uint64_t ms) {
    // The largest unit that divides evenly wins: 7,200,000 gives "2h", 5,400,000 gives "90m" and
    // 90,000 gives "90s". Parts of a second are cut off.
    if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
    if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
    return std::to_string(ms / 1'000) + "s";
}

}  // namespace

SessionRow session_row_from_summary(const core::SessionSummary& s) {
    SessionRow r;
    r.id = s.session_id;
    r.project = s.project;
    r.title = s.title;
    r.branch = s.branch;
    r.status = s.status;
    r.inferred = s.inferred;
    r.since_ms = s.status_age_ms;
    r.cwd = s.cwd;
    r.subagents = s.subagents;
    r.age_ms = s.age_ms;
    r.work_started_ms = s.work_started_ms;
    r.last_work_ms = s.last_work_ms;
    r.pid = s.claude_pid;
    r.last_prompt = s.last_prompt;
    return r;
}

void fill_usage(SessionRow& row, const core::SessionUsage& usage) {
    const auto& main = usage.main;
    if (main.has_usage) {
        // The context is the whole input of the last call, cached or not, so the three counts are
        // added.
        const std::uint64_t tokens =
            add_sat(add_sat(main.last_input_tokens, main.last_cache_read_tokens), main.last_cache_creation_tokens);
        row.ctx_tokens = tokens;
        // Measured against a fixed million tokens, so 250,000 gives 25 and 1,500,000 gives 150.
        // `fill_status_lines` replaces it when the session's real window is known.
        row.ctx_percent = round_clamped(static_cast<double>(tokens) / 1'000'000.0 * 100.0, 4'294'967'295.0);
    }
    if (main.total_tokens != 0) {
        row.spend = core::format_tokens(main.total_tokens);
        row.spend_approx = main.approximate;
    }
    // Kept apart from `spend`, which covers the main transcript alone.
    std::uint64_t side = 0;
    for (const auto& [path, t] : usage.sidechains) side = add_sat(side, t.total_tokens);
    if (side != 0) row.subagent_spend = core::format_tokens(side);
}

// Takes the first lifetime found among the status lines, whichever session it belongs to, as the
// guess for sessions that have none of their own.
std::uint64_t default_cache_ttl(const CacheTables& tables) {
    if (tables.status)
        for (const auto& [id, info] : *tables.status)
            if (info.cache_ttl_ms) return *info.cache_ttl_ms;
    return kDefaultCacheTtlMs;
}

// Takes the later of two times: last call plus lifetime, and the remembered expiry. A call at
// 1,000,000 with a lifetime of 300,000 gives 1,300,000; a remembered 1,250,000 loses to it and
// 1,400,000 wins. With neither, the result is none.
std::optional<std::uint64_t> estimate_cache_expiry(const CacheTables& tables, const std::string& session_id,
                                                   std::optional<std::uint64_t> ttl_ms, std::uint64_t default_ttl) {
    const std::uint64_t ttl = ttl_ms ? *ttl_ms : default_ttl;
    std::optional<std::uint64_t> candidate;
    if (tables.last_calls)
        if (auto it = tables.last_calls->find(session_id); it != tables.last_calls->end())
            candidate = add_sat(it->second, ttl);
    if (tables.memory)
        if (auto it = tables.memory->find(session_id); it != tables.memory->end())
            return candidate ? std::max(*candidate, it->second) : it->second;
    return candidate;
}

void fill_status_lines(std::vector<SessionRow>& rows, const CacheTables& tables) {
    const std::uint64_t default_ttl = default_cache_ttl(tables);
    // The keys are views of the ids in `tables.status`, which must stay unchanged while this map
    // is in use.
    std::unordered_map<std::string_view, const RowStatusLine*> by_id;
    if (tables.status)
        for (const auto& [id, info] : *tables.status) by_id.emplace(id, &info);
    auto written_ttl = [&](const std::string& id) -> std::optional<std::uint64_t> {
        if (!tables.call_ttls) return std::nullopt;
        auto it = tables.call_ttls->find(id);
        if (it == tables.call_ttls->end()) return std::nullopt;
        return it->second;
    };
    for (auto& row : rows) {
        auto it = by_id.find(row.id);
        if (it == by_id.end()) {
            // Without a capture the transcript tells how long the cache lives.
            const auto ttl = written_ttl(row.id);
            row.cache_expires_ms = estimate_cache_expiry(tables, row.id, ttl, default_ttl);
            // The lifetime is shown only when the transcript gave it; an expiry worked out from
            // the default does not put a text on the row.
            if (ttl && row.cache_expires_ms) row.cache_ttl = ttl_text(*ttl);
            continue;
        }
        const RowStatusLine& s = *it->second;
        row.cost_usd = s.cost_usd;
        row.ctx_size = s.context_window_size;
        row.cache_ttl = s.cache_ttl;
        // A warm cache takes the captured expiry even when that is none, so no estimate is shown
        // for it.
        if (s.cache_warm == true)
            row.cache_expires_ms = s.cache_expires_at;
        else if (s.cache_expires_at)
            row.cache_expires_ms = s.cache_expires_at;
        else
            row.cache_expires_ms = estimate_cache_expiry(
                tables, row.id, s.cache_ttl_ms ? s.cache_ttl_ms : written_ttl(row.id), default_ttl);
        if (s.context_tokens) row.ctx_tokens = s.context_tokens;
        if (s.used_percentage) {
            row.ctx_percent = round_clamped(*s.used_percentage, 100.0);
        } else if (s.context_tokens && s.context_window_size) {
            // A window size of 0 is raised to 1 to avoid dividing by zero.
            const std::uint64_t size = *s.context_window_size == 0 ? 1 : *s.context_window_size;
            // 50,000 tokens in a window of 200,000 give 25. This rounds down, while the reported
            // percentage above is rounded to the nearest.
            const std::uint64_t q = mul_sat(*s.context_tokens, 100) / size;
            // A quotient too large for the field clears it, so that the figure from `fill_usage`
            // does not stay beside the new token count.
            if (q <= std::numeric_limits<std::uint32_t>::max())
                row.ctx_percent = static_cast<std::uint32_t>(q);
            else
                row.ctx_percent.reset();
        }
    }
}

void order_rows(std::vector<SessionRow>& rows, RowSort sort) {
    using core::Status;
    const std::size_t n = rows.size();
    // Sorts positions instead of rows, so the comparisons can read `rows` while it stays in place.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    switch (sort) {
        case RowSort::Status: {
            // Every status gathers at the place of its first row; unseen idle rows lead the idle ones.
            std::size_t first[5];
            // `n` is no valid position and so marks a status not met yet. The status value is the
            // index, so the array must have a slot for each status.
            std::fill(std::begin(first), std::end(first), n);
            for (std::size_t i = 0; i < n; ++i) {
                auto& f = first[static_cast<std::size_t>(rows[i].status)];
                if (f == n) f = i;
            }
            // Working, Idle, Working, unseen Idle have first places 0 and 1, so the order becomes
            // both Working rows, the unseen Idle, then the other Idle.
            auto key = [&](std::size_t i) {
                const auto& r = rows[i];
                const int g = r.status == Status::Idle && r.unseen ? 0 : 1;
                return std::pair{first[static_cast<std::size_t>(r.status)], g};
            };
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
            break;
        }
        case RowSort::Done: {
            auto rank = [&](std::size_t i) {
                const auto& r = rows[i];
                switch (r.status) {
                    case Status::Attention:
                        return 0;
                    case Status::Working:
                    case Status::Waiting:
                        return 1;
                    default:
                        return r.finished_at_ms ? 2 : 3;
                }
            };
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const int ra = rank(a), rb = rank(b);
                if (ra != rb) return ra < rb;
                // Newest finish first within a rank. Rows without a time count as 0 and keep their
                // order among themselves.
                return rows[a].finished_at_ms.value_or(0) > rows[b].finished_at_ms.value_or(0);
            });
            break;
        }
        case RowSort::Seen:
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                if (rows[a].here != rows[b].here) return rows[a].here;
                return rows[a].visited_at_ms.value_or(0) > rows[b].visited_at_ms.value_or(0);
            });
            break;
    }
    std::vector<SessionRow> sorted;
    sorted.reserve(n);
    // `order` holds each position once, so no row is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

// Works in two passes: entries whose session has a row are refreshed from it, then entries without
// one are followed to a new session id by their last known pid. Returns whether `list` changed; a
// change to `last_pids` alone does not count.
bool sync_pinned_with_rows(std::vector<Pinned>& list,
                           std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& last_pids,
                           const std::vector<SessionRow>& rows, std::uint64_t now_ms) {
    std::unordered_map<std::string_view, const SessionRow*> by_id;
    for (const auto& r : rows) by_id.emplace(r.id, &r);
    bool changed = false;
    for (auto& entry : list) {
        auto it = by_id.find(entry.id);
        if (it == by_id.end()) continue;
        const SessionRow& row = *it->second;
        if (row.pid) last_pids[entry.id] = {*row.pid, now_ms};
        if (!row.title.empty() && row.title != entry.title) {
            entry.title = row.title;
            changed = true;
        }
        if (!row.project.empty() && row.project != entry.project) {
            entry.project = row.project;
            changed = true;
        }
        if (!row.cwd.empty() && entry.cwd != row.cwd) {
            entry.cwd = row.cwd;
            changed = true;
        }
    }
    // The ids are copied because the loop renames entries. An entry given a new id is not visited
    // again under it.
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& entry : list) ids.push_back(entry.id);
    for (const auto& old_id : ids) {
        if (by_id.count(old_id)) continue;
        auto seen = last_pids.find(old_id);
        if (seen == last_pids.end()) continue;
        const auto [pid, seen_at] = seen->second;
        // An old pid may by now belong to another session, so it is followed for a limited time
        // only and then dropped.
        if (core::elapsed_ms(now_ms, seen_at) > kPinFollowMs) {
            last_pids.erase(seen);
            continue;
        }
        // Looks at the list as it is now, so a session just taken over by one entry cannot be
        // taken by a second.
        auto pinned = [&](const std::string& id) {
            return std::any_of(list.begin(), list.end(), [&](const Pinned& p) { return p.id == id; });
        };
        const SessionRow* next = nullptr;
        for (const auto& r : rows)
            if (r.pid == pid && r.id != old_id && !pinned(r.id)) {
                next = &r;
                break;
            }
        if (!next) continue;
        auto entry = std::find_if(list.begin(), list.end(), [&](const Pinned& p) { return p.id == old_id; });
        if (entry == list.end()) continue;
        entry->id = next->id;
        if (!next->title.empty()) entry->title = next->title;
        if (!next->cwd.empty()) entry->cwd = next->cwd;
        last_pids.erase(old_id);
        // Recorded under the new id, so that the entry can be followed again if the id changes
        // once more.
        last_pids[next->id] = {pid, now_ms};
        changed = true;
    }
    return changed;
}

// The order of the tests settles overlaps: an idle session that is busy in the registry and has
// two subagents counts as Working, and anything waiting for a person comes before both.
core::Status counted_status(const core::TrackedSession& row) {
    using core::Status;
    if (row.pending_human > 0) return Status::Attention;
    if (row.raw_status == Status::Idle && row.registry_busy) return Status::Working;
    if (row.raw_status == Status::Idle && row.subagents > 0) return Status::Waiting;
    return row.raw_status;
}

void count_status(StateCounts& counts, core::Status status) {
    switch (status) {
        case core::Status::Attention:
            ++counts.attention;
            break;
        case core::Status::Working:
            ++counts.working;
            break;
        case core::Status::Waiting:
            ++counts.waiting;
            break;
        case core::Status::Idle:
            ++counts.idle;
            break;
        case core::Status::Dead:
            ++counts.dead;
            break;
    }
}

}  // namespace tallyhand::app
