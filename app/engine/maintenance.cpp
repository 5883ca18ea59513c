/*
 * Brings the session table into line with what the registry files, the running processes and the
 * transcripts' modification times say, then does the rest of the periodic upkeep. `run` sets the
 * order: registry values go onto the rows, closed sessions that still run come back, the dead are
 * marked and later retired, and after that come prompts, folders, titles, caches and saving.
 * Process tables and transcript times are gathered before the store is locked and then applied to
 * the rows under the lock. A process table with `error` set means nothing is known of the
 * processes, so by it no session is revived and no row with a pid dies.
 */
#include "app/engine/maintenance.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/data/data_folder_room.hpp"
#include "app/data/log_target.hpp"
#include "app/engine/cache_timers.hpp"
#include "app/history/closed_sessions.hpp"
#include "app/engine/engine_toasts.hpp"
#include "app/engine/housekeeping.hpp"
#include "app/history/session_names.hpp"
#include "app/shared/shared_ctx.hpp"
#include "app/history/transcript_facts.hpp"
#include "app/history/transcripts.hpp"
#include "app/terminal/terminal_tables.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/log_target.hpp"
#include "core/naming.hpp"
#include "core/reports.hpp"
#include "platform/process.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

// Transcript times are read before the store is locked: looking at a few
// hundred files must not keep ingest and the UI push waiting behind a tick.
class TranscriptTimes {
public:
    static TranscriptTimes read(SharedCtx& ctx) {
        std::vector<std::string> paths;
        ctx.store.see([&](const core::SessionStore& store) {
            paths.reserve(store.sessions.size());
            for (const auto& [id, row] : store.sessions) {
                if (row.transcript_path) paths.push_back(*row.transcript_path);
            }
        });
        TranscriptTimes t(ctx);
        for (auto& p : paths) {
            auto mtime = file_mtime_ms(transcript_disk(ctx), p);
            // A failed look is kept as an empty time, so `of` answers none for that path without
            // going back to the disk while the store is locked. Sessions sharing a path keep the
            // first time read. The path is moved only after its time was taken.
            t.times_.emplace(std::move(p), mtime);
        }
        return t;
    }

    std::optional<std::uint64_t> of(const core::TrackedSession& row) const {
        if (!row.transcript_path) return std::nullopt;
        if (auto it = times_.find(*row.transcript_path); it != times_.end()) return it->second;
        // A path learnt since the times were read.
        return file_mtime_ms(transcript_disk(ctx_), *row.transcript_path);
    }

private:
    explicit TranscriptTimes(SharedCtx& ctx) : ctx_(ctx) {}
    // Held by reference for the late lookup in `of`, so the context must outlive this object.
    SharedCtx& ctx_;
    std::unordered_map<std::string, std::optional<std::uint64_t>> times_;
};

namespace {

void refresh_transcript_times(const TranscriptTimes& times, core::SessionStore& store) {
    for (auto& [id, row] : store.sessions) {
        // A time that cannot be read leaves the row's earlier one standing.
        if (auto t = times.of(row)) row.transcript_mtime_ms = *t;
    }
}

// Both callers log after `set_shown`, so `entered_at` is when the status now shown began; it
// equals `now` if the status has just changed. An unknown transcript time is left out of the
// entry.
void log_recovery(const char* message, const core::TrackedSession& row, std::optional<std::uint64_t> mtime,
                  std::uint64_t now) {
    if (mtime) {
        log::debug(
            core::kEngineLog, message,
            {{"session_id", row.session_id}, {"entered_at", row.status_since_ms}, {"mtime", *mtime}, {"now", now}});
    } else {
        log::debug(core::kEngineLog, message,
                   {{"session_id", row.session_id}, {"entered_at", row.status_since_ms}, {"now", now}});
    }
}

// The time restarts only on a real change. The recovery rules measure from `status_since_ms`, so
// restarting it for an unchanged status would keep putting off their thresholds.
void set_shown(core::TrackedSession& row, core::Status shown, std::uint64_t now) {
    if (row.status != shown) {
        row.status = shown;
        row.status_since_ms = now;
    }
}

// Working on the transcript's word holds only while the transcript grows, so the time seen is
// stored and the watch armed. With 5000 stored, a next look that finds 6000 stores that and leaves
// the row working; one that finds 5000 again demotes it.
void promote(core::TrackedSession& row, std::uint64_t mtime, std::uint64_t now) {
    row.raw_status = core::Status::Working;
    row.watch_armed = true;
    row.watch_mtime_ms = mtime;
    row.dead_since_ms.reset();
    set_shown(row, row.pending_human > 0 ? core::Status::Attention : core::Status::Working, now);
    log_recovery("transcript recovery promote", row, mtime, now);
}

// The raw status becomes idle in every case, while the shown one follows what is still open: a
// waiting person comes before a busy session, and that before running subagents. A row with `busy`
// set and two subagents is therefore shown as working, and as waiting once `busy` is cleared.
void demote(core::TrackedSession& row, std::optional<std::uint64_t> mtime, std::uint64_t now) {
    row.raw_status = core::Status::Idle;
    row.watch_armed = false;
    row.watch_mtime_ms.reset();
    row.dead_since_ms.reset();
    core::Status shown = core::Status::Idle;
    if (row.pending_human > 0) {
        shown = core::Status::Attention;
    } else if (row.busy) {
        shown = core::Status::Working;
    } else if (row.subagents > 0) {
        shown = core::Status::Waiting;
    }
    set_shown(row, shown, now);
    log_recovery("transcript recovery demote", row, mtime, now);
}

// Corrects a status whose hook event never came, by whether the transcript is being written. Each
// call takes at most one step: demote, promote, or note a newer time. Rows with an open question
// or permission prompt are left alone, since the person's answer decides those.
void recover_from_transcript(const TranscriptTimes& times, core::TrackedSession& row, std::uint64_t now) {
    using core::Status;
    if (row.pending_human != 0) return;
    const bool demotion_check = row.raw_status == Status::Working || (row.raw_status == Status::Idle && row.busy);
    if (demotion_check) {
        if (!row.watch_armed) {
            // A hook set it working. Claude Code writes its transcript at
            // every step of a turn, and a long tool keeps the registry at
            // "busy"; a session quiet past both lost the event that ended
            // its turn.
            const auto mtime = times.of(row);
            // All three times must be old, so the most recent of them decides: a row with an old
            // transcript and an old last event still stays working if its status changed a moment
            // ago. An unreadable transcript proves no quiet and demotes nothing here.
            if (row.raw_status == Status::Working && !row.registry_busy && row.subagents == 0 && mtime &&
                core::elapsed_ms(now, *mtime) >= kQuietTurnMs &&
                core::elapsed_ms(now, row.last_event_ms) >= kQuietTurnMs &&
                core::elapsed_ms(now, row.status_since_ms) >= kQuietTurnMs)
                demote(row, mtime, now);
            return;
        }
        const auto mtime = times.of(row);
        // An armed row stays working only on proof of a new write. If the time is unchanged, or
        // can no longer be read, control falls through to the demotion.
        if (row.transcript_path && mtime && row.watch_mtime_ms != mtime) {
            row.watch_mtime_ms = mtime;  // still being written
            return;
        }
        demote(row, mtime, now);
        return;
    }
    if (row.raw_status == Status::Idle) {
        if (row.subagents > 0) return;
        const auto mtime = times.of(row);
        // The margin keeps a write that lands just after the row went idle from turning it back to
        // working. With idle since 10,000 and a margin of M, the transcript must have been written
        // at 10,000 + M or later.
        if (mtime && *mtime >= row.status_since_ms + kTranscriptActivityMarginMs) promote(row, *mtime, now);
        return;
    }
    // This covers attention raised by a notification alone, which has no prompt of its own to be
    // answered. Writing well after it began shows that the session went on, so both marks are
    // cleared before the row is promoted.
    if (row.raw_status == Status::Attention && row.notification_attention && row.attention_since_ms) {
        const auto mtime = times.of(row);
        if (mtime && *mtime >= *row.attention_since_ms + kTranscriptActivityMarginMs) {
            row.notification_attention = false;
            row.attention_since_ms.reset();
            promote(row, *mtime, now);
        }
    }
}

// When the session last ended as far as the table knows: its tombstone or its
// newest closed record.
std::optional<std::uint64_t> ended_at(const core::SessionStore& store, const std::string& id) {
    std::optional<std::uint64_t> when;
    if (auto t = store.tombstones.find(id); t != store.tombstones.end()) when = t->second;
    for (const auto& c : store.closed) {
        if (c.id == id) {
            // The later of the two times wins: a tombstone of 900 and a record closed at 1200 give
            // 1200. Stopping at the first match relies on `closed` holding newer records before
            // older ones. With neither source the result is none, and `revive` passes the session
            // over.
            when = std::max(when.value_or(0), c.closed_at_ms);
            break;
        }
    }
    return when;
}

// What a revived row is titled by until its hooks and transcript speak: its
// conversation's prompt as its closed entry kept it, as the row was titled
// before it closed; Claude Code's own name only when the person gave it (a
// name Claude Code derived stays below the prompt, as for any row).
std::string revived_title_text(const core::SessionStore& store, const core::RegistryEntry& e) {
    for (const auto& c : store.closed) {
        if (c.id != e.session_id) continue;
        // A title the person gave is not handed on as if it were a prompt. Such a record yields
        // its last prompt if it has one, and otherwise leaves the choice to the registry entry's
        // name below.
        if (!c.user_named && !c.title.empty() && c.title != core::kNoTitle) return c.title;
        if (c.last_prompt) return *c.last_prompt;
        break;
    }
    const bool user = e.name_source && text::iequals_ascii(text::trim(*e.name_source), "user");
    return user ? e.name.value_or("") : std::string();
}

}  // namespace

// Reads every process, so `names` covers the whole machine, while `claude` and `programs` hold
// Claude Code processes only. If the listing fails, just `error` is set and the maps stay empty,
// so callers must look at `error` before taking an absent pid for an ended process.
ProcessTable take_process_table(const platform::ProcessControl& processes) {
    ProcessTable table;
    auto listed = processes.list();
    if (!listed) {
        table.error = listed.error();
        return table;
    }
    for (auto& p : *listed) {
        if (platform::is_claude_code(p)) {
            table.claude.emplace(p.pid, p.created_at);
            if (!p.exe.empty()) table.programs.emplace(p.pid, p.exe);
        }
        // Moving the name out comes last, because `is_claude_code` needs the process record whole.
        table.names.emplace(p.pid, std::move(p.name));
    }
    return table;
}

// Asks only about the given pids and leaves `names` empty, so `process_image_name` finds nothing
// in such a table. A pid absent here either runs no Claude Code or was never asked about; the
// caller's set must cover every pid it will judge.
ProcessTable take_process_table(const platform::ProcessControl& processes, const std::set<std::uint32_t>& pids) {
    ProcessTable table;
    auto found = processes.claude_among(pids);
    if (!found) {
        table.error = found.error();
        return table;
    }
    for (const auto& [pid, p] : *found) {
        table.claude.emplace(pid, p.created_at);
        if (!p.exe.empty()) table.programs.emplace(pid, p.exe);
    }
    return table;
}

bool runs_claude_code(const ProcessTable& table, std::uint32_t pid, std::optional<std::uint64_t> started) {
    auto it = table.claude.find(pid);
    if (it == table.claude.end()) return false;
    // The start time tells a process from a later owner of the same pid. If the table has pid 42
    // started at 7000, then 7000 matches and 6500 does not. A time that is absent or 0 on either
    // side is unknown, and the pid alone decides.
    return !started || *started == 0 || it->second == 0 || it->second == *started;
}

// A start time of 0 is given as none, so that a row is never tied to an unknown time.
std::optional<std::uint64_t> claude_start_time(const ProcessTable& table, std::uint32_t pid) {
    auto it = table.claude.find(pid);
    if (it == table.claude.end() || it->second == 0) return std::nullopt;
    return it->second;
}

std::optional<std::string> process_image_name(const ProcessTable& table, std::uint32_t pid) {
    auto it = table.names.find(pid);
    if (it == table.names.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> boot_time_ms(std::uint64_t now_ms, std::uint64_t uptime_ms) {
    // A clock behind the uptime would wrap the unsigned subtraction into a huge time. In the plain
    // case, now 1,000,000 and uptime 400,000 give 600,000.
    if (now_ms < uptime_ms) return std::nullopt;
    return now_ms - uptime_ms;
}

std::vector<core::RegistryEntry> live_registry_entries(const TickServices& s, std::uint64_t now_ms) {
    if (!s.registry_dir || !s.load_registry) return {};
    auto entries = s.load_registry(*s.registry_dir);
    const auto boot = boot_time_ms(now_ms, s.uptime_ms ? s.uptime_ms() : 0);
    // Without a usable boot time no entry can be judged stale, so all are kept.
    if (!boot) return entries;
    return core::drop_stale_registry_entries(std::move(entries), *boot);
}

ProcessTable registry_process_table(const TickServices& s, const std::vector<core::RegistryEntry>& entries) {
    if (!s.processes) return ProcessTable{{}, std::string("no process table in this build"), {}, {}};
    std::set<std::uint32_t> pids;
    for (const auto& e : entries)
        if (e.pid) pids.insert(*e.pid);
    return take_process_table(*s.processes, pids);
}

bool entry_runs(const ProcessTable& table, const core::RegistryEntry& e) {
    // False also covers an entry without a pid and a failed listing, so it means "not known to
    // run" and not "ended". Callers that act on false must rule those cases out first.
    return e.pid && !table.error && runs_claude_code(table, *e.pid, e.proc_start);
}

std::vector<core::RegistryEntry> registry_by_session(const std::vector<core::RegistryEntry>& entries,
                                                     const ProcessTable& table) {
    return core::one_entry_per_session(entries, [&](const core::RegistryEntry& e) { return entry_runs(table, e); });
}

std::vector<core::RegistryEntry> entries_for_rows(const core::SessionStore& store,
                                                  std::vector<core::RegistryEntry> entries, const ProcessTable& table) {
    // Without a listing nothing is known of the processes.
    if (table.error) return entries;
    // Keeps the leftover file of an ended process from overwriting a row that belongs to another
    // one. With the row on pid 10, an entry for pid 20 is dropped if 20 does not run and kept if
    // it does; an entry for pid 10 is kept either way.
    std::erase_if(entries, [&](const core::RegistryEntry& e) {
        if (!e.pid || entry_runs(table, e)) return false;
        auto it = store.sessions.find(e.session_id);
        return it != store.sessions.end() && it->second.claude_pid && *it->second.claude_pid != *e.pid;
    });
    return entries;
}

void apply_registry_to_rows(core::SessionStore& store, const std::vector<core::RegistryEntry>& entries,
                            const ProcessTable& table) {
    auto applied = entries_for_rows(store, entries, table);
    // Rows that died with another process than the one that runs their
    // conversation now.
    std::vector<const core::RegistryEntry*> wake;
    // The rows are picked before the registry is applied, because both tests need the row as it
    // stood. A dead row of pid 10 is woken by a running entry with pid 20, but not by one with pid
    // 10. `wake` points into `applied`, which must stay unchanged until the loop below is done.
    for (const auto& e : applied) {
        auto it = store.sessions.find(e.session_id);
        if (it == store.sessions.end() || it->second.raw_status != core::Status::Dead) continue;
        if (entry_runs(table, e) && it->second.claude_pid != e.pid) wake.push_back(&e);
    }
    core::apply_registry(store, applied);
    const std::uint64_t now = store.now_ms();
    for (const auto* e : wake) {
        auto& row = store.sessions.at(e->session_id);
        row.raw_status = core::registry_status(e->status);
        row.dead_since_ms.reset();
        // A watch left over from the earlier process would let `recover_from_transcript` judge the
        // woken row by an old transcript time.
        row.watch_armed = false;
        row.watch_mtime_ms.reset();
        // Worked out last, from the row's fields as just reset.
        row.status = core::effective_status(row);
        row.status_since_ms = now;
        log::info(kTarget, "a session declared ended runs on in another process",
                  {{"session_id", row.session_id}, {"pid", *e->pid}});
    }
}

MaintenanceTick::MaintenanceTick(std::shared_ptr<SharedCtx> ctx, TickServices services)
    : ctx_(std::move(ctx)), s_(std::move(services)) {}

std::optional<std::vector<core::RegistryEntry>> MaintenanceTick::registry_pass() {
    return registry_pass(TranscriptTimes::read(*ctx_));
}

std::optional<std::vector<core::RegistryEntry>> MaintenanceTick::registry_pass(const TranscriptTimes& times) {
    // None means there is no registry to read, and `run` then skips the revival; an empty list
    // means it was read and held nothing usable.
    if (!s_.registry_dir) return std::nullopt;
    const auto read = live_registry_entries(s_, s_.wall->now_ms());
    const ProcessTable table = registry_process_table(s_, read);
    auto kept = registry_by_session(read, table);
    ctx_->store.with([&](core::SessionStore& store) {
        refresh_transcript_times(times, store);
        apply_registry_to_rows(store, kept, table);
    });
    return kept;
}

// Brings back a session that has no row but a known end, if a registry entry newer than that end
// names a process still running Claude Code. Sessions the table never knew are not adopted here.
std::vector<std::string> MaintenanceTick::revive(const std::vector<core::RegistryEntry>& entries,
                                                 const ProcessTable& table) {
    std::vector<std::string> revived;
    if (table.error) return revived;  // an unknown machine revives nothing
    ctx_->store.with([&](core::SessionStore& store) {
        for (const auto& e : entries) {
            if (store.sessions.contains(e.session_id)) continue;
            const auto ended = ended_at(store, e.session_id);
            if (!ended) continue;
            // A report from before the end says nothing about now: its pid
            // may have been handed to another program since.
            if (!e.updated_at || *e.updated_at <= *ended) continue;
            if (!e.pid) continue;
            if (!runs_claude_code(table, *e.pid, e.proc_start)) continue;
            store.tombstones.erase(e.session_id);
            core::adopt_session(store, e.session_id, e.cwd, std::nullopt, core::registry_status(e.status),
                                revived_title_text(store, e), e.updated_at.value_or(store.now_ms()));
            (void)core::apply_registry_entry(store, e);
            revived.push_back(e.session_id);
        }
    });
    if (!revived.empty()) {
        std::string ids;
        for (const auto& id : revived) ids += (ids.empty() ? "" : ", ") + id;
        log::info(kTarget, "running sessions brought back from closed", {{"revived", "[" + ids + "]"}});
    }
    return revived;
}

std::vector<std::string> MaintenanceTick::liveness_pass(const ProcessTable& table) {
    return liveness_pass(table, TranscriptTimes::read(*ctx_));
}

// Within one lock, idle and busy are settled first, then the transcripts correct the status, then
// rows without a living process are marked dead, and last the long dead move to the closed list.
// Returns the ids that were marked dead in this pass.
std::vector<std::string> MaintenanceTick::liveness_pass(const ProcessTable& table, const TranscriptTimes& times) {
    std::vector<std::string> died;
    ctx_->store.with([&](core::SessionStore& store) {
        refresh_transcript_times(times, store);
        std::uint64_t now = store.now_ms();
        for (auto& [id, row] : store.sessions) {
            (void)core::refresh_busy(row, now);
            (void)core::infer_idle_from_registry(row, now);
        }
        now = store.now_ms();
        for (auto& [id, row] : store.sessions) recover_from_transcript(times, row, now);

        now = store.now_ms();
        for (auto& [id, row] : store.sessions) {
            // A dead row that still counts an open prompt is looked at again, so that its counters
            // are cleared. `liveness_pids` applies the same test and must be changed together with
            // this one.
            if (row.raw_status == core::Status::Dead && row.pending_human == 0) continue;
            bool alive = false;
            if (row.claude_pid) {
                // Without a listing nothing is known of the process: leave it be.
                if (table.error) continue;
                alive = runs_claude_code(table, *row.claude_pid, row.claude_started);
                // A pid that only a hook named is tied to the process seen now,
                // so a later owner of the pid does not keep the row.
                if (alive && !row.claude_started) row.claude_started = claude_start_time(table, *row.claude_pid);
            } else {
                // With no pid to ask about, a recent registry report or a recent transcript write
                // is enough to count as alive. A row with neither, or with both unknown, is marked
                // dead.
                const auto mtime = times.of(row);
                const bool transcript_recent = mtime && core::elapsed_ms(now, *mtime) <= kTranscriptRecencyMs;
                const bool registry_recent =
                    row.registry_updated_ms && core::elapsed_ms(now, *row.registry_updated_ms) <= kRegistryRecencyMs;
                alive = registry_recent || transcript_recent;
            }
            if (alive) continue;
            row.notification_attention = false;
            row.attention_since_ms.reset();
            row.raw_status = core::Status::Dead;
            row.status = core::Status::Dead;
            // With the count at 0 the next pass skips the row, so `dead_since_ms` stays put and
            // the retirement delay can run out.
            row.pending_human = 0;
            row.subagents = 0;
            row.busy = false;
            row.status_since_ms = now;
            row.dead_since_ms = now;
            died.push_back(id);
        }
        store.ended_ids.insert(store.ended_ids.end(), died.begin(), died.end());
        // The closed list's file takes the dead at once (see
        // `closed_list_to_save`): a restart may come before their retirement.
        if (!died.empty()) store.closed_dirty = true;

        now = store.now_ms();
        // The ids are collected first, since removing a session while walking the map would
        // invalidate the iterator in use. A row marked dead above has an age of 0 here and waits
        // out the delay.
        std::vector<std::string> retire;
        for (const auto& [id, row] : store.sessions) {
            if (core::awaits_retirement(row) && core::elapsed_ms(now, *row.dead_since_ms) >= kRetirementDelayMs)
                retire.push_back(id);
        }
        for (const auto& id : retire) {
            auto row = core::remove_session(store, id);
            // The closed record gets the time of death, not the later moment of retirement.
            if (row) core::record_closed_session(store, *row, *row->dead_since_ms);
        }
    });
    return died;
}

// Logs only when the state changes: two failures followed by two successes give one warning and
// one notice. Both looks of a tick share the flag.
void MaintenanceTick::log_listing(const ProcessTable& table) {
    if (table.error) {
        if (!listing_failed_)
            log::warn(kTarget, "could not list the running processes; liveness by process id skipped this tick",
                      {{"error", *table.error}});
        listing_failed_ = true;
    } else if (listing_failed_) {
        log::info(kTarget, "the running processes can be listed again");
        listing_failed_ = false;
    }
}

void remember_programs(SharedCtx& ctx, const ProcessTable& table) {
    if (table.error) return;
    std::vector<std::pair<std::string, std::string>> seen;
    std::set<std::string> known;
    ctx.store.with([&](core::SessionStore& store) {
        for (auto& [id, row] : store.sessions) {
            // Noted before the checks below, so a dead row's id still counts as known, though its
            // pid is no longer trusted to name its program.
            known.insert(id);
            if (!row.claude_pid || row.raw_status == core::Status::Dead) continue;
            if (auto it = table.programs.find(*row.claude_pid); it != table.programs.end()) {
                seen.emplace_back(id, it->second);
                // The row takes it into its closed entry and the snapshot,
                // so it outlives this run.
                row.program = it->second;
            }
        }
        for (const auto& c : store.closed)
            if (!c.forgotten) known.insert(c.id);
    });
    // Called after the store's lock is released, with the ids still known and the programs seen
    // now.
    ctx.terminal_tables->refresh_programs(known, std::move(seen));
}

// Turns the prompts the registry pass noted into attention toasts. Requests are built under the
// lock and sent after it, so a slow notification does not hold up the store.
void raise_registry_prompt_toasts(SharedCtx& ctx, const TickServices& s) {
    std::vector<ToastRequest> requests;
    const bool asked = ctx.store.with([&](core::SessionStore& store) {
        if (store.registry_prompt_ids.empty()) return false;
        const std::uint64_t now = store.now_ms();
        for (const auto& id : store.registry_prompt_ids) {
            auto it = store.sessions.find(id);
            if (it == store.sessions.end() || it->second.status != core::Status::Attention) continue;
            auto& times = it->second.toast_times;
            if (auto last = times.find(core::kToastAttention);
                last != times.end() && core::elapsed_ms(now, last->second) <= core::kToastThrottleMs)
                continue;
            // Stamped before the settings are consulted, so a toast that the settings hold back
            // still uses up the throttle time.
            times[core::kToastAttention] = now;
            requests.push_back({id, core::project_label(it->second.cwd), std::string(core::kAttentionFallback),
                                std::nullopt, ToastKind::Attention});
        }
        // Cleared even for ids that were skipped or throttled; they are not tried again on the
        // next tick.
        store.registry_prompt_ids.clear();
        return true;
    });
    if (!asked) return;
    if (requests.empty() || !s.notify) return;
    if (s.settings && !s.settings().notify_attention) return;
    const bool suppress = s.popup_in_view ? s.popup_in_view() : false;
    for (const auto& r : requests) s.notify(r, suppress);
}

// Leaves out sessions that have a row, as `revive` skips them too. A session that loses its row
// after this look is absent from the table and is not revived in this tick.
std::set<std::uint32_t> MaintenanceTick::revival_pids(const std::vector<core::RegistryEntry>& entries) {
    std::set<std::uint32_t> pids;
    ctx_->store.see([&](const core::SessionStore& store) {
        for (const auto& e : entries)
            if (e.pid && !store.sessions.contains(e.session_id)) pids.insert(*e.pid);
    });
    return pids;
}

// Must name the pid of every row `liveness_pass` will judge. A pid left out would be absent from
// the table, look like an ended process and cost a running session its row.
std::set<std::uint32_t> MaintenanceTick::liveness_pids() {
    std::set<std::uint32_t> pids;
    ctx_->store.see([&](const core::SessionStore& store) {
        for (const auto& [id, row] : store.sessions)
            if (row.claude_pid && !(row.raw_status == core::Status::Dead && row.pending_human == 0))
                pids.insert(*row.claude_pid);
    });
    return pids;
}

void MaintenanceTick::run() {
    // The disk may fill while nothing of ours writes: the hooks' files are
    // what is lost first.
    if (ctx_->data_room) ctx_->data_room->look();
    if (ctx_->transcript_facts) {
        std::vector<fs::path> transcripts;
        for (const auto& [id, path] : ctx_->store.transcript_paths())
            if (path && !path->empty()) transcripts.emplace_back(*path);
        ctx_->transcript_facts->keep_watching(transcripts);
    }
    // One look at the transcripts serves both passes.
    const auto times = TranscriptTimes::read(*ctx_);
    // 1-2: registry and revival. Only the processes the two passes ask about are
    // read, never the machine's whole list.
    if (auto kept = registry_pass(times)) {
        const ProcessTable first =
            s_.processes ? take_process_table(*s_.processes, revival_pids(*kept)) : ProcessTable{};
        log_listing(first);
        (void)revive(*kept, first);
    }
    // 3: liveness on a second look.
    const ProcessTable second = s_.processes ? take_process_table(*s_.processes, liveness_pids())
                                             : ProcessTable{{}, std::string("no process table in this build")};
    // This table was asked for after the revival, so it covers the pids of rows brought back in
    // this tick.
    log_listing(second);
    (void)liveness_pass(second, times);
    // Comes after the liveness pass, so rows just found dead no longer pass on a program.
    remember_programs(*ctx_, second);
    raise_registry_prompt_toasts(*ctx_, s_);

    // 4-5: prompts past their time.
    expire_asks(*ctx_, s_);
    // Runs before `expire_perms`, so a prompt already decided in the terminal leaves as answered
    // there and not as timed out.
    drop_perms_decided_in_terminal(*ctx_, s_);
    expire_perms(*ctx_, s_);
    // 6
    if (s_.drop_prompts_of_ended_sessions) s_.drop_prompts_of_ended_sessions();
    // Read once, so the token table and both cache steps below follow the same settings even if
    // they change during the tick.
    const Settings settings = s_.settings ? s_.settings() : Settings{};
    refresh_usage_table(*ctx_, settings.show_token_stats, usage_read_);
    find_transcript(*ctx_, s_.claude_dir);
    // 7-9
    cap_spool_folders(*ctx_, s_);
    persist_session_names(*ctx_);
    check_closed_titles(*ctx_, s_, kTitleCheckBudgetMs);
    // 10-12
    refresh_status_info(*ctx_, s_, &status_seen_);
    if (const std::uint64_t now = s_.wall->now_ms();
        !captures_pruned_at_ || core::elapsed_ms(now, *captures_pruned_at_) >= kCapturePruneEveryMs) {
        (void)prune_status_captures(*ctx_, now);
        // Set whatever the pruning returned, so a failed attempt also waits the full interval.
        // With no time stored yet, the first tick prunes at once.
        captures_pruned_at_ = now;
    }
    if (settings.auto_wake_cache) auto_wake_caches(*ctx_, s_, settings);
    if (settings.notify_cache) warn_cold_caches(*ctx_, s_);
    // 13
    persist_closed_sessions(*ctx_);
    // Pushed after the other steps, so the interface gets the state the whole tick led to.
    if (s_.push_ui_state) s_.push_ui_state();
    log::debug(kTickLog, "maintenance tick done");
}

}  // namespace tallyhand::app
