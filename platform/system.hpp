#pragma once
// Facts about the running program and the machine: where our executable is,
// where its installed resources are, our process id, and how long the machine
// has been up (the boot-time test that discards registry files from before the
// last restart).
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/common/result.hpp"
#include "platform/programs.hpp"

namespace tallyhand::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Full path of the running executable, as the OS reports it.
    virtual Result<std::filesystem::path> executable_path() const = 0;
    // The program that users and Claude Code start: the front beside the
    // running executable (programs.hpp). Every command line this program
    // writes down for others names it.
    Result<std::filesystem::path> program_path() const {
        auto exe = executable_path();
        if (!exe) return exe;
        return front_program_beside(*exe);
    }
    // Folder of the installed resources (hook scripts, skill, phone app package):
    // the executable's folder.
    virtual Result<std::filesystem::path> resource_dir() const = 0;
    virtual std::uint32_t current_pid() const = 0;
    // Milliseconds since the machine started, time spent suspended included.
    virtual std::uint64_t uptime_ms() const = 0;
};

const SystemInfo& system_info();

}  // namespace tallyhand::platform
