#pragma once
// The paired devices and their file, `devices.json` in the phone folder: one
// pretty JSON array of `Device` objects in list order, "[]" when empty.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app::phone {

inline constexpr const char* kDevicesFile = "devices.json";

struct Device {
    std::string id;    // 16 lower-case hex characters
    std::string name;  // cleaned at pairing
    std::string key;   // base64 SubjectPublicKeyInfo; signs "auth" and "pair"
    std::uint64_t paired_at_ms = 0;
    std::optional<std::uint64_t> last_seen_ms;
    std::optional<std::string> last_ip;
    std::optional<std::string> action_key;  // signs actions; none: the device cannot act
    bool operator==(const Device&) const = default;
};

// `id`, `name`, `key` and `pairedAtMs` are required; the others may be
// missing or null; unknown keys are ignored. One bad entry fails the whole text.
Result<std::vector<Device>> parse_devices(std::string_view text);
// Keys in the fixed order, absent optional members left out.
std::string encode_devices(const std::vector<Device>& devices);

// The list in `dir`; missing, unreadable or malformed gives an empty list.
std::vector<Device> load_devices(const disk::DiskInterface& disk, const std::filesystem::path& dir);
// Writes the whole list (creating `dir` owner-only); the OS error's text on failure.
Result<void> save_devices(disk::DiskInterface& disk, const std::filesystem::path& dir,
                          const std::vector<Device>& devices);

// A device name as the handshake stores it: characters below U+0020 and
// U+007F to U+009F dropped, and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) too, since the popup shows the
// name next to Allow and Deny; then the first 40 characters. Invalid UTF-8
// sequences are dropped as well.
std::string clean_device_name(std::string_view name);

}  // namespace tallyhand::app::phone
