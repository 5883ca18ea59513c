#pragma once
// The remote client's network machinery (Boost.Asio, Beast, OpenSSL). Included
// by the client and its tests only.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/remote/client.hpp"
#include "core/common/result.hpp"

namespace tallyhand::app::remote {

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Ws = beast::websocket::stream<ssl::stream<beast::tcp_stream>>;
}  // namespace net

// The pauses and limits of the link task, on a clock tests replace.
class LinkTimers {
public:
    virtual ~LinkTimers() = default;
    virtual std::uint64_t now_ms() = 0;
    // Completes after `d`; cancellable (the wait is then abandoned).
    virtual net::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock.
class SteadyLinkTimers final : public LinkTimers {
public:
    std::uint64_t now_ms() override;
    net::asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
};

// Accepts the server's certificate only when the SHA-256 of its DER bytes is
// the pinned fingerprint; nothing else about it is examined. OpenSSL still
// checks the CertificateVerify signature with the certificate's key.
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

// A fresh TLS 1.3-only client configuration whose certificate check is `verifier`.
Result<std::shared_ptr<net::ssl::context>> pinned_tls_config(std::shared_ptr<const PinnedCertVerifier> verifier);

// The URL's host part: an IPv6 address text in brackets.
std::string url_host(const std::string& host, std::uint16_t port);

// TCP, TLS with the pinned certificate, the WebSocket handshake; within
// `limit` ("timed out"). The reason text of every failure otherwise.
net::asio::awaitable<Result<std::unique_ptr<net::Ws>>> connect_remote(std::string host, std::uint16_t port,
                                                                      std::string fingerprint,
                                                                      std::chrono::milliseconds limit);

// The task itself, on `timers`; never returns.
net::asio::awaitable<void> remote_link_task(std::shared_ptr<RemoteLink> link, std::shared_ptr<LinkTimers> timers);

// One connection from its connect to its end (or to a bump of `restart`
// away from `seen`).
net::asio::awaitable<ConnectionEnd> remote_connection(std::shared_ptr<RemoteLink> link, LinkTimers& timers,
                                                      std::string host, std::uint16_t port, std::string fingerprint,
                                                      std::uint64_t seen);

}  // namespace tallyhand::app::remote
