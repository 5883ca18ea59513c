#pragma once
// The process table on this machine: /proc and signals.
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
};

}  // namespace tallyhand::platform
