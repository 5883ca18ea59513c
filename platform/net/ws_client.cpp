// The WebSocket client on Asio and Beast, in plain completion handlers: one
// io_context on a thread of its own, each connection's steps chained on it.
#include "platform/net/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/common/thread.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The one stream type of the client, built here once.
template class boost::beast::websocket::stream<ssl::stream<beast::tcp_stream>>;

namespace tallyhand::platform::net {
namespace {

using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
using error_code = boost::system::error_code;

// Gives two lowercase digits per byte, high half first: 0xAF yields 10 and 15, so "af". A SHA-256
// digest becomes 64 characters, and a failed digest an empty string.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Takes the oldest error on this thread's OpenSSL queue and clears the rest, so that a later
// failure isn't explained by a stale entry.
std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The ways a peer's going away shows up: an orderly TCP end, a TLS stream cut without its closing
// alert, or a reset.
bool is_eof(const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

// Stands in for OpenSSL's whole chain verification: 1 accepts, 0 refuses. Only the server's own
// certificate is compared with the pin; issuer, host name and expiry play no part. `arg` is the
// verifier registered in pinned_tls_config.
int verify_callback(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const PinnedCertVerifier*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free once the check has read it. `cert` is only borrowed from the store.
    const int len = cert ? i2d_X509(cert, &der) : -1;
    if (len <= 0) return 0;
    auto ok = verifier->check_server_certificate({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    if (!ok) {
        // Rejected, not failed: the server sees a "bad certificate" alert and
        // knows the refusal was this side's own check, not a guess.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

// A fresh TLS 1.3-only client configuration whose certificate check is
// `verifier`, which must outlive it.
Result<std::unique_ptr<ssl::context>> pinned_tls_config(const PinnedCertVerifier& verifier) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    std::string sigalgs;
    for (const auto& s : PinnedCertVerifier::signature_schemes()) sigalgs += (sigalgs.empty() ? "" : ":") + s;
    // Each call returns 1 on success; the first that doesn't ends the chain, and its queued error
    // becomes the result's text. Equal minimum and maximum versions leave TLS 1.3 alone.
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(native,
                                 "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1 ||
        SSL_CTX_set1_sigalgs_list(native, sigalgs.c_str()) != 1)
        return err(openssl_error_text());
    // A resumed session sends no certificate, so sessions aren't kept: each handshake has to
    // present one to the pin check.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    // For a client, this mode is what makes a refusal by the callback abort the handshake; without
    // it the connection would go on regardless.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(native, verify_callback, const_cast<PinnedCertVerifier*>(&verifier));
    return ctx;
}

// One connection, from its first step to its socket's end. Everything but
// the public calls' posting runs on the client's thread.
class Connection final : public WsConnection, public WsAttempt, public std::enable_shared_from_this<Connection> {
public:
    // Only builds the members. The steps begin in start(), which needs shared_from_this and so
    // can't run before a shared_ptr owns the object.
    Connection(asio::io_context& io, WsTarget target, WsEvents events, std::function<void(WsConnected)> done,
               std::unique_ptr<PinnedCertVerifier> verifier, std::unique_ptr<ssl::context> tls)
        : target_(std::move(target)),
          events_(std::move(events)),
          done_(std::move(done)),
          verifier_(std::move(verifier)),
          tls_(std::move(tls)),
          resolver_(io),
          deadline_(io),
          ws_(beast::tcp_stream(io), *tls_) {}

    // One deadline spans the whole attempt: resolving, every address tried, and both handshakes.
    // Each pending handler holds `self`, which keeps the connection alive between steps.
    void start() {
        deadline_.expires_after(target_.limit);
        deadline_.async_wait([self = shared_from_this()](error_code ec) {
            // The timer may already have expired, with this handler queued, when the attempt ends;
            // cancelling is then too late, and the empty done_ stops it.
            if (ec || !self->done_) return;
            self->give_up(WsConnectError::Kind::timed_out);
        });
        error_code ec;
        auto address = asio::ip::make_address(target_.host, ec);
        if (!ec) {
            endpoints_.emplace_back(address, target_.port);
            next_endpoint();
            return;
        }
        resolver_.async_resolve(target_.host, std::to_string(target_.port),
                                [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                                    // The attempt may have timed out or been cancelled while the
                                    // name was being resolved; its outcome has then been delivered
                                    // already.
                                    if (!self->done_) return;
                                    if (!ec)
                                        for (const auto& e : results) self->endpoints_.push_back(e.endpoint());
                                    if (self->endpoints_.empty())
                                        return self->fail(WsConnectError::Kind::other,
                                                          "could not resolve to any address");
                                    self->next_endpoint();
                                });
    }

    // WsAttempt
    void cancel() override {
        // Posted because done_ belongs to the client's thread. After the attempt has ended, either
        // way, this does nothing.
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->done_) self->give_up(WsConnectError::Kind::cancelled);
        });
    }

    // WsConnection
    void send(std::string text, std::function<void(Result<void>)> done) override {
        // One send at a time: out_ is the buffer the write reads from, so another send before
        // `done` has run would replace bytes still being written.
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), done = std::move(done)] {
            self->out_ = std::move(text);
            self->ws_.text(true);
            self->ws_.async_write(asio::buffer(self->out_),
                                  [self, done = std::move(done)](error_code ec, std::size_t) { done(result_of(ec)); });
        });
    }

    // `done` tells that the ping was written, not that it was answered. The pong arrives through
    // the read loop and shows up as a call of `events.frame`.
    void ping(std::function<void(Result<void>)> done) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
            self->ws_.async_ping({}, [self, done = std::move(done)](error_code ec) { done(result_of(ec)); });
        });
    }

    void close(std::optional<std::uint16_t> code, std::chrono::milliseconds limit,
               std::function<void()> done) override {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code, limit, done = std::move(done)] {
            // The close waits for the peer's answer behind the reader, whose
            // read began before any deadline: a peer that sends nothing would
            // hold it for good without these limits.
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = limit;
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            self->ws_.set_option(limits);
            // This deadline covers socket operations begun from here on, such as writing the close
            // frame; the handshake limit above bounds the wait for the answer.
            beast::get_lowest_layer(self->ws_).expires_after(limit);
            websocket::close_reason reason{};
            // Without a code the close frame goes out with an empty body.
            if (code) reason = websocket::close_reason(*code);
            // The result is ignored on purpose: whether the peer answered, failed or ran out the
            // limit, the socket is closed and `done` runs.
            self->ws_.async_close(reason, [self, done = std::move(done)](error_code) {
                self->shut();
                done();
            });
        });
    }

    void abort() override {
        // Cuts the socket without a closing handshake. The pending read then fails, and that is
        // what reports `ended`.
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->shut(); });
    }

private:
    static Result<void> result_of(const error_code& ec) {
        if (ec) return err(ec.message());
        return {};
    }

    // Tries the addresses one after another. With two endpoints next_ goes 0, 1, 2; at 2 it equals
    // the size, and the attempt fails with the last address's error.
    void next_endpoint() {
        if (!done_) return;
        if (next_ == endpoints_.size()) return fail(WsConnectError::Kind::other, last_error_);
        auto& lowest = beast::get_lowest_layer(ws_);
        // Opened here, close-on-exec, instead of by Asio's connect, whose own
        // socket a program we start would inherit.
        const auto& target = endpoints_[next_];
        // If no descriptor can be made here, the socket stays unopened and async_connect opens one
        // itself or reports why it can't. A descriptor that assign refused is still ours to close.
        if (const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0); fd >= 0) {
            error_code assigned;
            lowest.socket().assign(target.protocol(), fd, assigned);
            if (assigned) ::close(fd);
        }
        lowest.async_connect(endpoints_[next_++], [self = shared_from_this()](error_code ec) {
            if (!self->done_) return;
            if (ec) {
                self->last_error_ = ec.message();
                // The socket must be closed before the next try, because assign refuses one that
                // is already open.
                beast::get_lowest_layer(self->ws_).close();
                return self->next_endpoint();
            }
            self->tls_handshake();
        });
    }

    void tls_handshake() {
        error_code ignored;
        // Sends small messages at once instead of letting TCP gather them. A failure costs only
        // delay, so it is ignored.
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        // The name sent in the TLS hello is `server_name`, which may differ from the host
        // connected to.
        if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target_.server_name.c_str()))
            return fail(WsConnectError::Kind::other, openssl_error_text());
        ws_.next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
            if (!self->done_) return;
            if (ec) {
                // The mark left by verify_callback is looked at first, so a pin mismatch is
                // reported as `certificate` and not as a general handshake error.
                const long result = SSL_get_verify_result(self->ws_.next_layer().native_handle());
                if (result == X509_V_ERR_CERT_REJECTED) return self->fail(WsConnectError::Kind::certificate, {});
                if (is_eof(ec)) return self->fail(WsConnectError::Kind::tls_eof, {});
                return self->fail(WsConnectError::Kind::other, ec.message());
            }
            self->ws_handshake();
        });
    }

    void ws_handshake() {
        // Beast fills in a User-Agent of its own; this takes it out of the upgrade request.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        // Zero lifts Beast's limit on message size, so in_ grows to whatever one message needs.
        ws_.read_message_max(0);
        // Pings, pongs and close frames are seen here while a read is running. The callback copies
        // the events rather than holding `self`, since the stream would then own its owner and
        // never be freed.
        ws_.control_callback([events = events_](websocket::frame_type, beast::string_view) {
            if (events.frame) events.frame();
        });
        ws_.async_handshake(url_host(target_.host, target_.port), target_.path,
                            [self = shared_from_this()](error_code ec) {
                                if (!self->done_) return;
                                if (ec) return self->fail(WsConnectError::Kind::other, ec.message());
                                self->deadline_.cancel();
                                // done_ is emptied before the call, so a late timer or cancel
                                // finds the attempt over. The explicit null is needed because a
                                // moved-from std::function has no specified state.
                                auto done = std::move(self->done_);
                                self->done_ = nullptr;
                                done(std::shared_ptr<WsConnection>(self));
                                // Reading starts only after `done` has returned, so the caller has
                                // the connection before any message arrives.
                                self->read();
                            });
    }

    // Keeps exactly one read pending until the first error, which runs `ended` once and stops the
    // loop. The pending handler also keeps the connection alive when the caller drops its pointer.
    void read() {
        ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                WsEnd end;
                // A finished closing handshake and a vanished peer both count as ended by the peer
                // and carry no text; other errors bring their message.
                end.by_peer = ec == websocket::error::closed || is_eof(ec);
                if (!end.by_peer) end.text = ec.message();
                if (self->events_.ended) self->events_.ended(std::move(end));
                return;
            }
            if (self->events_.frame) self->events_.frame();
            // Binary messages count as frames but are not handed on.
            if (self->ws_.got_text() && self->events_.text)
                self->events_.text(beast::buffers_to_string(self->in_.data()));
            // Empties the buffer, since async_read appends and the next message would otherwise
            // follow this one.
            self->in_.consume(self->in_.size());
            self->read();
        });
    }

    // Ends the attempt with `kind`: the timer or the caller gave up.
    void give_up(WsConnectError::Kind kind) {
        // Stops a lookup in progress; fail() then closes the socket, which aborts a pending
        // connect or handshake. Those handlers still run, but find done_ empty and return.
        resolver_.cancel();
        fail(kind, {});
    }

    // Ends the attempt at most once: the first caller takes done_, and later ones return at the
    // check. The socket is closed before the caller hears of it.
    void fail(WsConnectError::Kind kind, std::string text) {
        if (!done_) return;
        deadline_.cancel();
        shut();
        auto done = std::move(done_);
        done_ = nullptr;
        done(err(WsConnectError{kind, std::move(text)}));
    }

    // Errors are ignored because the socket may be unconnected or already closed. Closing cancels
    // whatever is still pending on it.
    void shut() {
        auto& lowest = beast::get_lowest_layer(ws_);
        error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

    const WsTarget target_;
    const WsEvents events_;
    std::function<void(WsConnected)> done_;  // empty once the attempt ended
    // The order of these members matters: destruction runs backwards, so the stream goes before
    // the TLS context it uses, and the context before the verifier its callback points to.
    std::unique_ptr<PinnedCertVerifier> verifier_;
    std::unique_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    Ws ws_;
    std::vector<tcp::endpoint> endpoints_;
    std::size_t next_ = 0;
    std::string last_error_;
    std::string out_;
    beast::flat_buffer in_;
};

// Owns the io_context and the single thread that runs it; with one thread, handlers never overlap
// and connections need no strand or lock.
class Client final : public WsClient {
public:
    // Handlers not yet run are dropped, so their callbacks never come. This must not happen on the
    // client's own thread, which can't join itself.
    ~Client() override {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::shared_ptr<WsAttempt> connect(WsTarget target, WsEvents events,
                                       std::function<void(WsConnected)> done) override {
        // Reads the fingerprint before `target` is moved into the connection below.
        auto verifier = std::make_unique<PinnedCertVerifier>(target.fingerprint);
        auto tls = pinned_tls_config(*verifier);
        if (!tls) {
            // Even this early failure reaches `done` through the client's thread, never from
            // inside connect().
            asio::post(io_, [done = std::move(done), text = tls.error()] {
                done(err(WsConnectError{WsConnectError::Kind::other, text}));
            });
            return std::make_shared<NoAttempt>();
        }
        auto c = std::make_shared<Connection>(io_, std::move(target), std::move(events), std::move(done),
                                              std::move(verifier), std::move(*tls));
        asio::post(io_, [c] { c->start(); });
        return c;
    }

    asio::io_context io_{1};
    // Keeps run() from returning, and the thread from ending, while there is no connection to
    // serve.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;

private:
    struct NoAttempt final : WsAttempt {
        void cancel() override {}
    };
};

}  // namespace

// An exact text comparison, so the pin has to be lowercase hex without separators, as sha256_hex
// writes it.
Result<void> PinnedCertVerifier::check_server_certificate(std::span<const std::uint8_t> der) const {
    if (sha256_hex(der) == fingerprint_) return {};
    return err("the server's certificate is not the pinned one");
}

Result<void> PinnedCertVerifier::check_tls12_signature() const { return err("TLS 1.2 isn't used"); }

// Listed in order of preference, under the names OpenSSL's list accepts. In TLS 1.3 the rsa_pkcs1
// entries can apply only to signatures inside certificates, not to the handshake's own.
const std::vector<std::string>& PinnedCertVerifier::signature_schemes() {
    static const std::vector<std::string> schemes = {
        "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
        "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
        "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256"};
    return schemes;
}

// A colon marks an IPv6 address, which needs brackets to keep its colons apart from the port's:
// "::1" with 443 gives "[::1]:443", "localhost" gives "localhost:443". The host must come without
// brackets.
std::string url_host(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<std::unique_ptr<WsClient>> WsClient::start(std::string thread_name) {
    auto client = std::make_unique<Client>();
    // The thread holds a plain pointer to io_, which stays valid because the client lives on the
    // heap and its destructor joins the thread. If spawning fails, there is no thread to join.
    auto started = spawn_named(std::move(thread_name), [io = &client->io_] { io->run(); });
    if (!started) return err(started.error());
    client->thread_ = std::move(*started);
    return std::unique_ptr<WsClient>(std::move(client));
}

}  // namespace tallyhand::platform::net
