#pragma once
// Starting programs on this machine: posix_spawn and xdg-open.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/launch.hpp"

namespace tallyhand::platform {

// posix_spawn-based launcher; the opener is xdg-open.
class LinuxLauncher final : public Launcher {
public:
    Result<std::uint32_t> spawn_detached(const LaunchRequest& job) override;
    Result<RunOutput> run(const LaunchRequest& job) override;
    Result<void> open_with_desktop(std::string_view target) override;
};

// Resolves a program as LaunchRequest describes, against the given PATH value.
Result<std::filesystem::path> find_program(std::string_view program, std::string_view path_value);

// Our own environment as (name, value) pairs, for callers that decide which
// variables a child must not inherit.
std::vector<std::pair<std::string, std::string>> environment_snapshot();

}  // namespace tallyhand::platform
