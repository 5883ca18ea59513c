#pragma once
// Agent questions over the local channel (`platform/local_channel.hpp`): what
// the relay that Claude Code starts for a session (`tallyhand --mcp-relay`,
// `app/mcp/relay.hpp`) reaches. Only the person's own processes can connect,
// so it needs no token. The messages are MCP's stdio framing, one JSON-RPC
// message a line, each answered as /mcp answers a POST body
// (`dispatch_mcp_post`); several calls of one connection may wait at once.
// A waiting `ask_user` sends a progress notification every keep-alive period
// when its call carries a progress token. Its question is withdrawn when the
// client cancels the call (notifications/cancelled) or the connection ends.
//
// Threads: one accepting, one reading per connection, one per waiting call;
// the destructor ends and joins them all.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/data/data_folder_names.hpp"
#include "app/asks/ask_host.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app::mcp {

// The channel's name inside the data folder.
inline constexpr const char* kLocalChannelName = own_name("mcp.sock");
// A line longer than this ends the connection.
inline constexpr std::size_t kMaxLocalLine = 2'097'152;

struct LocalMcpOptions {
    std::filesystem::path data_dir;
    std::shared_ptr<AskHost> host;
    std::chrono::milliseconds keepalive{30'000};
    std::string version;
};

class LocalMcpServer {
public:
    static Result<std::unique_ptr<LocalMcpServer>> start(LocalMcpOptions options);
    ~LocalMcpServer();
    LocalMcpServer(const LocalMcpServer&) = delete;
    LocalMcpServer& operator=(const LocalMcpServer&) = delete;

    // Open connections (tests and diagnostics).
    std::size_t connections() const;

    struct Shared;

private:
    explicit LocalMcpServer(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tallyhand::app::mcp
