#pragma once
// `watch_folder`: changes inside one folder as a stream of changed file paths,
// each delivered once after the folder has been quiet for 250 ms, and under a
// steady stream (where that quiet never comes) at most 300 ms after the first
// of them arrived. The spool,
// answers and permission folders each have one. It knows nothing of what the
// files hold.
//
// Three threads serve a watch: the platform watcher's (one for all its
// watches; forwards raw paths), the watch's own debounce thread
// "tallyhand-spool-watcher-debounce" (collects them until the quiet period has
// passed), and the caller's, which reads the output. Removals
// are never reported. When the platform facility lost events (its queue
// overflowed) or its watch broke, the caller receives one `rescan` item: it
// should sweep the folder as it does periodically, at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/channel.hpp"
#include "core/common/clock.hpp"
#include "core/common/log.hpp"
#include "core/common/result.hpp"
#include "platform/folder_watch.hpp"

namespace tallyhand::app {

inline constexpr std::chrono::milliseconds kWatchQuietPeriod{250};
// The longest a path waits for the quiet period: hook events of busy sessions
// arrive closer together than 250 ms, and would otherwise wait for the
// engine's sweep.
inline constexpr std::chrono::milliseconds kWatchMaxWait{300};
inline constexpr std::chrono::milliseconds kWatchIdleWait{3'600'000};
inline constexpr const char* kDebounceThreadName = "tallyhand-spool-watcher-debounce";
// The name the system shows of a folder's debounce thread ("watch-perms"): the
// full name is the same for every folder, and the system keeps 15 bytes.
std::string debounce_thread_os_name(const std::filesystem::path& folder);
// A watch its caller could not make, or that ended, is asked for again this
// often; meanwhile the caller sweeps its folder on a short timer.
inline constexpr std::uint64_t kWatchRetryMs = 30'000;

// One item of the output.
struct FolderChange {
    enum class Kind : unsigned char { path, rescan };
    Kind kind = Kind::path;
    std::filesystem::path path;  // for `path`
    bool operator==(const FolderChange&) const = default;
};

// What the platform watcher's handler hands the debounce thread.
struct RawChange {
    std::filesystem::path path;
    bool rescan = false;  // overflow or a broken watch
};

// The pending set and the deadline of the debounce thread, without the
// thread: paths collect until `quiet` has passed since the last arrival, or
// `max_wait` since the first of them (never less than `quiet`).
class Debouncer {
public:
    explicit Debouncer(std::chrono::milliseconds quiet, std::chrono::milliseconds max_wait = kWatchMaxWait)
        : quiet_ms_(static_cast<std::uint64_t>(quiet.count())),
          max_wait_ms_(static_cast<std::uint64_t>(std::max(quiet, max_wait).count())) {}

    // Adds a path (once; a duplicate still re-arms the deadline, up to the
    // maximum wait).
    void add(const RawChange& change, std::uint64_t now_ms);
    // How long to wait for the next raw change: the idle wait without a
    // deadline, else the time left, never less than 1 ms.
    std::chrono::milliseconds wait(std::uint64_t now_ms) const;
    // A deadline is set and has passed.
    bool due(std::uint64_t now_ms) const;
    // Every pending item (a rescan first), leaving none and no deadline.
    std::vector<FolderChange> take();
    bool collecting() const { return deadline_.has_value(); }

private:
    std::uint64_t quiet_ms_;
    std::uint64_t max_wait_ms_;
    std::uint64_t first_ms_ = 0;  // when the pending batch began
    std::set<std::filesystem::path> pending_;
    bool rescan_ = false;
    std::optional<std::uint64_t> deadline_;
};

// A running watch: keep `watch` for as long as changes are wanted; dropping it
// ends the watch, delivers what was pending and then closes `changes`.
struct FolderWatchStream {
    std::unique_ptr<platform::FolderWatch> watch;
    Receiver<FolderChange> changes;
};

// Creates the folder (owner-only, with missing parents), starts the platform
// watch and the debounce thread. Errors: the folder's or the facility's.
// Panics ("failed to spawn the spool watcher debounce thread: …") when the
// thread cannot start. A folder the program holds is watched `through` the
// path its disk reaches it by (`DiskInterface::reach`), so the watch is on
// the folder held whatever stands at its name; the changes still name
// `folder`'s paths.
Result<FolderWatchStream> watch_folder(platform::FolderWatcher& watcher, const std::filesystem::path& folder,
                                       std::chrono::milliseconds quiet = kWatchQuietPeriod,
                                       const MonotonicClock& clock = SteadyClock::instance(),
                                       const std::filesystem::path& through = {});

// A folder watch that a loop keeps while it runs (the engine's of the spool,
// each prompt thread's of its folder): asked for at start, lost when its
// channel closes or it breaks, and asked for again every `kWatchRetryMs`
// while the loop sweeps the folder on a short timer instead. A watch that
// cannot be made is logged once an outage, and its return once.
class KeptWatch {
public:
    struct Lines {
        std::string_view target;
        std::string failed;                 // ERROR with the error: the watch cannot be made
        std::string fallback;               // WARN after it: what the loop does meanwhile
        std::string back;                   // INFO: the watch runs again
        std::optional<std::string> folder;  // a "folder" field of the last two
    };
    KeptWatch(std::function<Result<FolderWatchStream>()> open, const MonotonicClock* clock, Lines lines);

    // Asks for the watch now; true when it runs.
    bool start();
    // Drops the watch; the next try comes `kWatchRetryMs` from now.
    void lose();
    // The next try comes `kWatchRetryMs` from now (the loop's start).
    void mark_try();
    // Without a watch, the time for the next try has come.
    bool retry_due() const;
    // Marks the try and asks again; true when the watch runs.
    bool retry();
    bool watching() const { return stream_.has_value(); }
    // The running watch's output (only while `watching`).
    Receiver<FolderChange>& changes() { return stream_->changes; }
    // The loop told of the trouble itself (a closed channel, say): a failed
    // try is not logged again, and the return is.
    bool trouble_logged() const { return trouble_logged_; }
    void set_trouble_logged() { trouble_logged_ = true; }

private:
    // One of the lines, with the folder when there is one.
    void tell(log::Level level, const std::string& message) const;

    std::function<Result<FolderWatchStream>()> open_;
    const MonotonicClock* clock_;
    Lines lines_;
    std::optional<FolderWatchStream> stream_;
    std::uint64_t last_try_ = 0;
    bool trouble_logged_ = false;
};

// The platform handler's body: removals, accesses and folders are dropped;
// overflows and errors become one rescan request; every other path is sent.
void forward_changed_paths(const platform::FolderEvent& event, const Sender<RawChange>& raw);

// The debounce thread's body; ends after one last flush when the raw channel
// closes, or when the output's receiver is gone at a flush.
void debounce_paths(Receiver<RawChange> raw, Sender<FolderChange> out, std::chrono::milliseconds quiet,
                    const MonotonicClock& clock);

// Sends every item; false at the first failed send (the receiver is gone),
// dropping the rest.
bool flush_debounced(std::vector<FolderChange> pending, const Sender<FolderChange>& out);

}  // namespace tallyhand::app
