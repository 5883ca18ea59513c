/*
 * Finds an app package through the manifest beside it and later reads its bytes for a device.
 * Finding checks the manifest's fields and the file's kind and size, but not its content. Each
 * hand-out reads the file again and compares its hash, so the two steps may lie far apart in time.
 */
#include "app/phone/app_package.hpp"

#include "app/phone/crypto.hpp"
#include "app/data/log_target.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

// Far above any manifest; a larger file is not one.
constexpr std::uint64_t kManifestMax = 65'536;

// 64 hexadecimal digits are the 32 bytes of a SHA-256; both cases pass, so comparisons must level
// the case.
bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

std::vector<fs::path> phone_app_folders(const fs::path& resource_dir) {
    return {resource_dir / "_up_" / "mobile" / "dist", resource_dir / "mobile" / "dist"};
}

std::optional<PhoneApp> phone_app_in(const disk::DiskInterface& disk, const fs::path& folder,
                                     std::string_view manifest_text) {
    auto v = json::parse(manifest_text);
    if (!v || !v->is_object()) return std::nullopt;
    // Every key is required; null is not a value of any of them.
    for (const char* key : {"versionCode", "versionName", "file", "size", "sha256"})
        if (!v->contains(key) || (*v)[key].is_null()) return std::nullopt;
    PhoneApp app;
    std::string file;
    json::Fields f(*v);
    f.get("versionCode", app.version_code)
        .get("versionName", app.version_name)
        .get("file", file)
        .get("size", app.size)
        .get("sha256", app.sha256);
    // The reads above are chained and judged once here, so `app` may be only partly filled until
    // this passes.
    if (!f.ok()) return std::nullopt;
    // The manifest must name a file directly in its folder. Separators are refused, and the
    // leading-dot test also rules out "..".
    if (file.empty() || file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
        file.front() == '.')
        return std::nullopt;
    if (!is_hex64(app.sha256)) return std::nullopt;
    if (app.size < 1 || app.size > kAppMaxSize) return std::nullopt;
    app.path = folder / file;
    auto facts = disk.stat(app.path);
    // A link is stat'ed as itself; the package must be the file itself.
    if (!facts || facts->kind != disk::EntryKind::regular || facts->size != app.size) return std::nullopt;
    return app;
}

std::optional<PhoneApp> find_phone_app(const disk::DiskInterface& disk, const std::optional<fs::path>& resource_dir) {
    if (!resource_dir) return std::nullopt;
    for (const auto& folder : phone_app_folders(*resource_dir)) {
        // One byte more than allowed is asked for: 65'537 bytes back means too large, whereas a
        // read of exactly the limit could not tell a full file from a cut one.
        auto text = disk.read(folder / kAppManifestFile, kManifestMax + 1);
        if (!text || text->size() > kManifestMax) continue;
        // An unusable manifest in the first folder is no failure; the next folder is still tried.
        if (auto app = phone_app_in(disk, folder, *text)) {
            log::info(kTarget, "phone app ready to hand out (R-66.10)",
                      {{"version", app->version_code}, {"name", app->version_name}});
            return app;
        }
    }
    return std::nullopt;
}

json::Value phone_app_manifest_json(const PhoneApp& app) {
    json::Value v = json::Value::object();
    v["sha256"] = app.sha256;
    v["size"] = app.size;
    v["versionCode"] = app.version_code;
    v["versionName"] = app.version_name;
    return v;
}

std::optional<std::shared_ptr<const std::string>> read_phone_app(const disk::DiskInterface& disk, const PhoneApp& app) {
    // The extra byte shows a file that has grown since the manifest was read; a shorter one fails
    // the same comparison.
    auto bytes = disk.read(app.path, app.size + 1);
    if (!bytes || bytes->size() != app.size) return std::nullopt;
    // Points into `bytes`, so the string may be moved away only after the hash is done.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // The file beside the program may have been swapped since start: hand out
    // only the bytes the manifest vouches for.
    if (sha256_hex({data, bytes->size()}) != text::ascii_lower(app.sha256)) {
        log::warn(kTarget, "phone app package differs from its manifest; not handed out",
                  {{"version", app.version_code}});
        return std::nullopt;
    }
    // Moved, not copied, since a package may be up to 200 MiB; holders of the pointer share one
    // read-only string.
    return std::make_shared<const std::string>(std::move(*bytes));
}

}  // namespace tallyhand::app::phone
