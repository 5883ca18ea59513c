/*
 * Turns per-session capture files into a shared status table, then uses the cache expiry found
 * there to prompt idle sessions before their cache runs out, or to raise a toast about it.
 * refresh_status_info fills the table that auto_wake_caches and warn_cold_caches read, so those
 * two act on expiries only as fresh as its last run. Both copy their candidates out of the table
 * first and then test them against the session summaries and the session in front. What was
 * already woken or warned about stays in ctx.cache_timers between passes. prune_status_captures
 * works on the files and leaves the table alone.
 */
#include "app/engine/cache_timers.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "app/engine/engine_toasts.hpp"
#include "app/engine/maintenance.hpp"
#include "app/data/log_target.hpp"
#include "app/state/session_marks.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/data/status_info.hpp"
#include "app/shared/cache_timer_tables.hpp"
#include "app/data/statusline.hpp"
#include "app/history/session_tallies.hpp"
#include "app/history/shelves.hpp"
#include "app/history/transcripts.hpp"
#include "app/history/week_cost.hpp"
#include "app/history/week_figures.hpp"
#include "core/common/log.hpp"
#include "core/listing.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// A capture is a few kilobytes; a larger file is not one.
constexpr std::uint64_t kCaptureCap = 1u << 20;

// An empty result equals no id, so the comparisons in the two passes then skip nobody.
std::optional<std::string> focused_session(SharedCtx& ctx) { return ctx.marks->in_front(); }

// A repeated id keeps its first summary, as emplace does not overwrite. The key is copied from the
// summary before the summary itself is moved into the entry.
std::map<std::string, core::SessionSummary> summaries_by_id(SharedCtx& ctx) {
    std::vector<core::SessionSummary> list = ctx.store.session_summaries();
    std::map<std::string, core::SessionSummary> out;
    for (auto& s : list) out.emplace(s.session_id, std::move(s));
    return out;
}

}  // namespace

// Gives a candidate only while the expiry lies ahead by at most kWakeWindowMs; an expiry equal to
// now already counts as past. The parsed lifetime is carried along because auto_wake_caches
// subtracts it from the expiry to learn when the cache was last written.
std::optional<KeepAlive> keep_alive_candidate(std::uint64_t now, const std::string& id, const StatusInfo& info) {
    if (!info.cache_expires_at || !info.cache_ttl) return std::nullopt;
    const auto ttl = parse_duration_ms(*info.cache_ttl);
    if (!ttl) return std::nullopt;
    if (info.cache_warm == false) return std::nullopt;
    const std::uint64_t x = *info.cache_expires_at;
    if (x <= now || x - now > kWakeWindowMs) return std::nullopt;
    return KeepAlive{id, x, *ttl};
}

// Unlike keep_alive_candidate this needs no lifetime, so a session whose lifetime is absent or
// does not parse can still be warned about.
std::optional<std::pair<std::string, std::uint64_t>> cache_cold_candidate(std::uint64_t now, const std::string& id,
                                                                          const StatusInfo& info) {
    if (!info.cache_expires_at || info.cache_warm == false) return std::nullopt;
    const std::uint64_t x = *info.cache_expires_at;
    if (x <= now || x - now > kCacheWarningWindowMs) return std::nullopt;
    return std::pair{id, x};
}

// The number of wakes that covers the given hours, rounded up so that the last stretch is covered
// too: 1 hour at a lifetime of 420,000 ms is 8.57 lifetimes and gives 9. Empty means no limit to
// the caller, which is what zero hours select.
std::optional<std::uint32_t> wake_cap(std::uint32_t auto_wake_hours, std::uint64_t ttl_ms) {
    if (auto_wake_hours == 0 || ttl_ms == 0) return std::nullopt;
    // 128 bits keep the rounding sum below from wrapping when the lifetime is close to the 64-bit
    // maximum.
    const unsigned __int128 span = static_cast<unsigned __int128>(auto_wake_hours) * kHourMs;
    const unsigned __int128 cap = (span + ttl_ms - 1) / ttl_ms;
    if (cap > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(cap);
}

// Brings the table in line with the store's sessions and the files on disk, then feeds the cache
// memory and the week sample from it. With a null `seen` each valid id has its file time checked
// on each call; otherwise an unchanged folder time saves that check for ids already looked at.
void refresh_status_info(SharedCtx& ctx, const TickServices& s, StatusFolderSeen* seen) {
    const fs::path folder = ctx.data_dir / kStatuslineDir;
    const std::set<std::string> ids = ctx.store.session_ids();
    std::optional<std::int64_t> folder_time;
    if (auto facts = ctx.disk->stat(folder)) folder_time = facts->mtime_ns;
    const bool unchanged = seen && seen->looked && seen->mtime_ns == folder_time;
    ctx.cache_timers->edit_status([&](StatusInfoTable& table) {
        std::erase_if(table, [&](const auto& e) { return !ids.count(e.first); });
        for (const auto& id : ids) {
            // The id becomes a file name: only ids that pass the rule.
            if (!is_valid_session_id(id)) continue;
            // A session new to the store is still looked up under an unchanged folder time, since
            // its capture may have been there before the session was.
            if (unchanged && seen->ids.contains(id)) continue;
            const fs::path path = folder / (id + ".json");
            const auto mtime = file_mtime_ms(*ctx.disk, path);
            if (!mtime) continue;
            // The same file time means the same capture: the parsed entry is kept and the file is
            // not read again. When the file is missing, unreadable or not JSON, the steps around
            // this one also leave an earlier entry standing.
            if (auto it = table.find(id); it != table.end() && it->second && it->second->mtime_ms == *mtime) continue;
            auto bytes = ctx.disk->read_own(path, kCaptureCap);
            if (!bytes) continue;
            auto doc = json::parse(*bytes);
            if (!doc) continue;
            table[id] = std::make_shared<StatusInfo>(parse_status_info(*doc, *mtime));
        }
        if (seen) {
            seen->looked = true;
            seen->mtime_ns = folder_time;
            seen->ids = ids;
        }
        // The memory is keyed by session but not trimmed with the table, so an expiry outlives its
        // session's entry until it is more than kCacheMemoryAgeMs in the past. Here the cache must
        // be known to be warm, whereas the candidate tests only refuse one known to be cold.
        ctx.tallies->edit_cache_memory([&](SessionFigures& memory) {
            for (const auto& [id, info] : table) {
                if (info && info->cache_expires_at && info->cache_warm == true) memory[id] = *info->cache_expires_at;
            }
            const std::uint64_t now = s.wall->now_ms();
            // Clamped at zero, as the unsigned subtraction would otherwise wrap to a huge floor
            // and erase the whole memory.
            const std::uint64_t floor = now > kCacheMemoryAgeMs ? now - kCacheMemoryAgeMs : 0;
            std::erase_if(memory, [&](const auto& e) { return e.second < floor; });
        });
    });
    const auto merged = ctx.cache_timers->visit_status([](const StatusInfoTable& table) {
        std::optional<UsageSample> merged;
        for (const auto& [id, info] : table) {
            if (info && info->seven_day) merged = merge_usage_samples(merged, info->seven_day);
        }
        return merged;
    });
    // The stored sample takes part in the merge, so it carries over when no session reports a
    // seven-day figure.
    ctx.week->edit_sample([&](std::optional<WeekSample>& week) {
        std::optional<UsageSample> current;
        if (week) current = UsageSample{week->used_percentage, week->resets_at_ms};
        if (auto next = merge_usage_samples(current, merged))
            week = WeekSample{next->used_percentage, next->resets_at_ms};
    });
}

// Removes a capture only when its name is a valid session id, the store no longer has that session
// and the file is older than kCaptureKeepMs. The age test spares the recent file of a session the
// store does not list. A folder that cannot be listed gives 0, and failed removals are not
// counted.
std::size_t prune_status_captures(SharedCtx& ctx, std::uint64_t now_ms) {
    const fs::path folder = ctx.data_dir / kStatuslineDir;
    auto entries = ctx.disk->list(folder);
    if (!entries) return 0;
    const std::set<std::string> ids = ctx.store.session_ids();
    std::size_t removed = 0;
    for (const auto& e : *entries) {
        // Anything else there is the start-up sweep's to set aside.
        if (e.kind != disk::EntryKind::regular || !e.own) continue;
        const std::string_view name = e.name;
        if (!name.ends_with(".json")) continue;
        const std::string id(name.substr(0, name.size() - 5));
        if (!is_valid_session_id(id) || ids.count(id)) continue;
        if (core::elapsed_ms(now_ms, e.mtime_ms()) <= kCaptureKeepMs) continue;
        if (ctx.disk->remove(folder / e.name)) ++removed;
    }
    if (removed > 0)
        log::info(kTarget, "removed the status-line captures of sessions gone for over a day", {{"removed", removed}});
    return removed;
}

// Runs on the thread auto_wake_caches starts. A failure is only logged: the wake was recorded
// beforehand and stays counted.
void auto_wake_session(const TickServices& s, const std::string& session_id, std::uint32_t pid, std::uint32_t count) {
    auto typed = s.type_into_session ? s.type_into_session(pid, kKeepAlivePrompt)
                                     : Result<void>(err(std::string("typing is not part of this build")));
    if (typed) {
        log::info(kTarget, "cache woken automatically (R-51.5)", {{"session", session_id}, {"count", count}});
    } else {
        log::warn(kTarget, "automatic cache wake failed (R-51.5)", {{"session", session_id}, {"error", typed.error()}});
    }
}

void auto_wake_caches(SharedCtx& ctx, const TickServices& s, const Settings& settings) {
    const std::uint64_t now = s.wall->now_ms();
    const auto candidates = ctx.cache_timers->visit_status([&](const StatusInfoTable& table) {
        ctx.cache_timers->forget_wakes_outside(table);
        std::vector<KeepAlive> candidates;
        for (const auto& [id, info] : table) {
            if (!info) continue;
            if (auto c = keep_alive_candidate(now, id, *info)) candidates.push_back(*c);
        }
        return candidates;
    });
    if (candidates.empty()) return;
    const auto summaries = summaries_by_id(ctx);
    const auto focused = focused_session(ctx);
    const bool pinned_listed = settings.pinned_in_list;
    std::map<std::string, bool> shelved;  // id -> on Later
    for (const auto& p : ctx.shelves->list()) shelved[p.id] = p.later;

    for (const auto& c : candidates) {
        // A session on Later is always passed over; one shelved otherwise is passed over only when
        // pinned sessions are not listed.
        if (auto sh = shelved.find(c.session_id); sh != shelved.end() && (sh->second || !pinned_listed)) continue;
        auto summary = summaries.find(c.session_id);
        if (summary == summaries.end() || summary->second.status != core::Status::Idle) continue;
        if (focused == c.session_id) continue;
        const auto cap = wake_cap(settings.auto_wake_hours, c.ttl_ms);

        std::uint32_t pid = 0;
        std::uint32_t count = 0;
        // The decision and its record are made in one callback, and pid and count are set only on
        // the path that returns true.
        const bool wake = ctx.cache_timers->decide_wake([&](AutoWakes& woke) {
            std::optional<std::pair<std::uint64_t, std::uint32_t>> entry;
            if (auto it = woke.find(c.session_id); it != woke.end()) entry = it->second;
            if (c.expires_at <= now || c.expires_at - now > kWakeWindowMs) return false;
            // The expiry less the lifetime is when the cache was last written: 10,200,000 less
            // 3,600,000 gives 6,600,000, so at 10,000,000 the session has been quiet for 3,400,000
            // ms. A result later than now does not fit the clock and is refused below.
            const std::uint64_t written = c.expires_at > c.ttl_ms ? c.expires_at - c.ttl_ms : 0;
            if (core::elapsed_ms(now, written) < kIdleBeforeWakeMs || written > now) return false;
            std::uint32_t in_force = 0;
            if (entry) {
                if (written < entry->first) return false;  // the last wake has not written the cache yet
                // A write soon after the last wake is put down to that wake and carries the count
                // on; a later one means the session was used again, so the count restarts. With a
                // count of 2, a write exactly kNewIdleStretchMs after the wake keeps 2, and one a
                // millisecond later gives 0.
                in_force = written > entry->first + kNewIdleStretchMs ? 0 : entry->second;
            }
            if (cap && in_force >= *cap) return false;
            const std::optional<core::JumpTarget> target = ctx.store.jump_target(c.session_id);
            if (!target || target->dead || !target->claude_pid) return false;
            // Typing goes to whatever runs under that pid now: it must still be
            // Claude Code, not merely some process.
            if (!s.processes) return false;
            auto info = s.processes->info(*target->claude_pid);
            if (!info || !platform::is_claude_code(*info)) return false;
            pid = *target->claude_pid;
            count = in_force + 1;
            // Recorded before anything is typed, so the next pass finds a last write older than
            // this wake and holds back instead of typing twice.
            woke[c.session_id] = {now, count};
            return true;
        });
        if (!wake) continue;
        mark_session(ctx, c.session_id, *s.wall);
        // The thread may outlive this pass, so everything it uses is captured by copy.
        auto started = s.start_thread
                           ? s.start_thread(kAutoWakeThreadName, [s, id = c.session_id, pid,
                                                                  count] { auto_wake_session(s, id, pid, count); })
                           : Result<void>(err(std::string("no thread starter")));
        if (!started) log::warn(kTarget, "failed to spawn the auto-wake thread", {{"error", started.error()}});
    }
}

void warn_cold_caches(SharedCtx& ctx, const TickServices& s) {
    const std::uint64_t now = s.wall->now_ms();
    const auto candidates = ctx.cache_timers->visit_status([&](const StatusInfoTable& table) {
        std::vector<std::pair<std::string, std::uint64_t>> candidates;
        for (const auto& [id, info] : table) {
            if (!info) continue;
            if (auto c = cache_cold_candidate(now, id, *info)) candidates.push_back(*c);
        }
        return candidates;
    });
    if (candidates.empty()) return;
    const auto summaries = summaries_by_id(ctx);
    const auto focused = focused_session(ctx);
    const bool suppress = s.popup_in_view ? s.popup_in_view() : false;
    for (const auto& [id, expires] : candidates) {
        auto summary = summaries.find(id);
        if (summary == summaries.end() || summary->second.status != core::Status::Idle) continue;
        if (focused == id) continue;
        // Comes after the status and focus tests, so a busy session or the one in front does not
        // use up its warning. The expiry identifies the warning: the same one is not announced
        // twice, while a renewed cache has a new expiry and can be.
        if (ctx.cache_timers->note_warning(id, expires) == expires) continue;
        ToastRequest request{id, summary->second.project, summary->second.title, std::nullopt, ToastKind::Cachecold};
        // A popup in view does not skip the toast here; the flag is handed on, and the expiry is
        // already noted either way.
        if (s.notify) s.notify(request, suppress);
    }
}

}  // namespace tallyhand::app
