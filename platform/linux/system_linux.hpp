#pragma once
// Program and machine facts on this machine.
#include "platform/system.hpp"

namespace tallyhand::platform {

// This machine's facts (/proc/self/exe, CLOCK_BOOTTIME).
class LinuxSystemInfo final : public SystemInfo {
public:
    Result<std::filesystem::path> executable_path() const override;
    Result<std::filesystem::path> resource_dir() const override;
    std::uint32_t current_pid() const override;
    std::uint64_t uptime_ms() const override;
};

}  // namespace tallyhand::platform
