#include "app/engine/discovery.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "app/history/closed_sessions.hpp"
#include "app/engine/maintenance.hpp"
#include "app/data/log_target.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/engine/snapshot.hpp"
#include "app/history/transcripts.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "core/listing.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> latest_time(const core::RegistryEntry& e) {
    if (e.started_at && e.updated_at) return std::max(*e.started_at, *e.updated_at);
    if (e.updated_at) return e.updated_at;
    return e.started_at;
}

std::string last_component(const std::optional<std::string>& cwd) {
    if (!cwd) return {};
    fs::path p(*cwd);
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return utf8::lossy(p.filename().string());
}

}  // namespace

std::size_t discover_transcript_sessions(SharedCtx& ctx, const TickServices& s) {
    if (!s.claude_dir) return 0;
    const fs::path projects = *s.claude_dir / "projects";
    const std::set<std::string> known = ctx.store.session_ids();
    const std::uint64_t now = s.wall->now_ms();
    std::vector<ColdStartCandidate> candidates;
    if (auto folders = ctx.disk->list(projects)) {
        for (const auto& folder : *folders) {
            if (folder.kind != disk::EntryKind::directory) continue;
            auto files = ctx.disk->list(projects / folder.name);
            if (!files) continue;
            for (const auto& f : *files) {
                const fs::path path = projects / folder.name / f.name;
                if (path.extension().string() != ".jsonl") continue;
                const std::string stem = path.stem().string();
                if (stem.empty() || stem == ".jsonl" || !text::is_valid_utf8(stem) || known.count(stem)) continue;
                const std::uint64_t mtime = f.mtime_ms();
                if (core::elapsed_ms(now, mtime) >= kTranscriptAgeWindowMs) continue;
                ColdStartCandidate c;
                c.id = stem;
                c.transcript = utf8::lossy(path.string());
                c.mtime = mtime;
                c.status = core::elapsed_ms(now, mtime) >= kColdWorkingThresholdMs ? core::Status::Idle
                                                                                   : core::Status::Working;
                c.cwd = core::cwd_from_transcript(*ctx.disk, path);
                c.title = core::pick_title(core::latest_prompt_from_transcript(*ctx.disk, path));
                candidates.push_back(std::move(c));
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ColdStartCandidate& a, const ColdStartCandidate& b) {
                         if (a.mtime != b.mtime) return a.mtime > b.mtime;
                         return a.id < b.id;
                     });
    std::size_t inserted = 0;
    // In slices: two thousand rows at once would keep ingest and the UI push
    // waiting for tens of milliseconds.
    constexpr std::size_t kSlice = 100;
    for (std::size_t from = 0; from < candidates.size(); from += kSlice) {
        ctx.store.with([&](core::SessionStore& store) {
            const std::size_t to = std::min(candidates.size(), from + kSlice);
            for (std::size_t i = from; i < to; ++i) {
                const auto& c = candidates[i];
                if (core::contains_session(store, c.id)) continue;
                core::adopt_session(store, c.id, c.cwd, c.transcript, c.status, c.title, c.mtime);
                // A recent write says "working" only while writes go on: the
                // transcript watch of the tick ends it at the first tick that
                // sees no new write, as it ends a promotion. Without it a session
                // that went idle just before the start would show working until
                // its next hook event.
                if (c.status == core::Status::Working) {
                    if (auto it = store.sessions.find(c.id); it != store.sessions.end()) {
                        it->second.watch_armed = true;
                        it->second.watch_mtime_ms = c.mtime;
                    }
                }
                ++inserted;
            }
        });
    }
    log::info(kTarget, "cold-start discovery complete", {{"inserted", inserted}});
    return inserted;
}

namespace {

void take_registry_status(core::TrackedSession& row, const core::RegistryEntry& e, std::uint64_t now) {
    // A prompt open in the terminal keeps the row asking for the person.
    if (row.registry_waiting) return;
    row.raw_status = core::registry_status(e.status);
    if (row.raw_status != core::Status::Working) {
        row.watch_armed = false;
        row.watch_mtime_ms.reset();
    }
    const core::Status shown = core::effective_status(row);
    if (shown == row.status) return;
    row.status = shown;
    // Not before the transcript write discovery already saw (the row's last
    // event): the tick takes a write after an idle row's start for new work,
    // and that write is what the registry's report just overruled.
    row.status_since_ms = std::max(e.updated_at.value_or(now), row.last_event_ms);
}

}  // namespace

RegistrySplit discover_registry_sessions(SharedCtx& ctx, const TickServices& s) {
    RegistrySplit out;
    if (!s.registry_dir || !s.load_registry) return out;
    auto entries = s.load_registry(*s.registry_dir);
    const std::uint64_t now = s.wall->now_ms();
    const std::uint64_t uptime = s.uptime_ms ? s.uptime_ms() : 0;
    if (auto boot = boot_time_ms(now, uptime)) {
        for (const auto& e : entries) {
            auto t = latest_time(e);
            if (t && *t < *boot) out.stale.push_back(e);
        }
        out.live = core::drop_stale_registry_entries(std::move(entries), *boot);
    } else {
        out.live = std::move(entries);
    }
    // A file a killed Claude Code left beside the one of the process that
    // resumed its conversation must not speak for the session.
    const ProcessTable table = registry_process_table(s, out.live);
    out.live = registry_by_session(out.live, table);
    std::size_t inserted = 0;
    ctx.store.with([&](core::SessionStore& store) {
        const std::uint64_t at = store.now_ms();
        for (const auto& e : out.live) {
            if (core::contains_session(store, e.session_id)) continue;
            core::adopt_session(store, e.session_id, e.cwd, std::nullopt, core::registry_status(e.status),
                                e.name.value_or(""), e.updated_at.value_or(at));
            (void)core::apply_registry_entry(store, e);
            ++inserted;
        }
        const auto applied = entries_for_rows(store, out.live, table);
        apply_registry_to_rows(store, applied, table);
        for (const auto& e : applied) {
            auto it = store.sessions.find(e.session_id);
            if (it == store.sessions.end()) continue;
            auto& row = it->second;
            // A row no hook event has confirmed takes its status from Claude
            // Code's own report when there is one, not from the age of its
            // transcript.
            if (row.inferred && e.status) take_registry_status(row, e, at);
            if (!e.updated_at) continue;
            if (row.inferred && *e.updated_at >= row.status_since_ms) {
                row.status_since_ms = *e.updated_at;
                if (row.last_event_ms < *e.updated_at) row.last_event_ms = *e.updated_at;
            }
        }
    });
    log::info(kTarget, "registry cold start complete", {{"inserted", inserted}, {"registry", out.live.size()}});
    return out;
}

void retire_unconfirmed_sessions(SharedCtx& ctx, const TickServices& s, const std::vector<core::RegistryEntry>& live) {
    if (!s.registry_dir) return;
    if (live.empty()) {
        auto facts = ctx.disk->stat(*s.registry_dir);
        if (!facts || facts->kind != disk::EntryKind::directory) return;
    }
    std::set<std::string> listed;
    for (const auto& e : live) listed.insert(e.session_id);
    // A registry file outlives a killed Claude Code: its session is over, not
    // a row to be marked dead at the first tick beside its own closed entry.
    const ProcessTable table = s.processes ? take_process_table(*s.processes)
                                           : ProcessTable{{}, std::string("no process table in this build"), {}};
    const std::size_t retired = ctx.store.with([&](core::SessionStore& store) {
        std::vector<std::pair<std::string, bool>> ids;  // id, its process ended
        for (const auto& [id, row] : store.sessions) {
            if (!row.inferred) continue;
            if (!row.claude_pid && !listed.count(id)) ids.emplace_back(id, false);
            if (row.claude_pid && !table.error && !runs_claude_code(table, *row.claude_pid, row.claude_started))
                ids.emplace_back(id, true);
        }
        for (const auto& [id, ended] : ids) {
            auto row = core::remove_session(store, id);
            // Closed already (at its end, or by the carry-over): it stays as it is.
            const bool kept = ended && std::any_of(store.closed.begin(), store.closed.end(),
                                                   [&](const core::ClosedSession& c) { return c.id == id; });
            if (row && !kept) core::record_closed_session(store, *row, row->last_event_ms);
        }
        return ids.size();
    });
    if (retired == 0) return;
    log::info(kTarget, "discovered sessions without a running process moved to recently closed",
              {{"retired", retired}});
    persist_closed_sessions(ctx);
}

void carry_over_restart_sessions(SharedCtx& ctx, const TickServices& s, const std::vector<core::RegistryEntry>& stale) {
    std::vector<core::ClosedSession> rows;
    auto snapshot = deserialize_snapshot(*ctx.disk, ctx.data_dir / kLiveSnapshotFile);
    if (!snapshot) snapshot = deserialize_snapshot(*ctx.disk, ctx.data_dir / kPrevSnapshotFile);
    // After a reboot nothing the snapshot names runs any more. After a
    // restart of the program alone, the sessions whose process is gone ended
    // while it was stopped: they belong under Recently closed now, not one
    // start later.
    bool from_before_boot = false;
    std::map<std::string, SnapshotProcess> recorded;
    if (snapshot) {
        const auto boot = boot_time_ms(s.wall->now_ms(), s.uptime_ms ? s.uptime_ms() : 0);
        from_before_boot = boot && snapshot->saved_at_ms < *boot;
        rows = std::move(snapshot->sessions);
        recorded = std::move(snapshot->processes);
    }
    for (const auto& e : stale) {
        if (std::any_of(rows.begin(), rows.end(), [&](const core::ClosedSession& r) { return r.id == e.session_id; }))
            continue;
        core::ClosedSession r;
        r.id = e.session_id;
        r.project = last_component(e.cwd);
        r.title = e.name.value_or("");
        r.cwd = e.cwd;
        r.closed_at_ms = e.updated_at ? *e.updated_at : e.started_at ? *e.started_at : s.wall->now_ms();
        rows.push_back(std::move(r));
    }
    if (!rows.empty()) {
        std::optional<ProcessTable> processes;
        if (s.processes) processes = take_process_table(*s.processes);
        const auto running = [&](const core::TrackedSession& row) {
            // A process id says it, when the listing could be read.
            if (row.claude_pid)
                return !processes || processes->error ||
                       runs_claude_code(*processes, *row.claude_pid, row.claude_started);
            // A hook event since the start says it; a row found in the files
            // alone says nothing after a restart of the program alone.
            return !row.inferred || !from_before_boot;
        };
        // The process the session ran in at the stop runs on: under another
        // id now (a /clear while the program was stopped), since the session
        // itself has no running row. It ended while its Claude Code went on.
        const auto runs_on = [&](const std::string& id) {
            auto p = recorded.find(id);
            if (p == recorded.end() || !processes || processes->error) return false;
            const auto started = p->second.started ? std::optional(p->second.started) : std::nullopt;
            return runs_claude_code(*processes, p->second.pid, started);
        };
        std::size_t counted = 0;
        ctx.store.with([&](core::SessionStore& store) {
            for (auto& r : rows) {
                const auto group = r.group;
                const auto cache = r.cache_expires_ms;
                const auto closed_at = r.closed_at_ms;
                auto program = r.program;
                if (auto it = store.sessions.find(r.id); it != store.sessions.end()) {
                    if (running(it->second)) continue;
                    auto row = core::remove_session(store, r.id);
                    r = core::closed_session_from_row(*row, closed_at);
                    r.group = group;
                    r.cache_expires_ms = cache;
                    if (!r.program) r.program = std::move(program);
                }
                auto same = std::find_if(store.closed.begin(), store.closed.end(),
                                         [&](const core::ClosedSession& c) { return c.id == r.id; });
                if (runs_on(r.id)) {
                    // Recently closed, as a /clear the program saw; never kept
                    // for reopening beside the Claude Code that runs on.
                    if (same == store.closed.end()) {
                        r.forgotten = false;
                        r.restart = false;
                        core::insert_closed_session(store, std::move(r));
                    }
                    continue;
                }
                if (same != store.closed.end() && same->window_closed &&
                    same->closed_at_ms + kSameClosingMs >= r.closed_at_ms) {
                    // Closed with its window before the stop: it keeps that reason.
                    continue;
                }
                if (same != store.closed.end() && same->closed_at_ms + kSameClosingMs >= r.closed_at_ms) {
                    same->forgotten = false;
                    same->restart = true;
                    if (r.group) same->group = r.group;
                    if (r.cache_expires_ms) same->cache_expires_ms = r.cache_expires_ms;
                    if (!same->last_prompt) same->last_prompt = r.last_prompt;
                    if (r.program) same->program = r.program;
                    store.closed_dirty = true;
                } else {
                    r.forgotten = false;
                    r.restart = true;
                    core::insert_closed_session(store, std::move(r));
                }
                ++counted;
            }
        });
        log::info(kTarget, "sessions open at the last restart kept for Reopen all",
                  {{"n", counted}, {"from_registry", stale.size()}});
        persist_closed_sessions(ctx);
    }
    remove_live_snapshots(*ctx.disk, ctx.data_dir);
}

void discover_and_carry_over(SharedCtx& ctx, const TickServices& s) {
    (void)discover_transcript_sessions(ctx, s);
    RegistrySplit split;
    if (s.registry_dir) {
        split = discover_registry_sessions(ctx, s);
        find_transcript(ctx, s.claude_dir);
        retire_unconfirmed_sessions(ctx, s, split.live);
        raise_registry_prompt_toasts(ctx, s);
    }
    carry_over_restart_sessions(ctx, s, split.stale);
}

}  // namespace tallyhand::app
