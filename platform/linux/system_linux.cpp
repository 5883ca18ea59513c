/*
 * Tells where the program lives, its process id and the machine's uptime, through one shared
 * object.
 */
#include "platform/linux/system_linux.hpp"

#include <time.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;

Result<fs::path> LinuxSystemInfo::executable_path() const {
    auto p = running_executable();
    if (!p) return err("could not find the running program's path: " + p.error().message());
    return *p;
}

// The folder that holds the executable; a failed path lookup is passed on.
Result<fs::path> LinuxSystemInfo::resource_dir() const {
    auto exe = executable_path();
    if (!exe) return err(exe.error());
    return exe->parent_path();
}

std::uint32_t LinuxSystemInfo::current_pid() const { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t LinuxSystemInfo::uptime_ms() const {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting through suspend, like the Windows tick count.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

const SystemInfo& system_info() {
    // Built on the first call; C++ runs this initialisation once even when threads race.
    static const LinuxSystemInfo info;
    return info;
}

}  // namespace tallyhand::platform
