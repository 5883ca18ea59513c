// The loop of the `tallyhand-perms` and `tallyhand-answers` threads over
// their folder (prompts.hpp says what it does).
#include "app/asks/prompts.hpp"
#include "app/desktop/notify.hpp"
#include "core/common/log.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

PromptFolderWatch::PromptFolderWatch(std::shared_ptr<SharedCtx> ctx, PromptServices s, PromptFolder folder)
    : ctx_(std::move(ctx)), s_(std::move(s)), f_(std::move(folder)) {}

bool PromptFolderWatch::start_watch() {
    auto stream = watch_folder(*s_.watcher, f_.folder);
    if (!stream) {
        if (!trouble_logged_) {
            log::error(kTarget, f_.watch_failed, {{"error", stream.error()}});
            log::warn(kTarget, "rescanning the folder every second; its watch is tried again every 30 s",
                      {{"folder", f_.folder.string()}});
            trouble_logged_ = true;
        }
        return false;
    }
    stream_.emplace(std::move(*stream));
    if (trouble_logged_) {
        log::info(kTarget, "folder watch started again", {{"folder", f_.folder.string()}});
        trouble_logged_ = false;
    }
    return true;
}

void PromptFolderWatch::lose_watch() {
    stream_.reset();
    last_try_ = s_.monotonic->now_ms();
}

void PromptFolderWatch::start() {
    const std::uint64_t now = s_.monotonic->now_ms();
    last_rescan_ = now;
    last_try_ = now;
    // The watch first (it makes the folder), then what arrived while the
    // program was not running: nothing slips in between. Without a watch,
    // the first rescan comes a second later and says so should the folder be
    // unreadable too.
    (void)start_watch();
    (void)f_.scan();
}

void PromptFolderWatch::rescan(bool timed) {
    auto scanned = f_.scan();
    if (timed && f_.at_rescan) f_.at_rescan();
    if (scanned || stream_ || told_) return;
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
    if (!stream_ && s_.monotonic->now_ms() - last_try_ >= kWatchRetryMs) {
        last_try_ = s_.monotonic->now_ms();
        // A watch that is back first looks for what arrived without it.
        if (start_watch()) rescan_soon_ = true;
    }
    const std::uint64_t every = stream_ ? kPromptRescanSeconds * 1000 : kUnwatchedRescanMs;
    const std::uint64_t now = s_.monotonic->now_ms();
    const auto left = std::chrono::milliseconds(now - last_rescan_ >= every ? 0 : last_rescan_ + every - now);
    if (stream_) {
        bool restart = false;
        auto got = s_.receive(stream_->changes, left);
        while (got.status == RecvStatus::value) {
            if (got.value->kind == FolderChange::Kind::rescan) {
                restart = true;
            } else if (f_.take) {
                f_.take(got.value->path);
            }
            got = s_.receive(stream_->changes, std::chrono::milliseconds(0));
        }
        if (got.status == RecvStatus::closed) {
            log::warn(kTarget, "folder watch ended; rescanning the folder every second until it is back",
                      {{"folder", f_.folder.string()}});
            lose_watch();
        } else if (restart) {
            // The watch lost events or broke (its folder went, say): it starts
            // afresh, and the rescan finds what was missed.
            lose_watch();
            (void)start_watch();
            rescan_soon_ = true;
        }
    } else if (left.count() > 0) {
        s_.sleep(left);
    }
    const std::uint64_t after = s_.monotonic->now_ms();
    const bool timed = after - last_rescan_ >= (stream_ ? kPromptRescanSeconds * 1000 : kUnwatchedRescanMs);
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
