#pragma once
// Facts about the running program and the machine: where our executable is,
// where its installed resources are, our process id, and how long the machine
// has been up (the boot-time test that discards registry files from before the
// last restart).
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/common/result.hpp"

namespace tallyhand::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Full path of the running executable, as the OS reports it.
    virtual Result<std::filesystem::path> executable_path() const = 0;
    // Folder of the installed resources (hook scripts, skill, phone app package):
    // the executable's folder.
    virtual Result<std::filesystem::path> resource_dir() const = 0;
    virtual std::uint32_t current_pid() const = 0;
    // Milliseconds since the machine started, time spent suspended included.
    virtual std::uint64_t uptime_ms() const = 0;
};

const SystemInfo& system_info();

}  // namespace tallyhand::platform
