#pragma once
// The mark by which the hook scripts tell that a running Tallyhand watches
// this data folder: an advisory lock on "running.lock" in the data folder,
// held for the whole run. A hook asked for a permission decision tests the
// lock without waiting; when nobody holds it, it returns at once and Claude
// Code asks in the terminal instead of waiting for an answer that cannot come.
// The operating system drops the lock with the process, so a crashed or killed
// Tallyhand never leaves a stale mark behind.
#include <filesystem>
#include <memory>

namespace tallyhand::app {

inline constexpr const char* kRunningMarkFile = "running.lock";

// Holds the mark until destroyed.
class RunningMark {
public:
    explicit RunningMark(int fd) : fd_(fd) {}
    ~RunningMark();
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    int fd_;
};

// Takes the mark for `data_dir` (exclusive lock; a hook's test of it lasts
// microseconds, so a busy lock is retried for up to a second). A failure is
// logged and the run goes on without the mark: the hooks then hand permission
// prompts to the terminal.
std::unique_ptr<RunningMark> hold_running_mark(const std::filesystem::path& data_dir);

// Whether some process holds the mark for `data_dir`, tested as the hooks test
// it (a shared lock, never waited for).
bool running_mark_held(const std::filesystem::path& data_dir);

}  // namespace tallyhand::app
