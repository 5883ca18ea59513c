#pragma once
// The server side of the network core: HTTP/1.1 and WebSocket on 127.0.0.1,
// with the limits every server of the program is held to applied here, once.
// Its users see requests, replies and WebSocket connections; no networking
// header leaks from here (the sockets, the coroutines and the parser stay in
// server.cpp).
//
// Threads: the listener runs its own threads. Every connection lives on its
// own strand, and a connection's handler calls (the request handler, the
// wakes of an exchange, the WebSocket events) never overlap.
//
// Places: a connection is unproven until its program vouches for it (it
// showed a valid credential). Unproven connections hold at most
// `max_connections - reserve` places and `max_per_peer` of one address; a new
// connection that finds no place takes the place of the unproven one that
// waited longest, so another local program that holds and refills idle
// connections takes nobody's place (`roster.hpp`). Sockets are made
// close-on-exec; out of descriptors, one queued connection is shed with a
// reserve descriptor so the accept loop never spins. Each WebSocket message
// is written as one frame, and one over the cap is refused with 1009 without
// being read whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as read: the header and, unless it was answered before, the body.
struct Request {
    std::string method;  // as sent: "GET", "POST", …
    std::string target;  // as sent: path and query
    Headers headers;     // in order, names as sent
    std::string body;
    std::string peer;  // the client's address, "127.0.0.1"
    bool keep_alive = true;
    bool upgrade = false;  // asks to open a WebSocket

    // The first value of a header (names compared without case); none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    std::string_view path() const;  // the target before any "?"
};

// A reply. The listener adds "connection: close" when the connection ends
// after it and then "content-length"; to a HEAD request it sends the length of
// `body` but not the body.
struct Response {
    unsigned status = 200;
    Headers headers;  // written in this order, names as given
    std::string body;
    bool close = false;  // end the connection after this reply
};

Response text_response(unsigned status, std::string text);
// 405 with the `Allow` header every such answer carries.
Response method_not_allowed(std::string_view allow, std::string body = {},
                            std::string_view content_type = "text/plain; charset=utf-8");

// Reusable request rules of loopback servers.
// Exactly one Host header, naming 127.0.0.1 or localhost at `port` (or, with
// `any_loopback_name` false, only "127.0.0.1:<port>").
bool host_is_loopback(const Request& req, std::uint16_t port, bool any_loopback_name = true);
// The Origin header equals `origin` exactly.
bool origin_is(const Request& req, std::string_view origin);
// No Origin (a program, not a page), or one on a loopback host ("http://127.0.0.1",
// "http://localhost", "http://[::1]", any port, http or https).
bool origin_is_loopback_or_absent(const Request& req);

// A WebSocket the listener holds open. send and close may be called from any
// thread, also after the connection ended (they then do nothing).
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Queues one text message. A peer whose unsent messages pass the
    // listener's caps is disconnected.
    virtual void send(std::string text) = 0;
    // Queues one binary message, or a ping with this payload (its first 125
    // bytes); the peer's pong carries it back (`WebSocketEvents::pong`).
    virtual void send_binary(std::string bytes) = 0;
    virtual void ping(std::string payload) = 0;
    // `fn` runs on the connection's strand once everything queued before it
    // has been written; never when the connection ends first.
    virtual void after_sent(std::function<void()> fn) = 0;
    // The largest message the peer may send from now on (see
    // `ListenerLimits::max_message_bytes`).
    virtual void set_max_message(std::size_t bytes) = 0;
    // The peer showed a credential (see `ListenerLimits::max_connections`).
    virtual void vouch() = 0;
    // Starts the closing handshake; nothing is sent after it.
    virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
    virtual std::uint64_t id() const = 0;
    virtual const std::string& peer() const = 0;
    // Known once `closed` runs: whether the peer's close frame ended the
    // connection (a page that was closed or went elsewhere), rather than the
    // connection being cut (a peer that fell silent, a reset, a write that failed).
    virtual bool closed_cleanly() const { return false; }
};

// What the program does with an accepted WebSocket, called on its strand.
struct WebSocketEvents {
    std::function<void(const std::shared_ptr<WebSocket>&)> opened;
    std::function<void(WebSocket&, std::string text)> message;  // text messages; binary ones are dropped
    std::function<void(WebSocket&)> closed;                     // once, after opened
    // Optional: each pong the peer sends, with its payload. Every frame that
    // came before it has reached the peer.
    std::function<void(WebSocket&, std::string payload)> pong;
};

// One request and its answer. The handler gets it on the connection's strand
// and answers at once or later, from any thread: reply, or a stream (chunked,
// for an event stream), or for an upgrade request accept_websocket. Until it
// is answered the listener watches the client: a client that goes away
// marks the exchange gone and wakes it. A waiting exchange has no deadline.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual const Request& request() const = 0;

    virtual void reply(Response response) = 0;
    // A chunked reply: the head now, chunks as they come, then end.
    virtual void begin_stream(Response head) = 0;
    virtual void write(std::string chunk) = 0;
    virtual void end_stream() = 0;
    // Only for a request with `upgrade`: answers 101 with `protocol` as its
    // Sec-WebSocket-Protocol (none when empty) and hands the connection over.
    virtual void accept_websocket(std::string protocol, WebSocketEvents events) = 0;

    // The request showed a valid credential: its connection is never let go
    // for a newer one (see `ListenerLimits::max_connections`). Any thread.
    virtual void vouch() = 0;

    // The client went away (or a write to it failed) before the exchange ended.
    virtual bool gone() const = 0;
    // `fn` runs on the connection's strand after wake() (any thread), at the
    // time set by wake_at, and when the client goes away, until the exchange
    // has ended. A later call replaces the earlier function.
    virtual void on_wake(std::function<void()> fn) = 0;
    virtual void wake() = 0;
    virtual void wake_at(std::chrono::steady_clock::time_point when) = 0;
};

// What a client may hold of a listener.
struct ListenerLimits {
    // A request's header within `header` of the connection opening (or of its
    // first byte on a kept connection), its body within `body` after that.
    std::chrono::milliseconds header{10'000};
    std::chrono::milliseconds body{30'000};
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;  // one byte more: 413
    // A kept connection with no request for this long is closed; so is one
    // that does not take a reply (or a chunk) in this time.
    std::chrono::milliseconds idle{60'000};
    // Open connections. A connection is unproven until its program vouches
    // for it (`Exchange::vouch`, `WebSocket::vouch`: it showed a valid
    // credential). Unproven ones hold at most `max_connections - reserve`
    // places, and at most `max_per_peer` of one address (0: no such cap).
    // When a new connection finds no place, the unproven connection that has
    // waited longest since its acceptance or its last answered request is let
    // go for it (its socket is shut down); one vouched for never is. Only
    // when vouched connections hold every place is the new one closed.
    std::size_t max_connections = 256;
    std::size_t reserve = 0;
    std::size_t max_per_peer = 0;
    // Bytes a client may send ahead while its exchange waits before the
    // listener stops reading (and so stops noticing that the client left).
    std::size_t max_read_ahead = 64 * 1024;
    // WebSocket: a larger incoming message closes with 1009. Messages are read
    // in pieces, so one far larger is not read whole: the close frame goes
    // out at once and the closing handshake reads the rest away.
    std::size_t max_message_bytes = 4 * 1024 * 1024;
    // Unsent messages past either cap disconnect the peer.
    std::size_t max_queued_messages = 4096;
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    // The opening and closing handshakes each within this time.
    std::chrono::milliseconds handshake{30'000};
    // A WebSocket silent this long is closed (zero: never); with `ping`, a
    // ping is sent at half the time and any answer keeps it open.
    std::chrono::milliseconds socket_idle{300'000};
    bool ping = false;
};

// TLS on every connection of a listener (the phone link's): the certificate
// (or chain) and its private key as PEM; only TLS 1.3 is spoken. The
// handshake is held to `ListenerLimits::handshake`.
struct TlsSettings {
    std::string certificate_pem;
    std::string private_key_pem;
};

// Why the listener answered by itself.
enum class Refusal { malformed, too_large, unreadable_body };

struct ListenerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;      // 0: the system picks
    bool reuse_address = false;  // take a port still in TIME_WAIT
    unsigned threads = 1;        // 0: one per processor core
    std::string thread_name = "tallyhand-net";
    std::string name = "server";  // in log lines: "the <name> sheds connections…"
    std::string log_target = "tallyhand_platform::net";
    ListenerLimits limits;
    std::optional<TlsSettings> tls;  // none: plain TCP
    // The Server header of a WebSocket's 101 answer; none when empty.
    std::string server_header;

    // Every request with its body (or an upgrade request), on the strand.
    std::function<void(const std::shared_ptr<Exchange>&)> on_request;
    // Optional: sees the header before the body is read; a reply it returns
    // answers the request (the connection closes when a body was to follow).
    std::function<std::optional<Response>(const Request&)> on_head;
    // Optional: the listener's own answers; default plain text.
    std::function<Response(Refusal, std::string_view detail)> refusal;
    // Optional: a gate for each new connection before the places are looked
    // at and before any byte is read (the peer's address); false closes it
    // at once, and it takes nobody's place.
    std::function<bool(const std::string& peer)> admit;
};

class Listener {
public:
    // Binds, starts the threads and serves. Errors: a sentence naming the cause.
    static Result<std::unique_ptr<Listener>> start(ListenerOptions options);
    // Stops serving at once: open connections are cut, no handler runs after.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Closes the listening socket at once (new connections are refused by
    // the system); open connections go on until the listener goes. Not from
    // a handler.
    void stop_accepting();
    std::uint16_t port() const;
    // Open client connections that hold a place (one being let go for a
    // newer one no longer does, though its socket may take a moment to close).
    std::size_t connections() const;

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyhand::net
