#pragma once
// The loopback HTTP and WebSocket server behind the shell's pages. It moves
// bytes and enforces the request rules (loopback Host, per-run secret, own
// Origin); what to answer is the hooks' business. No networking header leaks
// from here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::detail {

struct HttpRequestInfo {
    std::string method;  // "GET", "HEAD" or "POST"
    std::string path;    // decoded path, beginning with "/"
    std::vector<std::pair<std::string, std::string>> query;  // decoded, the secret removed
    std::string query_value(std::string_view key) const;
};

struct HttpReply {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class ServerHooks {
public:
    virtual ~ServerHooks() = default;
    // Called on the server's thread for every admitted request.
    virtual HttpReply handle_http(const HttpRequestInfo& req) = 0;
    // Whether a page of this window may connect.
    virtual bool accept_socket(std::string_view label) = 0;
    virtual void socket_opened(std::uint64_t id, std::string label) = 0;
    virtual void socket_message(std::uint64_t id, std::string text) = 0;
    virtual void socket_closed(std::uint64_t id) = 0;
};

inline constexpr const char* kSocketPath = "/__tallyhand/ws";

class PageServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts the server's
    // thread. `hooks` must outlive the server.
    static Result<std::unique_ptr<PageServer>> start(ServerHooks* hooks, std::string secret);
    ~PageServer();
    std::uint16_t port() const;
    // Queues a text frame for one socket; any thread. Unknown ids are ignored.
    void send(std::uint64_t socket, std::string text);

private:
    struct Impl;
    explicit PageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tallyhand::platform::detail
