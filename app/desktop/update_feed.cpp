/*
 * Turns the text of an update feed into an offer and judges versions, links and file names,
 * without touching the network itself. `update_info_from_feed` parses the body and hands the
 * object to `update_info_from_json`, which reads it leniently: bad input gives defaults rather
 * than an error. Both sides of a version comparison go through `parse_version`, and one loopback
 * test serves both the feed override and the installer link. Only `DownloadProgress` keeps state
 * between calls.
 */
#include "app/desktop/update_feed.hpp"

#include <algorithm>
#include <charconv>

#include "core/common/environment.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "core/common/utf8.hpp"
#include "platform/http.hpp"

namespace tallyhand::app {

namespace {

// The parsed host must be the literal address, so "localhost" does not pass either.
bool is_loopback_url(const platform::UrlParts& u) {
    return u.scheme == "http" && u.host == "127.0.0.1" && u.explicit_port && !u.has_userinfo;
}

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<std::uint64_t> out;
    for (;;) {
        auto dot = text.find('.');
        std::string_view piece = text::trim(text.substr(0, dot));
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // The number must fill the whole piece: "3rc" or a value beyond 64 bits gives 0. A 0 is
        // still pushed, so the later numbers keep their positions.
        out.push_back(ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? v : 0);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
    auto a = parse_version(offered);
    auto b = parse_version(running);
    // With equal lengths the vectors compare number by number: 1.10 against 1.9.5 is [1, 10, 0]
    // against [1, 9, 5] and newer, while 1.2 and 1.2.0 are equal.
    std::size_t n = std::max<std::size_t>({a.size(), b.size(), 3});
    a.resize(n, 0);
    b.resize(n, 0);
    return a > b;
}

std::string feed_text(std::string_view body) {
    std::string out = utf8::lossy(body);
    std::string_view bom = "\xEF\xBB\xBF";
    std::size_t skip = 0;
    while (out.compare(skip, bom.size(), bom) == 0) skip += bom.size();
    return out.substr(skip);
}

UpdateInfo update_info_from_json(const json::Value& o) {
    UpdateInfo info;
    if (!o.is_object()) return info;
    auto str = [&](const char* key) -> std::string {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return {};
        return std::string(text::trim(it->get_ref<const std::string&>()));
    };
    info.version = str("version");
    info.url = str("url");
    info.sha256 = text::ascii_lower(str("sha256"));
    info.notes = str("notes");
    // A negative, fractional or quoted size leaves 0, for which `DownloadProgress` publishes
    // nothing.
    if (auto it = o.find("size"); it != o.end()) {
        if (it->is_number_unsigned()) {
            info.size = it->get<std::uint64_t>();
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            info.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return info;
}

UpdateInfo update_info_from_feed(std::string_view body_text) {
    auto doc = json::parse(body_text);
    return doc.ok() ? update_info_from_json(*doc) : UpdateInfo{};
}

std::optional<std::string> update_feed_override(const Environment& env) {
    const auto v = env.get(kUpdateFeedEnv);
    if (!v) return std::nullopt;
    std::string_view s(*v);
    if (s.substr(0, kLoopbackFeedPrefix.size()) != kLoopbackFeedPrefix) return std::nullopt;
    // The prefix alone proves nothing ("http://127.0.0.1:80@elsewhere/"):
    // the parsed host must be the loopback address itself.
    auto u = platform::parse_url(s);
    if (!u || !is_loopback_url(*u)) return std::nullopt;
    return std::string(s);
}

bool is_allowed_update_link(std::string_view url, std::string_view site, bool loopback_feed) {
    auto u = platform::parse_url(url);
    if (!u || u->has_userinfo) return false;
    if (loopback_feed && is_loopback_url(*u)) return true;
    auto s = platform::parse_url(site);
    if (!s) return false;
    // The path must also begin with the site's path. Because that ends in "/", a sibling such as
    // "/tallyhand2/" does not match "/tallyhand/".
    return u->scheme == s->scheme && u->host == s->host && u->port == s->port &&
           u->path.compare(0, s->path.size(), s->path) == 0;
}

std::optional<std::string> installer_file_name(std::string_view version) {
    // The version becomes part of a file name, so separators, spaces and ".." must not get in;
    // "1.2.3" gives "tallyhand-1.2.3-setup.exe".
    if (version.empty() || version.size() > 64 || version.find("..") != std::string_view::npos) return std::nullopt;
    for (char ch : version) {
        bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
                  ch == '+' || ch == '-';
        if (!ok) return std::nullopt;
    }
    return "tallyhand-" + std::string(version) + "-setup.exe";
}

std::optional<std::uint8_t> DownloadProgress::on_received(std::uint64_t total_received) {
    if (size_ == 0) return std::nullopt;
    // The product is taken in 128 bits because a large byte count times 100 can exceed 64.
    unsigned __int128 pct = static_cast<unsigned __int128>(total_received) * 100 / size_;
    auto percent = static_cast<std::uint8_t>(std::min<unsigned __int128>(pct, 99));
    // With a size of 200, 9 bytes make 4 percent and publish nothing, and 10 bytes make 5 and are
    // published. After 95 nothing more follows, as the cap of 99 is below 100.
    if (percent < last_ + 5) return std::nullopt;
    last_ = percent;
    return percent;
}

}  // namespace tallyhand::app
