#include "platform/linux/hotkey_linux.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tallyhand::platform {

Result<void> UnavailableHotkeys::register_hotkey(int, std::uint32_t, std::uint32_t) {
    return err(std::string(kHotkeysUnavailable) + ": " + std::string(std::strerror(ENOTSUP)) + " (os error " +
               std::to_string(ENOTSUP) + ")");
}

std::optional<int> UnavailableHotkeys::wait_press() { return std::nullopt; }

}  // namespace tallyhand::platform
