#pragma once
// The process table on this machine: /proc and signals.
#include <map>
#include <mutex>

#include "platform/process.hpp"

namespace tallyhand::platform {

// This machine: /proc for the snapshot, SIGKILL for termination (a killed
// process reports the signal, not `exit_code`). Ended processes that wait to be
// reaped are not listed, so they never look alive.
class LinuxProcessControl final : public ProcessControl {
public:
    Result<std::vector<ProcessEntry>> list() const override;
    std::optional<ProcessEntry> info(std::uint32_t pid) const override;
    bool has_exited(std::uint32_t pid) const override;
    bool terminate(std::uint32_t pid, std::uint32_t exit_code) override;
    // A Claude Code process read once is followed through a pidfd until it
    // ends (whether or not a later call asks about it), with what that read
    // showed, so asking again about the same processes is one poll.
    Result<std::map<std::uint32_t, ClaudeProcess>> claude_among(const std::set<std::uint32_t>& pids) const override;
    // Each process is read once and then followed through a pidfd until it
    // ends, so asking again about the same processes is one poll.
    std::set<ProcessMark> ended_among(const std::set<ProcessMark>& processes) const override;
    // Clock ticks since boot, as /proc counts a process's start.
    std::optional<std::uint64_t> created_at_now() const override;

    LinuxProcessControl() = default;
    LinuxProcessControl(const LinuxProcessControl&) = delete;
    LinuxProcessControl& operator=(const LinuxProcessControl&) = delete;
    ~LinuxProcessControl() override;

private:
    mutable std::mutex follow_mu_;
    struct Followed {
        int fd = -1;
        ClaudeProcess seen;
    };
    mutable std::map<std::uint32_t, Followed> followed_;
    // Those of `ended_among`, apart: its callers ask about other processes.
    mutable std::mutex marks_mu_;
    mutable std::map<ProcessMark, int> marks_;
};

}  // namespace tallyhand::platform
