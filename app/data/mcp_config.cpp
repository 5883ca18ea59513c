/*
 * Writes and reads the small JSON file that carries the MCP server's port and token, makes new
 * tokens, and works out the keep-alive period from the environment. Loading hands the file's bytes
 * to the parser, which yields a config only when port and token both pass their checks, so an
 * absent, malformed or altered file all look the same to the caller: no config. The token check
 * accepts exactly the form the generator produces, so the two must change together.
 */
#include "app/data/mcp_config.hpp"

#include <algorithm>

#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"

namespace tallyhand::app::mcp {
namespace fs = std::filesystem;

std::string mcp_config_text(const McpConfig& config) {
    return "{\n  \"port\": " + std::to_string(config.port) +
           ",\n  \"token\": " + json::compact(json::Value(config.token)) + "\n}";
}

std::optional<McpConfig> parse_mcp_config(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    const json::Value* port = nullptr;
    const json::Value* token = nullptr;
    if (v->is_object()) {
        auto p = v->find("port");
        auto t = v->find("token");
        if (p == v->end() || t == v->end()) return std::nullopt;
        port = &*p;
        token = &*t;
    } else if (v->is_array() && v->size() == 2) {
        port = &(*v)[0];
        token = &(*v)[1];
    } else {
        return std::nullopt;
    }
    // A port written as 8080.0 or "8080" is refused here, as neither is a JSON integer.
    if (!port->is_number_integer() || !token->is_string()) return std::nullopt;
    std::uint64_t n = 0;
    if (port->is_number_unsigned()) {
        n = port->get<std::uint64_t>();
    } else {
        const auto s = port->get<std::int64_t>();
        if (s < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(s);
    }
    // Checked before the cast to 16 bits, which would otherwise wrap: 65616 would turn into port
    // 80.
    if (n == 0 || n > 65535) return std::nullopt;
    McpConfig c{static_cast<std::uint16_t>(n), token->get<std::string>()};
    if (!is_made_token(c.token)) return std::nullopt;
    return c;
}

std::optional<McpConfig> load_mcp_config(const disk::DiskInterface& disk, const fs::path& data_dir) {
    return current_mcp_config(disk, data_dir);
}

Result<void> save_mcp_config(const fs::path& data_dir, const McpConfig& config) {
    if (auto w = disk::write_atomic(data_dir / kMcpConfigFile, mcp_config_text(config)); !w)
        return err("cannot save " + (data_dir / kMcpConfigFile).string() + ": " + w.error().message() + " (os error " +
                   std::to_string(w.error().value()) + ")");
    return {};
}

std::optional<McpConfig> current_mcp_config(const disk::DiskInterface& disk, const fs::path& data_dir) {
    auto bytes = disk.read_own(data_dir / kMcpConfigFile, 1 << 20);
    if (!bytes) return std::nullopt;
    return parse_mcp_config(*bytes);
}

Result<std::string> generate_mcp_token(platform::RandomSource& random) {
    auto bytes = platform::random_bytes(random, 24);
    if (!bytes) return err("no random bytes for the MCP token: " + bytes.error());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : *bytes) {
        // High half first, so the byte 0xA7 becomes "a7" and 24 bytes give the 48 digits
        // `is_made_token` asks for.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

bool is_made_token(std::string_view token) {
    return token.size() == 48 && std::all_of(token.begin(), token.end(),
                                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::chrono::milliseconds mcp_keepalive_period(const Environment& env) {
    auto raw = env.get(kKeepAliveEnv);
    if (!raw || !text::is_valid_utf8(*raw)) return kDefaultKeepAlive;
    std::string_view v = text::trim(*raw);
    // Takes off a single plus; in "++5" or "+ 5" what is left fails the digit check below and
    // gives the default.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return kDefaultKeepAlive;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefaultKeepAlive;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
        // n at 1844674407370955161 a next digit of 5 still fits, while 6 gives the default rather
        // than the cap.
        if (n > (UINT64_MAX - d) / 10) return kDefaultKeepAlive;
        n = n * 10 + d;
    }
    if (n == 0) return kDefaultKeepAlive;
    // Longer than any wait can last; kept within what the clock can add.
    constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::min(n, kCap));
}

}  // namespace tallyhand::app::mcp
