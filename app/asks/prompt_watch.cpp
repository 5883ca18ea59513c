// The loop of the `tallyhand-perms` and `tallyhand-answers` threads over
// their folder (prompts.hpp says what it does).
#include "app/asks/prompts.hpp"
#include "app/desktop/notify.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

PromptFolderWatch::PromptFolderWatch(std::shared_ptr<SharedCtx> ctx, PromptServices s, PromptFolder folder)
    : ctx_(std::move(ctx)),
      s_(std::move(s)),
      f_(std::move(folder)),
      // On the folder the run holds, whatever stands at its name.
      watch_([watcher = s_.watcher, disk = s_.disk, folder = f_.folder] {
          return watch_folder(*watcher, folder, kWatchQuietPeriod, SteadyClock::instance(),
                              disk ? disk->reach(folder) : fs::path());
      }, s_.monotonic,
             {kTarget, f_.watch_failed, "rescanning the folder every second; its watch is tried again every 30 s",
              "folder watch started again", f_.folder.string()}) {}

void PromptFolderWatch::start() {
    const std::uint64_t now = s_.monotonic->now_ms();
    last_rescan_ = now;
    watch_.mark_try();
    // The watch first (it makes the folder), then what arrived while the
    // program was not running: nothing slips in between. Without a watch,
    // the first rescan comes a second later and says so should the folder be
    // unreadable too.
    (void)watch_.start();
    (void)f_.scan();
}

void PromptFolderWatch::rescan(bool timed) {
    auto scanned = f_.scan();
    if (timed && f_.at_rescan) f_.at_rescan();
    if (scanned || watch_.watching() || told_) return;
    // Neither watched nor readable: whatever the hooks put there waits unseen.
    told_ = true;
    const std::string reason = scanned.error().message();
    log::error(kTarget, "a prompt folder can be neither watched nor read",
               {{"folder", f_.folder.string()}, {"error", reason}});
    if (ctx_->notifier)
        (void)ctx_->notifier->notify_text(ToastKind::Attention, "folder-" + f_.folder.filename().string(), "Tallyhand",
                                          f_.unreadable + " (" + f_.folder.string() + ": " + reason + ").", false);
}

void PromptFolderWatch::turn() {
    // A watch that is back first looks for what arrived without it.
    if (watch_.retry_due() && watch_.retry()) rescan_soon_ = true;
    const std::uint64_t every = watch_.watching() ? kPromptRescanSeconds * 1000 : kUnwatchedRescanMs;
    const std::uint64_t now = s_.monotonic->now_ms();
    const auto left = std::chrono::milliseconds(now - last_rescan_ >= every ? 0 : last_rescan_ + every - now);
    if (watch_.watching()) {
        bool restart = false;
        auto got = s_.receive(watch_.changes(), left);
        while (got.status == RecvStatus::value) {
            if (got.value->kind == FolderChange::Kind::rescan) {
                restart = true;
            } else if (f_.take) {
                f_.take(got.value->path);
            }
            got = s_.receive(watch_.changes(), std::chrono::milliseconds(0));
        }
        if (got.status == RecvStatus::closed) {
            log::warn(kTarget, "folder watch ended; rescanning the folder every second until it is back",
                      {{"folder", f_.folder.string()}});
            watch_.lose();
        } else if (restart) {
            // The watch lost events or broke (its folder went, say): it starts
            // afresh, and the rescan finds what was missed.
            watch_.lose();
            (void)watch_.start();
            rescan_soon_ = true;
        }
    } else if (left.count() > 0) {
        s_.sleep(left);
    }
    const std::uint64_t after = s_.monotonic->now_ms();
    const bool timed = after - last_rescan_ >= (watch_.watching() ? kPromptRescanSeconds * 1000 : kUnwatchedRescanMs);
    if (!timed && !rescan_soon_) return;
    rescan_soon_ = false;
    if (timed) last_rescan_ = after;
    rescan(timed);
}

void PromptFolderWatch::run() {
    start();
    for (;;) turn();
}

}  // namespace tallyhand::app
