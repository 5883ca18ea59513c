/*
 * Merges the sessions open at each pass into a map of recent sightings and writes that map to disk
 * as JSON, first copying the file it replaces to a second name. A periodic pass prunes the closed
 * list, takes the mutex, and leaves the file alone if its content would hardly differ. The stop
 * path runs the same code in a stricter mode and then blocks later writes. The free functions turn
 * the record into text and back, and also judge whether an existing file is worth keeping.
 */
#include "app/engine/snapshot.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "app/history/closed_sessions.hpp"
#include "app/data/log_target.hpp"
#include "app/engine/maintenance.hpp"
#include "app/shared/session_groupings.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/listing.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// A snapshot of a few hundred sessions is well below this.
constexpr std::uint64_t kSnapshotCap = 64ull << 20;

// Accepts 0 and up whether the parser stored the number as signed or unsigned. Negatives,
// fractions and non-numbers give none.
std::optional<std::uint64_t> as_u64(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// One unreadable row rejects the whole list, so a caller never mistakes part of a snapshot for all
// of it.
std::optional<std::vector<core::ClosedSession>> as_rows(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<core::ClosedSession> rows;
    for (const auto& e : v) {
        auto r = closed_session_from_json(e);
        if (!r) return std::nullopt;
        rows.push_back(std::move(*r));
    }
    return rows;
}

}  // namespace

std::string serialize_snapshot(const Snapshot& snapshot) {
    json::Ordered doc = json::Ordered::object();
    doc["savedAtMs"] = snapshot.saved_at_ms;
    json::Ordered rows = json::Ordered::array();
    for (const auto& r : snapshot.sessions) rows.push_back(closed_session_json(r));
    doc["sessions"] = std::move(rows);
    if (!snapshot.processes.empty()) {
        json::Ordered processes = json::Ordered::object();
        for (const auto& [id, p] : snapshot.processes) {
            json::Ordered one = json::Ordered::object();
            one["pid"] = p.pid;
            one["procStart"] = p.started;
            processes[id] = std::move(one);
        }
        doc["processes"] = std::move(processes);
    }
    return json::pretty(doc);
}

// The time and the sessions must both be readable, or the result is none. An empty session list is
// still a valid snapshot.
std::optional<Snapshot> parse_snapshot(std::string_view text) {
    auto doc = json::parse(json::strip_bom(text));  // a repeated key is an error
    if (!doc) return std::nullopt;
    if (doc->is_array()) {
        // The array form is [time, rows]: [1000, []] gives a snapshot saved at 1000 with no
        // sessions and no processes.
        if (doc->size() != 2) return std::nullopt;
        auto saved = as_u64((*doc)[0]);
        auto rows = as_rows((*doc)[1]);
        if (!saved || !rows) return std::nullopt;
        return Snapshot{*saved, std::move(*rows), {}};
    }
    if (!doc->is_object()) return std::nullopt;
    auto saved = doc->find("savedAtMs");
    auto sessions = doc->find("sessions");
    if (saved == doc->end() || sessions == doc->end()) return std::nullopt;
    auto at = as_u64(*saved);
    auto rows = as_rows(*sessions);
    if (!at || !rows) return std::nullopt;
    Snapshot out{*at, std::move(*rows), {}};
    // Processes are a help, not the snapshot: what cannot be read is left out.
    if (auto processes = doc->find("processes"); processes != doc->end() && processes->is_object()) {
        for (auto it = processes->begin(); it != processes->end(); ++it) {
            if (!it->is_object()) continue;
            auto pid = it->find("pid");
            auto started = it->find("procStart");
            if (pid == it->end() || started == it->end()) continue;
            auto p = as_u64(*pid);
            auto t = as_u64(*started);
            // The upper bound is the largest 32-bit value, checked before the cast below:
            // 4294967296 would wrap to 0. A start time of 0 is let through, since it means
            // unknown.
            if (!p || !t || *p == 0 || *p > 4294967295ULL) continue;
            out.processes.emplace(it.key(), SnapshotProcess{static_cast<std::uint32_t>(*p), *t});
        }
    }
    return out;
}

std::optional<Snapshot> deserialize_snapshot(const disk::DiskInterface& disk, const fs::path& path) {
    auto bytes = disk.read_own(path, kSnapshotCap);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return parse_snapshot(*bytes);
}

void remove_live_snapshots(disk::DiskInterface& disk, const fs::path& data_dir) {
    (void)disk.remove(data_dir / kLiveSnapshotFile);
    (void)disk.remove(data_dir / kPrevSnapshotFile);
}

OpenSessionsSnapshot::OpenSessionsSnapshot(std::shared_ptr<SharedCtx> ctx, SnapshotServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

void OpenSessionsSnapshot::pass() {
    // Runs before the mutex is taken and before `kept_` is looked at, so the closed list is still
    // pruned after the final snapshot.
    prune_closed();
    const std::uint64_t now = s_.wall->now_ms();
    auto lock = mutex_.lock_recover();
    // Checked under the mutex: a pass that waited while the final snapshot was being written must
    // see the flag and not write over it.
    if (kept_) return;
    write_locked(now, false);
}

void OpenSessionsSnapshot::keep_for_next_start() {
    const std::uint64_t now = s_.wall->now_ms();
    auto lock = mutex_.lock_recover();
    if (kept_) return;
    write_locked(now, true, true);
    kept_ = true;
    log::info(kTarget, "open-sessions snapshot written for the next start", {{"sessions", recent_rows_.size()}});
}

void OpenSessionsSnapshot::prune_closed() {
    // The callback only changes the store and reports whether it did. Saving and the UI push
    // follow once it has returned, and only if something was pruned.
    const bool pruned = ctx_->store.with([](core::SessionStore& store) {
        if (core::prune_closed_sessions(store.closed, store.closed_max_count, store.closed_max_age_ms,
                                        store.now_ms())) {
            store.closed_dirty = true;
            return true;
        }
        return false;
    });
    if (pruned) {
        persist_closed_sessions(*ctx_);
        if (s_.push_ui_state) s_.push_ui_state();
    }
}

// The caller must hold `mutex_`, because `recent_rows_` and the `written_` fields are changed here
// with no other lock. The store is read in one go at the top, so rows, processes and cleared ids
// belong to the same moment.
void OpenSessionsSnapshot::write_locked(std::uint64_t now, bool fresh, bool at_stop) {
    std::vector<core::ClosedSession> rows;
    std::set<std::string> cleared;
    std::map<std::string, SnapshotProcess> processes;
    ctx_->store.see([&](const core::SessionStore& store) {
        for (const auto& [id, row] : store.sessions) {
            if (!core::has_real_title(row)) continue;
            rows.push_back(core::closed_session_from_row(row, now));
            if (row.claude_pid) processes[id] = SnapshotProcess{*row.claude_pid, row.claude_started.value_or(0)};
        }
        // Only ids already in `recent_rows_` matter here, since the set serves just to remove
        // entries from that map.
        for (const auto& [id, entry] : recent_rows_)
            if (store.cleared.contains(id)) cleared.insert(id);
    });
    if (at_stop) {
        // The open rows whose process is gone (the tick has not seen it yet)
        // are no sessions open at the stop.
        if (s_.processes) {
            std::set<std::uint32_t> pids;
            for (const auto& [id, p] : processes) pids.insert(p.pid);
            const ProcessTable table = take_process_table(*s_.processes, pids);
            // If the process table could not be taken, no row is dropped: a failed look is no
            // proof that a session ended.
            if (!table.error) {
                std::erase_if(rows, [&](const core::ClosedSession& r) {
                    auto p = processes.find(r.id);
                    // A row with no known pid cannot be tested, so it stays.
                    if (p == processes.end()) return false;
                    // Turns the stored 0 back into "unknown", so it is not compared as a real
                    // start time.
                    const auto started = p->second.started ? std::optional(p->second.started) : std::nullopt;
                    return !runs_claude_code(table, p->second.pid, started);
                });
            }
        }
        // Only what runs now: the sessions that ended in the last minutes
        // are left behind.
        std::set<std::string> open;
        for (const auto& r : rows) open.insert(r.id);
        std::erase_if(recent_rows_, [&](const auto& e) { return !open.contains(e.first); });
    }
    // Drops the processes of rows removed above. A session that ended lately but is still within
    // the keep time is therefore written without a process.
    std::erase_if(processes, [&](const auto& e) {
        return std::none_of(rows.begin(), rows.end(), [&](const core::ClosedSession& r) { return r.id == e.first; });
    });
    // A /clear ended it while its Claude Code goes on under a new id: after a
    // restart it would come back as a window to reopen with the conversation
    // the person cleared away.
    std::erase_if(recent_rows_, [&](const auto& e) { return cleared.contains(e.first); });
    // Labels come from the window watch's latest published map. A row whose id is not in it gets
    // no group.
    const auto groups = ctx_->groupings->window_groups();
    for (auto& r : rows) {
        auto it = groups.find(r.id);
        r.group = it == groups.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    fill_cache_expiry(*ctx_, rows);
    for (auto& r : rows) {
        // The id is copied out first because the next line moves from the row that holds it.
        std::string id = r.id;
        recent_rows_.insert_or_assign(std::move(id), std::pair{std::move(r), now});
    }
    // An entry last seen at 100000 is still kept at 220000 and goes at 220001. Sessions seen in
    // this pass were stamped `now` just above, so only ended ones age out.
    std::erase_if(recent_rows_,
                  [&](const auto& e) { return core::elapsed_ms(now, e.second.second) > kSnapshotKeepMs; });

    Snapshot snapshot{now, {}, std::move(processes)};
    for (const auto& [id, entry] : recent_rows_) {  // the map's order is the ids' byte order
        core::ClosedSession r = entry.first;
        // The close time written is the last sighting: `now` for an open session, the time of an
        // earlier pass for one that has ended.
        r.closed_at_ms = entry.second;
        snapshot.sessions.push_back(std::move(r));
    }
    // Asked after the map is updated but before any file is read or replaced, so a quit leaves
    // both files as they are.
    if (s_.quit_requested && s_.quit_requested()) return;

    // The same sessions as the file holds, open or ended alike: only the times of the open ones
    // moved on. A session that ends changes the content, and so does one that leaves.
    std::vector<core::ClosedSession> untimed = snapshot.sessions;
    // With `now` at 60000, a session seen in this pass gets 0 and one last seen at 30000 keeps
    // 30000. When a session ends, its time goes from 0 to a real one, which makes the lists differ
    // and forces a write.
    for (auto& r : untimed)
        if (r.closed_at_ms == now) r.closed_at_ms = 0;
    // `written_rows_` is empty until a write succeeds, and an empty optional equals no list, so
    // the first pass gets past this check.
    if (!fresh && written_rows_ == untimed && core::elapsed_ms(now, written_at_) < kSnapshotRefreshMs) return;

    const std::string text = serialize_snapshot(snapshot);
    const fs::path current = ctx_->data_dir / kLiveSnapshotFile;
    // The current file must be read before it is replaced below. It becomes the previous copy only
    // if it is readable, so a damaged file does not push out a good one.
    if (auto bytes = ctx_->disk->read_own(current, kSnapshotCap)) {
        // No hash is known before the first write of a run, so a file left by an earlier run has
        // to pass the parse instead.
        const bool ours = written_hash_ && std::hash<std::string>{}(*bytes) == *written_hash_;
        if (ours || (text::is_valid_utf8(*bytes) && parse_snapshot(*bytes)))
            (void)ctx_->disk->replace(ctx_->data_dir / kPrevSnapshotFile, *bytes);
    }
    if (auto written = ctx_->disk->replace(current, text); !written) {
        log::warn(kTarget, "failed to write the open-sessions snapshot (R-54)", {{"error", written.error().message()}});
        // Forgetting what was written makes the next pass try again instead of finding the
        // sessions unchanged.
        written_rows_.reset();
        written_hash_.reset();
        return;
    }
    // Set only after the replace succeeded, so these three fields describe what the file really
    // holds.
    written_rows_ = std::move(untimed);
    written_at_ = now;
    written_hash_ = std::hash<std::string>{}(text);
}

void OpenSessionsSnapshot::run() {
    run_periodically(std::chrono::milliseconds(kSnapshotPeriodMs), FirstPass::at_once, s_.sleep, [this] { pass(); });
}

}  // namespace tallyhand::app
