#pragma once
// Starting programs on this machine: posix_spawn and xdg-open.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/environment.hpp"
#include "platform/launch.hpp"

namespace tallyhand::platform {

// posix_spawn-based launcher; the opener is xdg-open. Programs are looked up in
// the PATH of `env`, and children inherit `env` (minus and plus what the request
// says): the application passes the environment read at its entry.
class LinuxLauncher final : public Launcher {
public:
    // Over a snapshot of the environment taken now: for tools and tests that
    // are their own program entry.
    LinuxLauncher();
    explicit LinuxLauncher(Environment env);

    Result<std::uint32_t> spawn_detached(const LaunchRequest& job) override;
    Result<RunOutput> run(const LaunchRequest& job) override;
    Result<std::unique_ptr<PipedChild>> start_piped(const LaunchRequest& job) override;
    using Launcher::open_with_desktop;
    Result<void> open_with_desktop(std::string_view target, OpenerEnded ended) override;
    // As `spawn_detached`, and `ended` hears the child's wait status once it
    // has been reaped.
    Result<std::uint32_t> spawn_watched(const LaunchRequest& job, std::function<void(int status)> ended);

private:
    Environment env_;
};

// Resolves a program as LaunchRequest describes, against the given PATH value.
Result<std::filesystem::path> find_program(std::string_view program, std::string_view path_value);
// A sentence for an opener that ended with this wait status.
std::string opener_failure(int status);

}  // namespace tallyhand::platform
