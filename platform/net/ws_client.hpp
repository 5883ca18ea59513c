#pragma once
// The network core's WebSocket client: TCP, TLS 1.3 pinned to one
// certificate, and the WebSocket on top, run on a thread the client owns.
// Callers see connections and messages, never sockets: every callback runs on
// the client's thread, and every call may come from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::net {

// Accepts the server's certificate only when the SHA-256 of its DER bytes is
// the pinned fingerprint (lower-case hex); nothing else about it is
// examined. OpenSSL still checks the CertificateVerify signature with the
// certificate's key.
class PinnedCertVerifier {
public:
    explicit PinnedCertVerifier(std::string fingerprint) : fingerprint_(std::move(fingerprint)) {}
    Result<void> check_server_certificate(std::span<const std::uint8_t> end_entity_der) const;
    Result<void> check_tls12_signature() const;
    static const std::vector<std::string>& signature_schemes();
    const std::string& fingerprint() const { return fingerprint_; }

private:
    std::string fingerprint_;
};

// The Host header's value for `host`: an IPv6 address text in brackets.
std::string url_host(const std::string& host, std::uint16_t port);

struct WsTarget {
    std::string host;  // a name, or an IPv4 or IPv6 address text
    std::uint16_t port = 0;
    std::string fingerprint;  // see PinnedCertVerifier
    std::string server_name;  // sent in the TLS handshake (SNI)
    std::string path = "/";
    // For everything up to the open WebSocket: resolving, TCP, TLS, upgrade.
    std::chrono::milliseconds limit{8'000};
};

struct WsConnectError {
    enum class Kind {
        certificate,  // the server's certificate is not the pinned one
        tls_eof,      // the server closed during the TLS handshake
        timed_out,    // the limit passed
        cancelled,    // the attempt's cancel()
        other,
    } kind = Kind::other;
    std::string text;  // the system's own text for `other`
};

// How the reading side of a connection ended.
struct WsEnd {
    bool by_peer = false;  // a close frame, or the peer closed the socket
    std::string text;      // the system's text otherwise
};

// What an open connection hands up, on the client's thread, in order.
struct WsEvents {
    std::function<void()> frame;            // a whole message or a control frame received
    std::function<void(std::string)> text;  // a whole text message, after its `frame`
    std::function<void(WsEnd)> ended;       // once; nothing follows
};

// One open WebSocket. One send, ping or close at a time: the next waits for
// the previous one's `done`. Keep no connection past its client.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    virtual void send(std::string text, std::function<void(Result<void>)> done) = 0;
    virtual void ping(std::function<void(Result<void>)> done) = 0;
    // A close frame (with `code`, or without a status code), then at most
    // `limit` for the peer's answer; the socket is shut either way.
    virtual void close(std::optional<std::uint16_t> code, std::chrono::milliseconds limit,
                       std::function<void()> done) = 0;
    // Shuts the socket at once, without a close frame.
    virtual void abort() = 0;
};

// A connection being made.
class WsAttempt {
public:
    virtual ~WsAttempt() = default;
    // Abandons the attempt: its `done` then reports `cancelled` (never a
    // connection), unless it already ran.
    virtual void cancel() = 0;
};

using WsConnected = Result<std::shared_ptr<WsConnection>, WsConnectError>;

class WsClient {
public:
    // Starts the client's thread, named `thread_name`.
    static Result<std::unique_ptr<WsClient>> start(std::string thread_name);
    // Stops the thread; callbacks not yet run are dropped.
    virtual ~WsClient() = default;
    // `done` runs once; `events` start after it, for a connection.
    virtual std::shared_ptr<WsAttempt> connect(WsTarget target, WsEvents events,
                                               std::function<void(WsConnected)> done) = 0;
};

}  // namespace tallyhand::platform::net
