#pragma once
// The phone app package the installer places among the program's resources:
// found once at start from its manifest, offered to devices in "ready", and
// handed out on "getApp" only when the bytes read match the manifest's hash.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/phone/link.hpp"
#include "core/common/json_fwd.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app::phone {

inline constexpr const char* kAppManifestFile = "remote.json";
inline constexpr std::uint64_t kAppMaxSize = 209'715'200;  // 200 MiB

// The candidate folders below the resource folder, in the order they are tried.
std::vector<std::filesystem::path> phone_app_folders(const std::filesystem::path& resource_dir);

// The package described by the manifest text in `folder`, when the manifest
// is well formed and the file there has the manifest's size.
std::optional<PhoneApp> phone_app_in(const disk::DiskInterface& disk, const std::filesystem::path& folder,
                                     std::string_view manifest_text);

// The first usable package of the candidate folders; none without a resource
// folder or a usable manifest (nothing is logged for a missing package).
std::optional<PhoneApp> find_phone_app(const disk::DiskInterface& disk,
                                       const std::optional<std::filesystem::path>& resource_dir);

// {"sha256","size","versionCode","versionName"}: what devices are told.
json::Value phone_app_manifest_json(const PhoneApp& app);

// The package's bytes for one hand-out: the whole file, and only when it has
// the manifest's size and its SHA-256 equals the manifest's (either case).
std::optional<std::shared_ptr<const std::string>> read_phone_app(const disk::DiskInterface& disk, const PhoneApp& app);

}  // namespace tallyhand::app::phone
