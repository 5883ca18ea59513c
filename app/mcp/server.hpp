#pragma once
// The MCP server: HTTP/1.1 on 127.0.0.1 at a port kept across restarts, the
// single path /mcp, JSON-RPC 2.0, a bearer token from `mcp.json`. It runs on
// a runtime of its own (one worker thread per processor core), apart from the
// shell's, and reaches the application only through `AskHost`.
//
// Rules beyond a plain reading of MCP over HTTP:
// - 403 unless there is exactly one `Host` naming 127.0.0.1 or localhost with
//   our port, and for a present non-loopback `Origin`, before the body or the
//   token is read (`on_head`). The bearer scheme name is taken in any case.
//   Every 405 carries `allow: POST`.
// - The token is 48 lower-case hex digits from the OS random source, kept in
//   `mcp.json` (0600 in a 0700 folder); one read back in another form, or from
//   a file that is not the user's with one name, is replaced. When the saved
//   port is taken at start, the server binds one the system picks and makes a
//   new token first, so whoever holds the old port learns nothing that opens
//   this server.
// - Connections (`McpLimits`): a header within 10 s, the body within 30 s, a
//   kept connection idle 60 s is closed; at most 256 open, the last 32 never
//   held by connections that showed no token; a waiting `ask_user` call is
//   held to none of these.
// - `ask_user` answers on a plain road or streams progress over SSE, which
//   keeps Claude Code's 300 s idle limit from ending a long wait; the plain
//   road withdraws the ask when the client leaves, the streamed one at its
//   next keep-alive tick.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/asks/ask_host.hpp"
#include "app/data/log_target.hpp"
#include "app/data/mcp_config.hpp"
#include "core/common/environment.hpp"
#include "core/common/result.hpp"
#include "platform/random.hpp"

namespace tallyhand::app::mcp {

// What a client may hold of the server. A request's header must arrive
// within `header` of the connection opening (or of its first byte on a kept
// connection), its body within `body` after that; a kept connection with no
// request for `idle` is closed, and so is one that does not take a reply in
// that time. A waiting `ask_user` call is not held to these times. At most
// `max_connections` are open; when a new one finds no place, the one without
// the token that has waited longest is closed for it, and connections
// without the token never hold the last `reserve` places.
struct McpLimits {
    std::chrono::milliseconds header{10'000};
    std::chrono::milliseconds body{30'000};
    std::chrono::milliseconds idle{60'000};
    std::size_t max_connections = 256;
    std::size_t reserve = 32;
};

struct McpServerOptions {
    std::filesystem::path data_dir;
    std::shared_ptr<AskHost> host;
    platform::RandomSource* random = nullptr;  // none: the operating system's
    std::chrono::milliseconds keepalive = kDefaultKeepAlive;
    unsigned workers = 0;  // 0: one per processor core
    std::string version;   // what `initialize` names
    McpLimits limits;
    // Where `mcp.json` is read (the real disk when null).
    std::shared_ptr<disk::DiskInterface> disk;
    // The token Claude Code's entry of an earlier version carries: a saved
    // token equal to it went to whoever listened on the port while no
    // program ran, and is not used again.
    std::optional<std::string> token_handed_out;
};

class McpServer {
public:
    // Binds (the saved port when it is free), saves `mcp.json`, tells the host
    // the server is ready, then serves. Errors: the failing step's text.
    static Result<std::unique_ptr<McpServer>> start(McpServerOptions options);
    ~McpServer();
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    std::uint16_t port() const;
    const std::string& token() const;
    // The port `mcp.json` kept, when something else held it at the start
    // and the server moved: sessions that read the old address knock there.
    std::optional<std::uint16_t> moved_from() const;
    // Open client connections (for tests and diagnostics).
    std::size_t connections() const;

    struct Impl;

private:
    explicit McpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyhand::app::mcp
