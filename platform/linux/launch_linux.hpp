#pragma once
// Starting programs on this machine: posix_spawn and xdg-open.
#include <filesystem>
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
    Result<void> open_with_desktop(std::string_view target) override;

private:
    Environment env_;
};

// Resolves a program as LaunchRequest describes, against the given PATH value.
Result<std::filesystem::path> find_program(std::string_view program, std::string_view path_value);

}  // namespace tallyhand::platform
