/*
 * Keeps the list of paired devices as JSON text and moves it to and from disk as a whole. Loading
 * reads the file up to a size limit and hands the text to the parser; saving encodes the full list
 * and replaces the file in one call. Nothing is cached here, so the caller's vector is the working
 * copy and a change lasts only once it is saved. The name filter stands apart from that path and
 * works on text alone.
 */
#include "app/phone/devices.hpp"

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/utf8.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

// 4 << 20 is 4,194,304 bytes. The read asks for one byte more, so a text of exactly this size
// loads and one a byte longer is refused.
constexpr std::uint64_t kMaxDevicesBytes = 4 << 20;

bool dropped_from_name(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

Result<std::vector<Device>> parse_devices(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return err(doc.error());
    if (!doc->is_array()) return err("the device list is not a JSON array");
    std::vector<Device> out;
    for (const auto& item : *doc) {
        if (!item.is_object()) return err("a device is not a JSON object");
        // Null counts as missing here, so {"id": null} fails with the member's name in the
        // message.
        for (const char* required : {"id", "name", "key", "pairedAtMs"}) {
            auto it = item.find(required);
            if (it == item.end() || it->is_null()) return err(std::string("a device has no `") + required + "`");
        }
        Device d;
        json::Fields f(item);
        f.get("id", d.id).get("name", d.name).get("key", d.key).get("pairedAtMs", d.paired_at_ms);
        f.get("lastSeenMs", d.last_seen_ms).get("lastIp", d.last_ip).get("actionKey", d.action_key);
        if (!f.ok()) return err(f.error());
        out.push_back(std::move(d));
    }
    return out;
}

std::string encode_devices(const std::vector<Device>& devices) {
    json::Ordered list = json::Ordered::array();
    for (const auto& d : devices) {
        json::Ordered o = json::Ordered::object();
        o["id"] = d.id;
        o["name"] = d.name;
        o["key"] = d.key;
        o["pairedAtMs"] = d.paired_at_ms;
        if (d.last_seen_ms) o["lastSeenMs"] = *d.last_seen_ms;
        if (d.last_ip) o["lastIp"] = *d.last_ip;
        if (d.action_key) o["actionKey"] = *d.action_key;
        list.push_back(std::move(o));
    }
    return json::pretty(list);
}

std::vector<Device> load_devices(const disk::DiskInterface& disk, const fs::path& dir) {
    auto text = disk.read_own(dir / kDevicesFile, kMaxDevicesBytes + 1);
    if (!text || text->size() > kMaxDevicesBytes) return {};
    auto list = parse_devices(*text);
    return list ? std::move(*list) : std::vector<Device>{};
}

Result<void> save_devices(disk::DiskInterface& disk, const fs::path& dir, const std::vector<Device>& devices) {
    if (auto r = disk.make_dirs(dir); !r) return err("could not create " + dir.string() + ": " + r.error().message());
    if (auto r = disk.replace(dir / kDevicesFile, encode_devices(devices)); !r)
        return err("could not write " + (dir / kDevicesFile).string() + ": " + r.error().message());
    return {};
}

std::string clean_device_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    utf8::for_each_valid(name, [&](char32_t cp, std::string_view bytes) {
        // The limit counts kept characters, not bytes: 40 characters of three bytes each give 120
        // bytes, and dropped ones use up none of it.
        if (kept == 40) return false;
        if (!dropped_from_name(cp)) {
            out.append(bytes);
            ++kept;
        }
        return true;
    });
    return out;
}

}  // namespace tallyhand::app::phone
