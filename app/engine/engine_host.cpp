#include "app/engine/engine_host.hpp"

#include <algorithm>

#include "app/history/closed_sessions.hpp"
#include "app/data/data_dir.hpp"
#include "app/history/session_names.hpp"
#include "app/data/log_target.hpp"
#include "app/desktop/notify.hpp"
#include "app/shared/shared_ctx.hpp"
#include "core/common/log.hpp"
#include "core/hooks_config.hpp"
#include "core/log_target.hpp"
#include "core/naming.hpp"
#include "core/spool_name.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

namespace {

// Installed hook files are small; anything larger is not one of ours.
constexpr std::uint64_t kMaxHookFileBytes = 16ull << 20;
// What the installer and the refresh give each copy: owner-only, runnable.
constexpr std::uint32_t kHookFileMode = 0700;

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Remembered files

bool AppliedFiles::add(const Key& key) {
    if (!keys_.insert(key).second) return false;
    order_.push_back(key);
    while (order_.size() > kAppliedFilesKept) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

void AppliedFiles::erase(const Key& key) {
    if (keys_.erase(key) == 0) return;
    order_.erase(std::find(order_.begin(), order_.end(), key));
}

void AppliedFiles::keep_only(const std::set<fs::path>& present) {
    std::erase_if(keys_, [&](const Key& k) { return !present.count(std::get<0>(k)); });
    std::erase_if(order_, [&](const Key& k) { return !present.count(std::get<0>(k)); });
}

// ---------------------------------------------------------------------------
// Start-up

EngineHost::EngineHost(std::shared_ptr<SharedCtx> ctx, EngineServices services)
    : ctx_(std::move(ctx)),
      s_(std::move(services)),
      spool_(ctx_->data_dir / kSpoolFolder),
      quarantine_(ctx_->data_dir / kQuarantineFolder),
      spool_watch_(
          [open = s_.watch_folder, spool = spool_] {
              return open ? open(spool) : Result<FolderWatchStream>(err("no folder watcher"));
          },
          s_.steady,
          {kTarget, "spool watcher failed to start",
           "sweeping the spool every second; the watch is tried again every 30 s", "spool watcher started again",
           std::nullopt}) {
    if (s_.on_prompt_added)
        s_.on_prompt_added([nudge = nudge_] {
            nudge->prompt_added = true;
            std::function<void()> wake;
            {
                std::lock_guard lk(nudge->mu);
                wake = nudge->wake;
            }
            if (wake) wake();
        });
}

void EngineHost::load_names() {
    auto names = load_session_names(*ctx_->disk, ctx_->data_dir);
    if (names.empty()) return;
    ctx_->store.with([&](core::SessionStore& store) {
        for (const auto& [id, name] : names) {
            auto row = store.sessions.find(id);
            if (row == store.sessions.end()) continue;
            row->second.custom_name = name;
            core::refresh_title(row->second);
        }
        store.custom_names = std::move(names);
    });
}

void EngineHost::load_closed_list() {
    auto loaded = load_closed_sessions(*ctx_->disk, ctx_->data_dir);
    const Settings settings = s_.toasts.settings();
    const std::uint64_t max_count = settings.closed_max_count;
    const std::uint64_t max_age = std::uint64_t{settings.closed_keep_days} * kMsPerDay;

    ctx_->store.with([&](core::SessionStore& store) {
        store.closed_max_count = max_count;
        store.closed_max_age_ms = max_age;
        if (core::prune_closed_sessions(store.closed, max_count, max_age, store.now_ms())) store.closed_dirty = true;
        if (loaded.empty()) return;
        for (auto& r : loaded) {
            if (r.title.empty() || r.title[0] != '<') continue;
            if (auto derived = core::title_from_text(r.title)) r.title = core::clean_title(*derived);
        }
        core::sort_closed_newest_first(loaded);
        std::set<std::string> seen;
        std::erase_if(loaded, [&](const core::ClosedSession& r) { return !seen.insert(r.id).second; });
        if (core::prune_closed_sessions(loaded, max_count, max_age, store.now_ms())) store.closed_dirty = true;
        store.closed = std::move(loaded);
    });
}

std::optional<EngineHost::Replayed> EngineHost::replay_quietly(const char* failure_message) {
    auto replay = core::replay_spool(*ctx_->disk, spool_, quarantine_, s_.wall->now_ms());
    if (!replay) {
        log::warn(kTarget, failure_message, {{"error", replay.error().message()}});
        return std::nullopt;
    }
    Replayed out{0, replay->quarantined, replay->discarded_old};
    for (const auto& [event, path] : replay->events) {
        if (remembered(path)) continue;
        (void)apply_and_delete(event, path);  // no toast for an event from before
        ++out.applied;
    }
    return out;
}

std::vector<std::string> EngineHost::refresh_hook_scripts(bool restore_missing) {
    std::vector<std::string> updated;
    const fs::path dest = ctx_->data_dir / kHooksFolder;
    // Nothing is installed while the folder is missing; refreshing makes no folder.
    auto dest_facts = ctx_->disk->stat(dest);
    if (!dest_facts || dest_facts->kind != disk::EntryKind::directory) return updated;
    disk::DiskInterface& disk = *ctx_->disk;
    const auto source = s_.hook_scripts_source ? s_.hook_scripts_source() : std::nullopt;

    // Claude Code runs these as the user: a copy someone else owns, or can
    // still reach through a second name, is never left in place, even with
    // the right bytes. Without a source to replace it from, it only goes.
    auto trusted = [&](const fs::path& path, const disk::EntryInfo& facts) {
        const auto refused = disk::untrusted(facts);
        if (!refused) return true;
        log::warn(kTarget, "installed hook file is not the user's own",
                  {{"path", path.string()}, {"reason", disk::refusal_text(refused)}});
        // No rename replaces a folder another user made at the name: it
        // goes aside first, and the copy is written where it stood.
        if (!source || facts.kind == disk::EntryKind::directory)
            (void)core::quarantine_spool_file(disk, path, quarantine_);
        return false;
    };
    // `installed_only`: a copy that is missing is not made; only the
    // installer puts a script in place.
    auto refresh = [&](const char* name, bool installed_only) {
        const fs::path target = dest / name;
        auto facts = disk.stat(target);
        if (!facts && installed_only) return;
        const bool same = facts && trusted(target, *facts) && (facts->mode == 0 || facts->mode == kHookFileMode);
        if (!source) return;
        auto bytes = disk.read(*source / name, kMaxHookFileBytes);
        if (!bytes) return;
        if (same) {
            auto current = disk.read_own(target, kMaxHookFileBytes + 1);
            if (current && *current == *bytes) return;
        }
        // Replaced by a rename, so whatever held the old file's other names
        // keeps only the old file.
        if (s_.write_hook_file && s_.write_hook_file(target, *bytes)) updated.emplace_back(name);
    };
    // The POSIX script runs the helper it finds beside itself, so the helper
    // is brought up to date first, and one the source no longer ships goes.
    if (!source || disk.stat(*source / kHookHelperName)) {
        if (restore_missing || disk.stat(dest / core::kShellScript)) refresh(kHookHelperName, !source);
    } else if (disk.stat(dest / kHookHelperName)) {
        (void)disk.remove(dest / kHookHelperName);
    }
    for (const char* name : kHookScriptNames) refresh(name, !restore_missing);
    if (!updated.empty()) log::info(kTarget, "installed hook scripts refreshed", {{"updated", join(updated)}});
    return updated;
}

void EngineHost::start_periodic_threads() {
    for (const auto& t : s_.periodic_threads) {
        if (!t.body) {
            log::debug(kTarget, "periodic thread not part of this build", {{"thread", t.name}});
            continue;
        }
        auto started = s_.start_thread(t.name, t.body);
        if (!started) log::warn(kTarget, t.failure_message, {{"error", started.error()}});
    }
}

bool EngineHost::start_watch() {
    if (!spool_watch_.start()) return false;
    std::lock_guard lk(nudge_->mu);
    nudge_->wake = spool_watch_.changes().nudger();
    return true;
}

void EngineHost::lose_watch() {
    {
        std::lock_guard lk(nudge_->mu);
        nudge_->wake = nullptr;
    }
    spool_watch_.lose();
}

void EngineHost::start_up() {
    load_names();
    load_closed_list();
    // The prune at load may have changed the list; the file follows it.
    persist_closed_sessions(*ctx_);

    if (auto replayed = replay_quietly("spool replay failed"))
        log::info(kTarget, "spool replay complete",
                  {{"replayed", replayed->applied},
                   {"quarantined", replayed->quarantined},
                   {"discarded_old", replayed->discarded_old}});
    if (s_.discover_sessions) s_.discover_sessions();
    if (s_.carry_over_sessions) s_.carry_over_sessions();
    (void)refresh_hook_scripts();
    if (s_.push_ui_state) s_.push_ui_state();
    start_periodic_threads();

    spool_watch_.mark_try();
    if (start_watch()) {
        // Files that arrived between the replay and the watch.
        if (auto swept = replay_quietly("startup gap re-drain failed"); swept && swept->applied > 0) {
            log::info(kTarget, "startup replay\u2192watch gap swept (R-3.5)", {{"swept", swept->applied}});
            if (s_.push_ui_state) s_.push_ui_state();
        }
    }
    last_tick_ = s_.steady->now_ms();
    last_sweep_ = s_.steady->now_ms();
    last_ask_check_ = s_.steady->now_ms();
    last_prompt_check_ = s_.steady->now_ms();
}

// ---------------------------------------------------------------------------
// Files

std::optional<AppliedFiles::Key> EngineHost::key_of(const fs::path& path) const {
    auto facts = ctx_->disk->stat(path);
    if (!facts) return std::nullopt;
    return AppliedFiles::Key{path, facts->size, facts->mtime_ns};
}

bool EngineHost::remembered(const fs::path& path) {
    if (applied_.empty()) return false;
    auto key = key_of(path);
    if (!key || !applied_.contains(*key)) return false;
    // Applied already; only the deletion is left to do.
    if (ctx_->disk->remove(path)) applied_.erase(*key);
    return true;
}

void EngineHost::delete_applied(const fs::path& path, const std::optional<AppliedFiles::Key>& key) {
    auto removed = ctx_->disk->remove(path);
    if (removed || removed.error() == std::errc::no_such_file_or_directory) return;
    if (!key || !applied_.add(*key)) return;
    log::warn(kTarget, "failed to delete an applied spool file; its event is not applied again",
              {{"path", path.string()}, {"error", removed.error().message()}});
}

std::vector<core::Toast> EngineHost::apply_and_delete(const core::HookEvent& event, const fs::path& path) {
    // The facts before the deletion identify the file should it stay.
    const auto key = key_of(path);
    // The transcript a row without a prompt takes its title from is read
    // between two holds of the table, not under it.
    const std::optional<core::TranscriptWant> want =
        ctx_->store.see([&](const core::SessionStore& store) { return core::transcript_wanted(store, event); });
    std::optional<core::TranscriptLook> look;
    if (want) look = core::look_for_latest_prompt(*ctx_->disk, want->path, want->promptless);
    std::vector<core::Toast> toasts =
        ctx_->store.with([&](core::SessionStore& store) { return core::apply_event(store, event, look); });
    delete_applied(path, key);
    return toasts;
}

bool EngineHost::ingest_spool_file(const fs::path& path) {
    if (!core::is_spool_event_file(path)) return false;
    const std::uint64_t now = s_.wall->now_ms();
    if (!ctx_->disk->stat(path)) return false;
    if (remembered(path)) return false;
    auto read = core::read_spool_file(*ctx_->disk, path, now);
    switch (read.kind) {
        case core::SpoolRead::Kind::Event:
            after_ingest(*ctx_, s_.toasts, apply_and_delete(read.event, path));
            return true;
        case core::SpoolRead::Kind::Malformed:
            log::warn(core::kEventsLog, "quarantining malformed spool file",
                      {{"path", path.string()}, {"err", read.error.text()}});
            if (auto moved = core::quarantine_spool_file(*ctx_->disk, path, quarantine_); !moved)
                log::warn(kTarget, "failed to ingest spool file",
                          {{"error", moved.error().message()}, {"path", path.string()}});
            return false;
        case core::SpoolRead::Kind::Stale:
            (void)ctx_->disk->remove(path);
            return false;
        case core::SpoolRead::Kind::Unread:
            // The safety sweep reads it again.
            log::warn(core::kEventsLog, "spool file could not be read now; left for the next sweep",
                      {{"path", path.string()}, {"err", read.error.text()}});
            return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The loop

bool EngineHost::due(std::uint64_t since, std::uint64_t seconds) const {
    return core::elapsed_ms(s_.steady->now_ms(), since) / 1000 >= seconds;
}

std::chrono::milliseconds EngineHost::next_wait() const {
    if (prompts_open_) return kEngineWait;
    if (!spool_watch_.watching()) return kUnwatchedEngineWait;
    const std::uint64_t now = s_.steady->now_ms();
    std::uint64_t wait = static_cast<std::uint64_t>(kRestingEngineWait.count());
    const auto until_due = [&](std::uint64_t since, std::uint64_t seconds) {
        const std::uint64_t passed = core::elapsed_ms(now, since);
        wait = std::min(wait, passed >= seconds * 1000 ? 0 : seconds * 1000 - passed);
    };
    until_due(last_tick_, kTickEverySeconds);
    until_due(last_sweep_, kWatchedSweepEverySeconds);
    if (s_.asks_empty && !s_.asks_empty()) until_due(last_ask_check_, kAskCheckEverySeconds);
    return std::chrono::milliseconds(wait);
}

void EngineHost::after_batch() {
    // A session that ended goes to disk now, not at the next tick: a quit in
    // between would leave the next start only Claude Code's files, which name
    // no program to resume it with. Nothing is written when nothing closed.
    persist_closed_sessions(*ctx_);
    if (s_.push_ui_state) s_.push_ui_state();
    if (s_.drop_prompts_of_ended_sessions) s_.drop_prompts_of_ended_sessions();
}

bool EngineHost::young(const fs::path& path, std::uint64_t now_ms) const {
    auto facts = ctx_->disk->stat(path);
    if (!facts) return false;
    const auto grace = static_cast<std::int64_t>(kWatcherGrace.count());
    const std::int64_t age = static_cast<std::int64_t>(now_ms) - facts->mtime_ns / 1'000'000;
    // A time far ahead of the clock says nothing about the file's age: not young.
    return age > -grace && age < grace;
}

bool EngineHost::sweep(SweepKind kind) {
    const std::uint64_t now = s_.wall->now_ms();
    auto replay = core::replay_spool(*ctx_->disk, spool_, quarantine_, now);
    if (!replay) {
        log::warn(kTarget, "spool safety-net sweep failed", {{"error", replay.error().message()}});
        if (!watching()) tell_spool_unreadable(replay.error().message());
        return false;
    }
    if (!applied_.empty()) {
        std::set<fs::path> present;
        for (const auto& e : replay->events) present.insert(e.second);
        applied_.keep_only(present);
    }
    std::vector<const std::pair<core::HookEvent, fs::path>*> fresh;
    for (const auto& e : replay->events) {
        if (remembered(e.second)) continue;
        // The watcher reports a file once the folder has been quiet for a moment; until then it is its own.
        if (kind == SweepKind::regular && young(e.second, now)) continue;
        fresh.push_back(&e);
    }
    if (fresh.empty()) return false;
    if (kind != SweepKind::unwatched)
        log::warn(kTarget, "spool safety-net sweep ingested files the live watcher missed (R-2.5/R-3.5)",
                  {{"recovered", fresh.size()}});
    for (const auto* e : fresh) after_ingest(*ctx_, s_.toasts, apply_and_delete(e->first, e->second));
    after_batch();
    return true;
}

void EngineHost::tell_spool_unreadable(const std::string& reason) {
    if (spool_unreadable_told_) return;
    spool_unreadable_told_ = true;
    log::error(kTarget, "the spool folder can be neither watched nor read",
               {{"folder", spool_.string()}, {"error", reason}});
    if (ctx_->notifier)
        (void)ctx_->notifier->notify_text(ToastKind::Attention, "folder-spool", "Tallyhand",
                                          "Tallyhand cannot read its spool folder, so what your sessions do does not "
                                          "reach it until it can (" +
                                              spool_.string() + ": " + reason + ").",
                                          false);
}

void EngineHost::check_ask_window() {
    if (!s_.asks_empty || s_.asks_empty()) return;
    if (s_.ask_window_visible && s_.ask_window_visible()) return;
    if (s_.show_ask_window) s_.show_ask_window();
}

bool EngineHost::data_folder_gone() {
    if (left_) return true;
    if (!s_.data_folder_replaced || !s_.data_folder_replaced()) return false;
    left_ = true;
    lose_watch();
    if (s_.leave_replaced_data_folder) s_.leave_replaced_data_folder();
    return true;
}

void EngineHost::keep_held_folders() {
    if (!s_.renew_held_folders || !due(last_folder_check_, kHeldFoldersEverySeconds)) return;
    last_folder_check_ = s_.steady->now_ms();
    for (const auto& name : s_.renew_held_folders()) {
        if (name == kSpoolFolder) {
            // The watch is on the folder that was held until now.
            lose_watch();
            (void)start_watch();
            sweep_soon_ = SweepKind::rescan;
        } else if (name == kHooksFolder) {
            (void)refresh_hook_scripts(true);
        }
    }
}

void EngineHost::turn() {
    // Whoever put another folder in its place chose every file in it: nothing
    // is read from it or written to it.
    // Looked at once a turn, after the wait and before anything is read: a
    // look per step would cost a system call each for nothing at rest.
    const auto wait = next_wait();
    if (left_) {
        if (s_.sleep) s_.sleep(wait);
        return;
    }
    if (spool_watch_.retry_due()) {
        if (data_folder_gone()) return;
        spool_watch_.mark_try();
        // A watch that is back sweeps at once for what arrived without it.
        if (start_watch()) sweep_soon_ = SweepKind::unwatched;
    }

    bool changed = false;
    bool rescan = false;
    if (spool_watch_.watching()) {
        auto got = s_.receive(spool_watch_.changes(), wait);
        if (data_folder_gone()) return;
        while (got.status == RecvStatus::value) {
            if (got.value->kind == FolderChange::Kind::rescan) {
                rescan = true;
            } else {
                changed = ingest_spool_file(got.value->path) || changed;
            }
            got = s_.receive(spool_watch_.changes(), std::chrono::milliseconds(0));
        }
        if (got.status == RecvStatus::closed) {
            if (!spool_watch_.trouble_logged())
                log::warn(kTarget, "spool watcher channel closed; sweeping the spool every second until it is back");
            spool_watch_.set_trouble_logged();
            lose_watch();
        }
    } else {
        if (s_.sleep) s_.sleep(wait);
        if (data_folder_gone()) return;
    }
    if (changed) after_batch();
    // Before a broken watch is made again: the swap that broke it is put right first.
    keep_held_folders();

    if (rescan) {
        // The watch lost events or broke: start it afresh and sweep at once.
        lose_watch();
        (void)start_watch();
        sweep_soon_ = SweepKind::rescan;
    }
    if (sweep_soon_ || due(last_sweep_, watching() ? kWatchedSweepEverySeconds : kSweepEverySeconds)) {
        const SweepKind kind = sweep_soon_.value_or(watching() ? SweepKind::regular : SweepKind::unwatched);
        sweep_soon_.reset();
        last_sweep_ = s_.steady->now_ms();
        (void)sweep(kind);
    }
    if (due(last_tick_, kTickEverySeconds)) {
        last_tick_ = s_.steady->now_ms();
        if (s_.maintenance_tick) s_.maintenance_tick();
    }
    if (due(last_ask_check_, kAskCheckEverySeconds)) {
        last_ask_check_ = s_.steady->now_ms();
        check_ask_window();
    }
    // A prompt added while the loop rested is looked at from now on, at the
    // pace of an open one.
    if (nudge_->prompt_added.exchange(false)) prompts_open_ = true;
    if (s_.check_open_prompts && core::elapsed_ms(s_.steady->now_ms(), last_prompt_check_) >= kPromptCheckMs) {
        last_prompt_check_ = s_.steady->now_ms();
        prompts_open_ = s_.check_open_prompts();
    }
}

void EngineHost::run() {
    start_up();
    for (;;) turn();
}

}  // namespace tallyhand::app
