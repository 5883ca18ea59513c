#pragma once
// The loopback HTTP and WebSocket server behind the shell's pages. It moves
// bytes and enforces the request rules (one exact loopback Host, own Origin
// and a presented credential for WebSockets, byte caps); what to answer and
// whose credential counts is the hooks' business. No networking header leaks
// from here.
//
// Plain requests carry no credential at all: a browser sends cookies and
// addresses to every server on 127.0.0.1 whatever its port, so nothing a
// browser sends on its own may admit anyone. Pages present their token as a
// WebSocket subprotocol ("tallyhand-token.<token>", beside "tallyhand"); a
// page that reconnects after a drop presents the same token again, so it is
// admitted exactly as its window's page was, and no otherwise.
//
// Connections stay open while the page answers the server's pings, however
// long the person leaves it alone; a page that answers nothing for the
// silence limit is let go. As the program ends, every page is told so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::detail {

struct HttpRequestInfo {
    std::string method;                                      // "GET", "HEAD" or "POST"
    std::string path;                                        // decoded path, beginning with "/"
    std::vector<std::pair<std::string, std::string>> query;  // decoded
};

struct HttpReply {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Whom an admitted WebSocket speaks for: one window (the label bound to the
// token it presented) or the start page (the per-run secret). `resumed`: the
// page says it is coming back after its connection dropped (a claim that only
// changes how its arrival is counted, never what it may do).
struct SocketGrant {
    std::string label;
    bool start_page = false;
    bool resumed = false;
};

class ServerHooks {
public:
    virtual ~ServerHooks() = default;
    // Called on the server's thread for every admitted request.
    virtual HttpReply handle_http(const HttpRequestInfo& req) = 0;
    // What the presented token admits; nothing when it admits nobody.
    virtual std::optional<SocketGrant> accept_socket(std::string_view token) = 0;
    virtual void socket_opened(std::uint64_t id, SocketGrant grant) = 0;
    virtual void socket_message(std::uint64_t id, std::string text) = 0;
    // `cleanly`: the page ended it with its close frame (the tab was closed or
    // went elsewhere); otherwise the connection was cut and the page may come back.
    virtual void socket_closed(std::uint64_t id, bool cleanly) = 0;
};

inline constexpr const char* kSocketPath = "/__tallyhand/ws";
inline constexpr const char* kSocketProtocol = "tallyhand";
inline constexpr const char* kTokenProtocolPrefix = "tallyhand-token.";
// Offered beside the token by a page that reconnects after a drop.
inline constexpr const char* kResumeProtocol = "tallyhand-resume";

// Limits of one page's connection: a larger incoming message closes it with
// 1009; a page whose unread replies pass the byte cap is disconnected.
inline constexpr std::size_t kMaxPageMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

// How long a page's connection may stay silent. A page sends only when the
// person acts or its view changes, so the server pings it at half this time
// and only a page that answers nothing at all (its browser gone, asleep or cut
// off) is let go. A page is often left alone for hours: that is no silence.
inline constexpr std::chrono::milliseconds kPageSilence{60'000};

struct PageServerOptions {
    std::chrono::milliseconds silence = kPageSilence;
};

class PageServer {
public:
    // Binds 127.0.0.1 on a port the system picks and starts the server's
    // thread. `hooks` must outlive the server.
    static Result<std::unique_ptr<PageServer>> start(ServerHooks* hooks, PageServerOptions options = {});
    ~PageServer();
    std::uint16_t port() const;
    // Queues a text frame for one socket; any thread. Unknown ids are ignored.
    void send(std::uint64_t socket, std::string text);
    // Says `text` to every open page and closes its connection, waiting up to
    // `limit` for the pages to have it: a page told why its connection ends
    // needs not guess. Not from the server's own thread.
    void farewell(const std::string& text, std::chrono::milliseconds limit);

private:
    struct Impl;
    explicit PageServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tallyhand::platform::detail
