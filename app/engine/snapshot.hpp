#pragma once
// The open-sessions snapshot: every 30 s "tallyhand-restart" writes the
// sessions seen open during the last 2 minutes (but none a /clear ended: its
// Claude Code goes on under another id) to `live-sessions.json`,
// keeping the previous readable copy as `live-sessions.prev.json`, so that
// after the machine restarts the next start can offer them for reopening. The
// same pass prunes the Recently closed list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/data_folder_names.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/sync.hpp"
#include "core/engine.hpp"

namespace tallyhand::platform {
class ProcessControl;
}

namespace tallyhand::app {

struct SharedCtx;

inline constexpr const char* kSnapshotThreadName = "tallyhand-restart";
inline constexpr const char* kLiveSnapshotFile = own_name("live-sessions.json");
inline constexpr const char* kPrevSnapshotFile = own_name("live-sessions.prev.json");
inline constexpr std::uint64_t kSnapshotPeriodMs = 30'000;
inline constexpr std::uint64_t kSnapshotKeepMs = 120'000;
// A pass that finds the same sessions open (and the same ones ended) as the
// file holds writes nothing, unless the file's times are this old: after a
// crash they say when the sessions were last seen open.
inline constexpr std::uint64_t kSnapshotRefreshMs = 600'000;

// The Claude Code process a session ran in when the snapshot was written: its
// pid and start time (0 when the listing does not say).
struct SnapshotProcess {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    bool operator==(const SnapshotProcess&) const = default;
};

struct Snapshot {
    std::uint64_t saved_at_ms = 0;
    std::vector<core::ClosedSession> sessions;
    // Session id -> its process, for the sessions whose process is known
    // (the key "processes", which readers of the two keys above pass over):
    // the next start tells by it a session that ended from one whose process
    // runs on under another id (a /clear while the program was stopped).
    std::map<std::string, SnapshotProcess> processes;
    bool operator==(const Snapshot&) const = default;
};

// Pretty JSON, two-space indent: {"savedAtMs": …, "sessions": […]}, and
// "processes" when some are known.
std::string serialize_snapshot(const Snapshot& snapshot);
// An object with both keys in any order (others skipped) or the two-element
// array form; a leading byte-order mark is dropped. Anything else is none.
std::optional<Snapshot> parse_snapshot(std::string_view text);
std::optional<Snapshot> deserialize_snapshot(const disk::DiskInterface& disk, const std::filesystem::path& path);
// Deletes both files; every error is ignored.
void remove_live_snapshots(disk::DiskInterface& disk, const std::filesystem::path& data_dir);

struct SnapshotServices {
    const Clock* wall = &SystemClock::instance();
    // Tells, at the system's quit, which sessions' processes still run; none:
    // every open row counts.
    std::shared_ptr<platform::ProcessControl> processes;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> push_ui_state;
    // Set by the tray's quit: write nothing from then on.
    std::function<bool()> quit_requested = [] { return false; };
};

class OpenSessionsSnapshot {
public:
    OpenSessionsSnapshot(std::shared_ptr<SharedCtx> ctx, SnapshotServices services);
    void pass();
    // The system's quit: one last snapshot of the sessions open now, written
    // at once and kept; the passes after it write nothing. Only the sessions
    // whose Claude Code runs at this moment are in it: one ended on purpose
    // (/exit, Ctrl-D, its window closed) shortly before is no session to
    // reopen. Safe from any thread, also while a pass runs.
    void keep_for_next_start();
    [[noreturn]] void run();

private:
    void prune_closed();
    // `fresh`: write even when the sessions are those of the file; `at_stop`:
    // only the sessions open now whose process runs.
    void write_locked(std::uint64_t now, bool fresh, bool at_stop = false);

    std::shared_ptr<SharedCtx> ctx_;
    SnapshotServices s_;
    // Held by a pass's snapshot and by the system's quit.
    struct WriteTurn {};
    Mutex<WriteTurn> mutex_{"open-sessions snapshot", LockId::snapshot};
    bool kept_ = false;
    // id -> (row, seen at)
    std::map<std::string, std::pair<core::ClosedSession, std::uint64_t>> recent_rows_;
    // The sessions of the last snapshot written, the open ones without their times, and when it
    // was written.
    std::optional<std::vector<core::ClosedSession>> written_rows_;
    std::uint64_t written_at_ = 0;
    // The hash of the bytes last written: the file still holding them is
    // kept as the previous snapshot without being parsed again.
    std::optional<std::size_t> written_hash_;
};

}  // namespace tallyhand::app
