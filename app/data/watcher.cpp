/*
 * Turns raw platform folder events into a debounced stream of changed paths, and keeps such a
 * stream going for a loop. In watch_folder two channels are joined: forward_changed_paths filters
 * events into the first, and a detached thread running debounce_paths gathers them in a Debouncer
 * and sends each finished batch into the second. KeptWatch holds the resulting stream and the
 * function that opens it; it does not retry by itself, so its caller has to poll retry_due and
 * call retry.
 */
#include "app/data/watcher.hpp"

#include <algorithm>

#include "core/common/fs.hpp"
#include "core/common/log.hpp"
#include "core/common/panic.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app {
namespace fs = std::filesystem;

void Debouncer::add(const RawChange& change, std::uint64_t now_ms) {
    if (change.rescan) {
        rescan_ = true;
    } else {
        pending_.insert(change.path);
    }
    // No deadline means a new batch, so its start is taken before the deadline is set. With 250
    // quiet and 300 at most, arrivals at 1000 and 1200 give 1250, then min(1450, 1300) = 1300.
    if (!deadline_) first_ms_ = now_ms;
    deadline_ = std::min(now_ms + quiet_ms_, first_ms_ + max_wait_ms_);
}

std::chrono::milliseconds Debouncer::wait(std::uint64_t now_ms) const {
    if (!deadline_) return kWatchIdleWait;
    // The comparison comes first because a passed deadline would wrap the unsigned difference into
    // a huge wait.
    const std::uint64_t left = *deadline_ > now_ms ? *deadline_ - now_ms : 0;
    return std::chrono::milliseconds(std::max<std::uint64_t>(left, 1));
}

bool Debouncer::due(std::uint64_t now_ms) const { return deadline_ && now_ms >= *deadline_; }

std::vector<FolderChange> Debouncer::take() {
    std::vector<FolderChange> out;
    out.reserve(pending_.size() + 1);
    if (rescan_) out.push_back({FolderChange::Kind::rescan, {}});
    // The set hands paths out in path order, not in order of arrival.
    for (const auto& p : pending_) out.push_back({FolderChange::Kind::path, p});
    pending_.clear();
    rescan_ = false;
    // Without this reset the next add would keep the old batch's start and come due too early.
    deadline_.reset();
    return out;
}

void forward_changed_paths(const platform::FolderEvent& event, const Sender<RawChange>& raw) {
    using K = platform::FolderEventKind;
    switch (event.kind) {
        case K::remove:
        case K::access:
            return;
        case K::overflow:
        case K::error:
            // Something was missed or the watch broke: the caller's sweep finds it.
            (void)raw.send(RawChange{{}, true});
            return;
        default:
            break;
    }
    // Tested after the switch, so an overflow or error still asks for a rescan even when the event
    // is about a folder.
    if (event.folder) return;
    for (const auto& p : event.paths) {
        if (!raw.send(RawChange{p, false})) return;
    }
}

bool flush_debounced(std::vector<FolderChange> pending, const Sender<FolderChange>& out) {
    for (auto& c : pending) {
        if (!out.send(std::move(c))) return false;
    }
    return true;
}

void debounce_paths(Receiver<RawChange> raw, Sender<FolderChange> out, std::chrono::milliseconds quiet,
                    const MonotonicClock& clock) {
    Debouncer d(quiet);
    for (;;) {
        auto got = raw.recv_for(d.wait(clock.now_ms()));
        switch (got.status) {
            case RecvStatus::value:
                d.add(*got.value, clock.now_ms());
                // A steady stream never lets the wait time out.
                if (d.due(clock.now_ms()) && !flush_debounced(d.take(), out)) return;
                break;
            case RecvStatus::closed:
                (void)flush_debounced(d.take(), out);
                return;
            case RecvStatus::timeout:
                // The idle wait also ends here with nothing pending; no deadline is set then, and
                // the loop just waits again.
                if (!d.due(clock.now_ms())) break;
                if (!flush_debounced(d.take(), out)) return;
                break;
        }
    }
}

std::string debounce_thread_os_name(const fs::path& folder) {
    // A path ending in a separator has no filename: "/data/perms/" takes "perms" from its parent
    // path.
    const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    // "watch-" takes 6 of the 15 bytes, so 9 are left for the folder: "permissions" becomes
    // "watch-permissio".
    return ("watch-" + name.string()).substr(0, 15);
}

Result<FolderWatchStream> watch_folder(platform::FolderWatcher& watcher, const fs::path& folder,
                                       std::chrono::milliseconds quiet, const MonotonicClock& clock,
                                       const fs::path& through) {
    if (auto ec = disk::make_private_dirs(through.empty() ? folder : through))
        return err("cannot create " + folder.string() + ": " + ec.message() + " (os error " +
                   std::to_string(ec.value()) + ")");
    auto [raw_tx, raw_rx] = make_channel<RawChange>();
    // The handler takes over the only sender made here, so the debounce thread sees its input
    // close once the handler is destroyed.
    auto forward = [tx = std::move(raw_tx)](const platform::FolderEvent& e) { forward_changed_paths(e, tx); };
    auto w = through.empty() || through == folder ? watcher.watch(folder, std::move(forward))
                                                  : watcher.watch_through(folder, through, std::move(forward));
    if (!w) return err(w.error());
    auto [out_tx, out_rx] = make_channel<FolderChange>();
    // The clock is captured by reference and the thread is detached, so the clock must outlive the
    // thread, not just this call.
    auto t = spawn_named(kDebounceThreadName, debounce_thread_os_name(folder),
                         [rx = std::make_shared<Receiver<RawChange>>(std::move(raw_rx)), tx = std::move(out_tx), quiet,
                          &clock]() mutable { debounce_paths(std::move(*rx), std::move(tx), quiet, clock); });
    if (!t) panic("failed to spawn the spool watcher debounce thread: " + t.error());
    t->detach();
    return FolderWatchStream{std::move(*w), std::move(out_rx)};
}

KeptWatch::KeptWatch(std::function<Result<FolderWatchStream>()> open, const MonotonicClock* clock, Lines lines)
    : open_(std::move(open)), clock_(clock), lines_(std::move(lines)) {}

bool KeptWatch::start() {
    // An empty opener counts as a failed try, with the same logging and retries as a real one.
    auto stream = open_ ? open_() : Result<FolderWatchStream>(err("no folder watcher"));
    if (!stream) {
        if (!trouble_logged_) {
            log::error(lines_.target, lines_.failed, {{"error", stream.error()}});
            tell(log::Level::Warn, lines_.fallback);
            trouble_logged_ = true;
        }
        return false;
    }
    stream_.emplace(std::move(*stream));
    // The return is announced only after a logged failure, so an untroubled first start stays
    // quiet.
    if (trouble_logged_) {
        tell(log::Level::Info, lines_.back);
        trouble_logged_ = false;
    }
    return true;
}

void KeptWatch::tell(log::Level level, const std::string& message) const {
    if (lines_.folder)
        log::emit(level, lines_.target, message, {{"folder", *lines_.folder}});
    else
        log::emit(level, lines_.target, message, {});
}

void KeptWatch::lose() {
    stream_.reset();
    mark_try();
}

void KeptWatch::mark_try() { last_try_ = clock_->now_ms(); }

bool KeptWatch::retry_due() const {
    const std::uint64_t now = clock_->now_ms();
    // The first comparison guards the unsigned subtraction. A try at 5'000 makes the next due at
    // 35'000.
    return !stream_ && now > last_try_ && now - last_try_ >= kWatchRetryMs;
}

bool KeptWatch::retry() {
    // Marked before the attempt, so a failed one also waits the whole interval, counted from its
    // beginning.
    mark_try();
    return start();
}

}  // namespace tallyhand::app
