// The remote client's link task and connections: TCP, TLS pinned to one
// certificate, the WebSocket, and the turn loop that reads frames, sends the
// queued texts and keeps the connection alive.
#include "app/remote/net.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <thread>

#include "app/phone/crypto.hpp"
#include "app/remote/handshake.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app::remote {
using namespace net;
using namespace boost::asio::experimental::awaitable_operators;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// A wake-up any thread may ring; the task's waits end at the next ring.
class Bell : public std::enable_shared_from_this<Bell> {
public:
    explicit Bell(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void ring() {
        asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->rung_ = true;
            self->timer_.cancel();
        });
    }
    // Ends at a ring (also one that came before the wait) or when the wait
    // itself is cancelled.
    asio::awaitable<void> wait() {
        for (;;) {
            if (rung_) break;
            timer_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await timer_.async_wait(kTuple);
            if (rung_) break;
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
        rung_ = false;
    }

private:
    asio::steady_timer timer_;
    bool rung_ = false;
};

// Unwatches the restart counter when the scope ends.
class RestartWatch {
public:
    RestartWatch(phone::ChangeCounter& c, std::function<void()> waker) : c_(c), id_(c.watch(std::move(waker))) {}
    ~RestartWatch() { c_.unwatch(id_); }
    RestartWatch(const RestartWatch&) = delete;
    RestartWatch& operator=(const RestartWatch&) = delete;

private:
    phone::ChangeCounter& c_;
    std::uint64_t id_;
};

struct VerifyContext {
    std::shared_ptr<const PinnedCertVerifier> verifier;
    bool mismatch = false;
};

int verify_callback(X509_STORE_CTX* store, void* arg) {
    auto* ctx = static_cast<VerifyContext*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int len = cert ? i2d_X509(cert, &der) : -1;
    if (len <= 0) {
        ctx->mismatch = true;
        return 0;
    }
    auto ok = ctx->verifier->check_server_certificate({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    if (!ok) {
        ctx->mismatch = true;
        // Rejected, not failed: the PC sees a "bad certificate" alert and
        // knows the refusal was this side's own check, not a guess.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool is_eof(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

struct Inbox {
    std::deque<std::string> texts;
    std::uint64_t frames = 0;  // every frame, control frames included
    bool ended = false;
    std::string reason;
};

struct Snapshot {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    bool pairing = false;
};

}  // namespace

std::string cant_reach_text(const std::string& pc, const std::string& reason) {
    return "Can't reach " + pc + " (" + reason + ")";
}
std::string couldnt_reach_pairing_text(const std::string& reason) {
    return "Couldn't reach the PC (" + reason + "). Is this computer on the same network or VPN?";
}
std::string lost_text(const std::string& pc) { return "Lost the connection to " + pc + "."; }

std::uint64_t SteadyLinkTimers::now_ms() { return steady_now_ms(); }

asio::awaitable<void> SteadyLinkTimers::sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    (void)co_await t.async_wait(kTuple);
}

Result<void> PinnedCertVerifier::check_server_certificate(std::span<const std::uint8_t> der) const {
    if (phone::sha256_hex(der) == fingerprint_) return {};
    return err(std::string(kCertificateChanged));
}

Result<void> PinnedCertVerifier::check_tls12_signature() const { return err("TLS 1.2 isn't used"); }

const std::vector<std::string>& PinnedCertVerifier::signature_schemes() {
    static const std::vector<std::string> schemes = {
        "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
        "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
        "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256"};
    return schemes;
}

Result<std::shared_ptr<ssl::context>> pinned_tls_config(std::shared_ptr<const PinnedCertVerifier> verifier) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    std::string sigalgs;
    for (const auto& s : PinnedCertVerifier::signature_schemes()) sigalgs += (sigalgs.empty() ? "" : ":") + s;
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(native,
                                 "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1 ||
        SSL_CTX_set1_sigalgs_list(native, sigalgs.c_str()) != 1)
        return err(openssl_error_text());
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // The context lives as long as the attempt; so does what the callback reads.
    auto verify = std::make_shared<VerifyContext>(VerifyContext{std::move(verifier)});
    SSL_CTX_set_cert_verify_callback(native, verify_callback, verify.get());
    // Kept alive by the context's own deleter.
    return std::shared_ptr<ssl::context>(ctx.get(), [ctx, verify](ssl::context*) mutable {});
}

std::string url_host(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

asio::awaitable<Result<std::unique_ptr<Ws>>> connect_remote(std::string host, std::uint16_t port,
                                                            std::string fingerprint, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto verifier = std::make_shared<const PinnedCertVerifier>(fingerprint);
    auto tls = pinned_tls_config(verifier);
    if (!tls) co_return err(tls.error());

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto address = asio::ip::make_address(host, aec);
    if (!aec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, limit);
        auto r = co_await (resolver.async_resolve(host, std::to_string(port), kTuple) || timer.async_wait(kTuple));
        if (r.index() == 1) co_return err("timed out");
        auto [ec, results] = std::get<0>(r);
        if (!ec)
            for (const auto& e : results) endpoints.push_back(e.endpoint());
    }
    if (endpoints.empty()) co_return err("could not resolve to any address");

    auto ws = std::make_unique<Ws>(beast::tcp_stream(ex), **tls);
    auto& lowest = beast::get_lowest_layer(*ws);
    std::string last_error;
    bool connected = false;
    for (const auto& ep : endpoints) {
        lowest.expires_at(deadline);
        auto [ec] = co_await lowest.async_connect(ep, kTuple);
        if (ec == beast::error::timeout) co_return err("timed out");
        if (!ec) {
            connected = true;
            break;
        }
        last_error = ec.message();
        lowest.close();
    }
    if (!connected) co_return err(last_error);
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), phone::kCertHostName.data()))
        co_return err(openssl_error_text());
    lowest.expires_at(deadline);
    if (auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple); ec) {
        if (ec == beast::error::timeout) co_return err("timed out");
        const long result = SSL_get_verify_result(ws->next_layer().native_handle());
        if (result == X509_V_ERR_CERT_REJECTED) co_return err(std::string(kCertificateChanged));
        if (is_eof(ec)) co_return err(std::string(kTlsEof));
        co_return err(ec.message());
    }
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws->read_message_max(0);
    if (auto [ec] = co_await ws->async_handshake(url_host(host, port), "/", kTuple); ec) {
        if (ec == beast::error::timeout) co_return err("timed out");
        co_return err(ec.message());
    }
    lowest.expires_never();
    co_return ws;
}

asio::awaitable<ConnectionEnd> remote_connection(std::shared_ptr<RemoteLink> link, LinkTimers& timers, std::string host,
                                                 std::uint16_t port, std::string fingerprint, std::uint64_t seen) {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex);
    RestartWatch watch(link->restart, [weak = std::weak_ptr<Bell>(bell)] {
        if (auto b = weak.lock()) b->ring();
    });

    // 1. Connect, abandoned when the link restarts.
    auto connected = co_await (connect_remote(host, port, fingerprint, link->timings.connect) || bell->wait());
    if (connected.index() == 1 || link->restart.value() != seen)
        co_return ConnectionEnd{ConnectionEnd::Kind::restarted};
    auto result = std::move(std::get<0>(connected));
    if (!result) co_return ConnectionEnd{ConnectionEnd::Kind::failed, result.error()};
    std::shared_ptr<Ws> ws(std::move(*result));

    // 2. The reader, the queue and the keep-alive.
    auto inbox = std::make_shared<Inbox>();
    ws->control_callback([inbox, bell](websocket::frame_type, beast::string_view) {
        ++inbox->frames;
        bell->ring();
    });
    asio::co_spawn(
        ex,
        [ws, inbox, bell]() -> asio::awaitable<void> {
            beast::flat_buffer buf;
            for (;;) {
                auto [ec, n] = co_await ws->async_read(buf, kTuple);
                if (ec) {
                    inbox->ended = true;
                    inbox->reason =
                        ec == websocket::error::closed || is_eof(ec) ? "the PC closed the connection" : ec.message();
                    bell->ring();
                    co_return;
                }
                ++inbox->frames;
                if (ws->got_text()) inbox->texts.push_back(beast::buffers_to_string(buf.data()));
                buf.consume(buf.size());
                bell->ring();
            }
        },
        asio::detached);

    auto outbox = std::make_shared<Outbox>();
    // The link state may keep the outbox longer than this connection lives.
    outbox->set_waker([weak = std::weak_ptr<Bell>(bell)] {
        if (auto b = weak.lock()) b->ring();
    });
    bool ready = false;
    std::optional<ConnectionEnd> end;
    const auto ping_ms = static_cast<std::uint64_t>(link->timings.ping.count());
    const auto silence_ms = static_cast<std::uint64_t>(link->timings.silence.count());
    std::uint64_t next_ping = timers.now_ms() + ping_ms;
    std::uint64_t silence_at = timers.now_ms() + silence_ms;
    std::uint64_t frames_seen = 0;
    bool restarted = false;

    // 3. The turns.
    for (;;) {
        if (link->restart.value() != seen) {
            restarted = true;
            break;
        }
        if (inbox->frames != frames_seen) {
            frames_seen = inbox->frames;
            silence_at = timers.now_ms() + silence_ms;
        }
        if (!inbox->texts.empty()) {
            std::string text = std::move(inbox->texts.front());
            inbox->texts.pop_front();
            if (handle_remote_message(*link, text, outbox, host, fingerprint, ready) == Handled::end) {
                end = ConnectionEnd{ConnectionEnd::Kind::stopped};
                break;
            }
            continue;
        }
        if (inbox->ended) {
            end = ConnectionEnd{ConnectionEnd::Kind::failed, inbox->reason};
            break;
        }
        if (auto text = outbox->take()) {
            ws->text(true);
            auto [ec, n] = co_await ws->async_write(asio::buffer(*text), kTuple);
            if (ec) {
                end = ConnectionEnd{ConnectionEnd::Kind::failed, ec.message()};
                break;
            }
            continue;
        }
        const std::uint64_t now = timers.now_ms();
        if (now >= silence_at) {
            end = ConnectionEnd{ConnectionEnd::Kind::failed, "no answer from the PC"};
            break;
        }
        if (now >= next_ping) {
            auto [ec] = co_await ws->async_ping({}, kTuple);
            if (ec) {
                end = ConnectionEnd{ConnectionEnd::Kind::failed, ec.message()};
                break;
            }
            // Only what arrives re-arms the limit: what goes out proves
            // nothing on a path that swallows every byte, and the PC's pong
            // (a frame received) keeps a quiet but live PC.
            next_ping = timers.now_ms() + ping_ms;
            continue;
        }
        const auto wait = std::chrono::milliseconds(std::min(next_ping, silence_at) - now);
        (void)co_await (timers.sleep(wait) || bell->wait());
    }

    outbox->close();
    auto& lowest = beast::get_lowest_layer(*ws);
    if (!restarted) {
        // 5. A close frame without a status code; a failure is ignored. The
        // close then waits for the PC's answer behind the reader, whose read
        // began before any deadline: a PC that sends nothing (the very case
        // of the silence limit) would hold it, and the link, for good.
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::seconds(2);
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws->set_option(limits);
        lowest.expires_after(std::chrono::seconds(2));
        (void)co_await ws->async_close(websocket::close_reason{}, kTuple);
    }
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    if (restarted) co_return ConnectionEnd{ConnectionEnd::Kind::restarted};
    if (end->kind == ConnectionEnd::Kind::stopped) co_return *end;
    if (ready) co_return ConnectionEnd{ConnectionEnd::Kind::lost};
    co_return *end;
}

asio::awaitable<void> remote_link_task(std::shared_ptr<RemoteLink> link, std::shared_ptr<LinkTimers> timers) {
    auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<Bell>(ex);
    RestartWatch watch(link->restart, [weak = std::weak_ptr<Bell>(bell)] {
        if (auto b = weak.lock()) b->ring();
    });
    const auto first_delay = link->timings.first_delay;
    auto delay = first_delay;
    std::uint64_t attempts = 0;
    // A saved pairing's PC answered with another certificate in this round.
    bool certificate_changed = false;

    // Waits `d` or until `restart` moves away from `seen`; true when restarted.
    auto pause = [&](std::chrono::milliseconds d, std::uint64_t seen) -> asio::awaitable<bool> {
        if (link->restart.value() != seen) co_return true;
        auto r = co_await (timers->sleep(d) || bell->wait());
        if (r.index() == 0 && link->restart.value() == seen) co_return false;
        co_return true;
    };

    for (;;) {
        const std::uint64_t seen = link->restart.value();
        std::optional<Snapshot> snap;
        {
            auto s = link->state.lock();
            if (s->pending)
                snap = Snapshot{s->pending->hosts, s->pending->port, s->pending->fingerprint, true};
            else if (s->config)
                snap = Snapshot{s->config->hosts, s->config->port, s->config->fingerprint, false};
        }
        // Nothing to connect to (a saved pairing without hosts counts as
        // nothing): wait for the next pairing instead of spinning.
        if (!snap || snap->hosts.empty()) {
            while (link->restart.value() == seen) co_await bell->wait();
            continue;
        }
        const std::size_t n = snap->hosts.size();
        const std::string host = snap->hosts[attempts % n];
        {
            std::optional<std::string> shown;
            if (!snap->pairing) shown = link->state.lock()->last_error;
            set_link_phase(*link, snap->pairing ? LinkPhase::pairing : LinkPhase::connecting, shown);
        }

        ConnectionEnd end = co_await remote_connection(link, *timers, host, snap->port, snap->fingerprint, seen);

        std::optional<LiveConnection> live;
        std::string pc;
        bool paired = false;
        bool forgotten = false;
        {
            auto s = link->state.lock();
            live = std::move(s->live);
            s->live.reset();
            if (s->config) pc = s->config->pc;
            paired = s->config.has_value();
            // Unpaired while this connection ran (the PC may close on "forget"
            // before the restart comes): the unpairing already set the status.
            forgotten = !s->config && !s->pending;
        }
        if (live && link->host)
            for (const auto& [seq, reference] : live->acts)
                remote_acted_message(*link->host, reference, std::string(kDroppedText));

        switch (end.kind) {
            case ConnectionEnd::Kind::restarted:
                attempts = 0;
                delay = first_delay;
                certificate_changed = false;
                break;
            case ConnectionEnd::Kind::stopped:
                attempts = 0;
                certificate_changed = false;
                break;
            case ConnectionEnd::Kind::lost:
                attempts = 0;
                delay = first_delay;
                certificate_changed = false;
                if (forgotten) break;
                set_link_phase(*link, LinkPhase::offline, lost_text(pc));
                if (co_await pause(link->timings.lost_pause, seen)) delay = first_delay;
                break;
            case ConnectionEnd::Kind::failed:
                ++attempts;
                if (snap->pairing) {
                    if (attempts < n) break;
                    attempts = 0;
                    {
                        auto s = link->state.lock();
                        clear_remote_keys(s->pending);
                        paired = s->config.has_value();
                        if (paired) s->pairing_error = couldnt_reach_pairing_text(end.reason);
                    }
                    set_link_phase(*link, paired ? LinkPhase::offline : LinkPhase::unpaired,
                                   couldnt_reach_pairing_text(end.reason));
                    break;
                }
                if (forgotten) break;
                set_link_phase(*link, LinkPhase::offline, cant_reach_text(pc, end.reason));
                certificate_changed = certificate_changed || end.reason == kCertificateChanged;
                if (attempts % n == 0 && certificate_changed) {
                    // No address reached the paired PC and one answered with
                    // another certificate: retrying cannot help (only a new
                    // pairing can), and each retry looks like an attack to
                    // that PC. Wait for the person to pair again.
                    attempts = 0;
                    delay = first_delay;
                    certificate_changed = false;
                    while (link->restart.value() == seen) co_await bell->wait();
                    break;
                }
                if (attempts % n == 0) {
                    const auto this_pause = delay;
                    delay = std::min(delay * 2, link->timings.max_delay);
                    if (co_await pause(this_pause, seen)) {
                        attempts = 0;
                        delay = first_delay;
                    }
                }
                break;
        }
    }
}

namespace {

struct RemoteRuntime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    ~RemoteRuntime() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

std::shared_ptr<RemoteLink> open_remote_link(const std::filesystem::path& data_dir, std::shared_ptr<RemoteHost> host,
                                             RemoteLinkOptions options) {
    auto link = load_remote_link(data_dir, std::move(host), std::move(options));
    auto runtime = std::make_shared<RemoteRuntime>();
    asio::co_spawn(runtime->io, remote_link_task(link, std::make_shared<SteadyLinkTimers>()), asio::detached);
    auto started = spawn_named("tallyhand-remote", [rt = runtime.get()] { rt->io.run(); });
    if (!started) {
        log::warn(kRemoteTarget, "remote: the link task could not start (R-68)", {{"error", started.error()}});
        return link;
    }
    runtime->thread = std::move(*started);
    link->runtime = runtime;
    return link;
}

}  // namespace tallyhand::app::remote
