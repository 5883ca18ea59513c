#pragma once
// The MCP server's file in the data folder, `mcp.json`: the port it keeps
// across restarts and the token clients present. The settings view and the
// Claude Code registration read it without reaching the server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/data/data_folder_names.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"
#include "platform/random.hpp"

namespace tallyhand::disk {
class DiskInterface;
}

namespace tallyhand::app::mcp {

inline constexpr const char* kMcpConfigFile = own_name("mcp.json");
inline constexpr const char* kKeepAliveEnv = "TALLYHAND_MCP_KEEPALIVE_MS";
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{30'000};

struct McpConfig {
    std::uint16_t port = 0;
    std::string token;
    bool operator==(const McpConfig&) const = default;
};

// Four lines: {, "port": N, "token": "…", } (no newline after the brace).
std::string mcp_config_text(const McpConfig& config);
// The object with both keys (others ignored) or a [port, token] pair; none
// for anything else, port 0, or a token `generate_mcp_token` could not have
// made: a token someone else wrote into the file would let them in.
std::optional<McpConfig> parse_mcp_config(std::string_view text);
std::optional<McpConfig> load_mcp_config(const disk::DiskInterface& disk, const std::filesystem::path& data_dir);
// Owner-only file in an owner-only folder, replaced in one move.
Result<void> save_mcp_config(const std::filesystem::path& data_dir, const McpConfig& config);
// What the registration with Claude Code reads: the same file.
std::optional<McpConfig> current_mcp_config(const disk::DiskInterface& disk, const std::filesystem::path& data_dir);
// 24 bytes of the operating system's random source as 48 lower-case hex digits.
Result<std::string> generate_mcp_token(platform::RandomSource& random);
// 48 lower-case hex digits, the only tokens `generate_mcp_token` makes.
bool is_made_token(std::string_view token);
// `TALLYHAND_MCP_KEEPALIVE_MS`: digits (an optional "+", blanks around) as
// milliseconds; anything else, or 0, gives 30 s.
std::chrono::milliseconds mcp_keepalive_period(const Environment& env);

}  // namespace tallyhand::app::mcp
