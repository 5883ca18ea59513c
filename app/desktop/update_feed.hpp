#pragma once
// The update feed's rules, apart from any fetching: version order, how a feed
// document reads, which feed and installer links are acceptable, the
// installer's file name and the download's progress steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json_fwd.hpp"

namespace tallyhand {
class Environment;
}

namespace tallyhand::app {

inline constexpr const char* kUpdateFeedEnv = "TALLYHAND_UPDATE_FEED";
inline constexpr std::string_view kLoopbackFeedPrefix = "http://127.0.0.1:";

struct UpdateInfo {
    std::string version;
    std::string url;
    std::string sha256;  // lower case
    std::string notes;
    std::uint64_t size = 0;
    bool operator==(const UpdateInfo&) const = default;
};

// "1.2.3-beta+7" -> [1, 2, 3]; pieces that do not read as numbers count as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// True when `offered` is newer than `running` (padded to at least 3 numbers).
bool is_newer_version(std::string_view offered, std::string_view running);
// The entry of a feed document by the feed's typing rules (defaults for
// missing or mistyped keys, strings trimmed, sha256 lower-cased).
UpdateInfo update_info_from_feed(std::string_view body_text);
// The same for a document already parsed (anything but an object gives the
// defaults).
UpdateInfo update_info_from_json(const json::Value& doc);
// The feed body as text: bytes that are not UTF-8 become U+FFFD and leading
// U+FEFF are dropped.
std::string feed_text(std::string_view body);
// Accepted value of TALLYHAND_UPDATE_FEED: an http URL whose host is exactly
// 127.0.0.1 with an explicit port and no user information.
std::optional<std::string> update_feed_override(const Environment& env);
// Whether an installer link may be fetched: on the download site (scheme, host
// and port as parsed), or, with a loopback feed, http on 127.0.0.1. Links with
// user information are refused.
bool is_allowed_update_link(std::string_view url, std::string_view site, bool loopback_feed);
// The installer's file name for an offered version, or none when the version
// holds anything beyond 0-9A-Za-z.+- , is longer than 64 or holds "..".
std::optional<std::string> installer_file_name(std::string_view version);

// Download progress: percent of `size`, capped at 99, published in steps of at
// least 5 from the last published value (which starts at 0).
class DownloadProgress {
public:
    explicit DownloadProgress(std::uint64_t size) : size_(size) {}
    // After a chunk: the percent to publish, or none.
    std::optional<std::uint8_t> on_received(std::uint64_t total_received);

private:
    std::uint64_t size_;
    std::uint8_t last_ = 0;
};

}  // namespace tallyhand::app
