// The phone link's network side: its runtime, the listener and its gates, and
// each connection's TLS, WebSocket and opening exchange ("hello", then "auth"
// or "pair"). The only file of the link that sees Boost.Asio, Beast and
// OpenSSL's TLS.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "app/phone/session.hpp"
#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/random.hpp"

namespace tallyhand::app::phone {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kAppTarget = "tallyhand_lib";
constexpr const char* kTarget = "tallyhand_lib::phone";
constexpr std::size_t kMaxMessage = 65'536;
constexpr std::size_t kMaxAuthMessage = 524'288;
constexpr auto kSendTimeout = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);
// How much of a message one read takes at a time.
constexpr std::size_t kReadChunk = 65'536;
// How long a device has to take the close frame when the server stops
// before its connection is cut.
constexpr auto kStopGrace = std::chrono::seconds(2);

const auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// The running server's stop signal: once stopped, every hook runs once.
class ServerStop {
public:
    void stop() {
        std::map<std::uint64_t, std::function<void()>> hooks;
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            stopped_ = true;
            hooks.swap(hooks_);
        }
        for (auto& [id, h] : hooks) h();
    }
    bool stopped() {
        std::lock_guard lk(mu_);
        return stopped_;
    }
    // None when the server has stopped already (the hook is not kept).
    std::optional<std::uint64_t> on_stop(std::function<void()> hook) {
        std::lock_guard lk(mu_);
        if (stopped_) return std::nullopt;
        const std::uint64_t id = next_++;
        hooks_.emplace(id, std::move(hook));
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lk(mu_);
        hooks_.erase(id);
    }

private:
    std::mutex mu_;
    bool stopped_ = false;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> hooks_;
};

struct PhoneLink::Runtime {
    asio::io_context io{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // The blocking pool: transcript reads, the package, calls into the host.
    asio::io_context blocking;
    asio::executor_work_guard<asio::io_context::executor_type> blocking_work{blocking.get_executor()};
    std::vector<std::thread> threads;

    ~Runtime() {
        work.reset();
        blocking_work.reset();
        io.stop();
        blocking.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

namespace {

using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Connections of one address still in their handshake.
struct PendingCount {
    Mutex<std::map<IpAddress, std::uint32_t>> counts{"pending"};
};

class PendingGuard {
public:
    PendingGuard(std::shared_ptr<PendingCount> p, IpAddress ip) : p_(std::move(p)), ip_(ip) {}
    ~PendingGuard() { release(); }
    void release() {
        if (!p_) return;
        auto counts = p_->counts.lock();
        auto it = counts->find(ip_);
        if (it != counts->end() && --it->second == 0) counts->erase(it);
        p_.reset();
    }

private:
    std::shared_ptr<PendingCount> p_;
    IpAddress ip_;
};

IpAddress ip_of(const asio::ip::address& a) {
    IpAddress ip;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    } else {
        ip.v6 = true;
        auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
    }
    return ip;
}

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<std::shared_ptr<ssl::context>> tls_server_config(const LinkIdentity& id) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return err("The phone link's TLS settings could not be applied: " + openssl_error_text());
    if (SSL_CTX_use_certificate_ASN1(native, static_cast<int>(id.cert_der.size()), id.cert_der.data()) != 1)
        return err("The phone link's certificate can't be used: " + openssl_error_text());
    const unsigned char* p = id.key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.key_der.size()));
    if (!key) return err("The phone link's private key can't be used: " + openssl_error_text());
    const bool used = SSL_CTX_use_PrivateKey(native, key) == 1;
    EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(native) != 1)
        return err("The phone link's private key can't be used: " + openssl_error_text());
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

std::string compact_sorted(const json::Value& v) { return json::compact(v); }

asio::awaitable<bool> send_text(Ws& ws, const std::string& text) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(kSendTimeout);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    tcp_layer.expires_never();
    co_return !ec;
}

asio::awaitable<void> send_close(Ws& ws, websocket::close_code code = websocket::close_code::normal) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_after(kSendTimeout);
    (void)co_await ws.async_close(code, kTuple);
    tcp_layer.expires_never();
}

// Reads one whole message of at most `max` bytes; message_too_big when it is
// longer. Beast's own limit would fail the connection and close the socket
// right after its close frame, with the rest of the big message still unread:
// the reset that the unread bytes cause overtakes the close frame, and the
// device sees the connection cut. The caller closes with 1009 instead, and
// the closing handshake reads and drops what is still on its way.
asio::awaitable<beast::error_code> read_message(Ws& ws, beast::flat_buffer& buf, std::size_t max) {
    for (;;) {
        auto [ec, n] = co_await ws.async_read_some(buf, kReadChunk, kTuple);
        if (ec) co_return ec;
        if (buf.size() > max) co_return websocket::error::message_too_big;
        if (ws.is_message_done()) co_return beast::error_code{};
    }
}

// ---- the paired session -------------------------------------------------------

// One wake of the session loop. Texts come from the reader; the rest carry
// no data, because the session reads the feeds itself.
struct Event {
    enum class Kind { text, closed, state, alert, changes, follow, keepalive, stop };
};
// Only the kind travels through the channel (a plain value); a text frame
// waits in `Texts` until the loop takes its event.
using EventChannel = asio::experimental::channel<void(beast::error_code, Event::Kind)>;
using Texts = std::deque<std::string>;
constexpr std::size_t kKinds = 8;

asio::awaitable<bool> send_frames(Ws& ws, const Outgoing& out) {
    auto& tcp_layer = beast::get_lowest_layer(ws);
    for (const auto& f : out.frames) {
        tcp_layer.expires_after(kSendTimeout);
        beast::error_code ec;
        if (f.kind == OutFrame::Kind::ping) {
            std::tie(ec) = co_await ws.async_ping({}, kTuple);
        } else {
            if (f.kind == OutFrame::Kind::binary)
                ws.binary(true);
            else
                ws.text(true);
            const auto bytes = f.bytes();
            std::size_t n = 0;
            std::tie(ec, n) = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
        }
        tcp_layer.expires_never();
        if (ec) co_return false;
    }
    if (out.after_sent) out.after_sent();
    co_return true;
}

// Reads frames until the connection ends; text frames become events, the
// rest are ignored (Beast answers pings itself). A message over the limit
// ends the session with the close code 1009.
asio::awaitable<void> read_frames(Ws& ws, std::shared_ptr<EventChannel> ch, std::shared_ptr<Texts> texts,
                                  std::shared_ptr<websocket::close_code> close_with) {
    beast::flat_buffer buf;
    for (;;) {
        const auto ec = co_await read_message(ws, buf, kMaxAuthMessage);
        if (ec) {
            if (ec == websocket::error::message_too_big) *close_with = websocket::close_code::too_big;
            (void)co_await ch->async_send(beast::error_code{}, Event::Kind::closed, kTuple);
            co_return;
        }
        if (ws.got_text()) {
            texts->push_back(beast::buffers_to_string(buf.data()));
            auto [ended] = co_await ch->async_send(beast::error_code{}, Event::Kind::text, kTuple);
            if (ended) co_return;  // the loop has closed the channel
        }
        buf.consume(buf.size());
    }
}

// A periodic tick whose first one comes at once.
asio::awaitable<void> ticks(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period,
                            Event::Kind kind, std::shared_ptr<EventChannel> ch) {
    for (;;) {
        auto [ended] = co_await ch->async_send(beast::error_code{}, kind, kTuple);
        if (ended) co_return;
        timer->expires_after(period);
        auto [ec] = co_await timer->async_wait(kTuple);
        if (ec || !ch->is_open()) co_return;
    }
}

template <class F>
asio::awaitable<Outgoing> on_pool(asio::any_io_executor pool, F f) {
    co_return co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> asio::awaitable<Outgoing> { co_return f(); }, asio::use_awaitable);
}

// One event's handler, run on the blocking pool.
Outgoing dispatch(PhoneSession& session, Event::Kind kind, const std::string& text) {
    using K = Event::Kind;
    switch (kind) {
        case K::text:
            return session.on_text(text);
        case K::state:
            return session.on_state();
        case K::alert:
            return session.on_alerts();
        case K::changes:
            return session.on_changes();
        case K::follow:
            return session.on_follow_tick();
        case K::keepalive:
            return session.on_keepalive();
        case K::closed:
        case K::stop:
            break;
    }
    Outgoing end;
    end.end = true;
    return end;
}

// The loop: wakes that arrived while an event was served are taken first
// (their flags), then the next frame, tick or wake from the channel.
asio::awaitable<void> serve_events(PhoneSession& session, Ws& ws, std::shared_ptr<EventChannel> ch,
                                   std::shared_ptr<Texts> texts, std::shared_ptr<std::array<bool, kKinds>> pending,
                                   asio::any_io_executor pool, std::function<void()> stop_timers,
                                   std::shared_ptr<websocket::close_code> close_with) {
    try {
        Outgoing out = co_await on_pool(pool, [&] { return session.start(); });
        bool go_on = co_await send_frames(ws, out) && !out.end;
        std::string text;
        while (go_on) {
            Event::Kind kind = Event::Kind::closed;
            bool flagged = false;
            for (std::size_t k = 0; k < kKinds; ++k) {
                if (!(*pending)[k]) continue;
                (*pending)[k] = false;
                kind = static_cast<Event::Kind>(k);
                flagged = true;
                break;
            }
            if (!flagged) {
                auto [ec, received] = co_await ch->async_receive(kTuple);
                if (ec) break;
                kind = received;
                if (kind == Event::Kind::text) {
                    if (texts->empty()) continue;
                    text = std::move(texts->front());
                    texts->pop_front();
                }
                // A wake only says that some flag is set.
                if (kind == Event::Kind::state || kind == Event::Kind::alert || kind == Event::Kind::changes) continue;
            }
            if (kind == Event::Kind::closed || kind == Event::Kind::stop) break;
            if (kind == Event::Kind::keepalive) {
                out = session.on_keepalive();
            } else {
                out = co_await on_pool(pool, [&session, &text, kind] { return dispatch(session, kind, text); });
            }
            go_on = co_await send_frames(ws, out) && !out.end;
        }
    } catch (const std::exception& e) {
        log::warn(kTarget, "phone connection ended by an error", {{"error", e.what()}});
    }
    // Everything else winds down: the reader and the ticks find the channel
    // closed, and the close frame ends a read still waiting. Closing alone
    // leaves a send that is already waiting parked for good (the reader that
    // saw the connection end while a frame was going out, a tick that came
    // during a send), and the session with it: cancel completes those.
    ch->close();
    ch->cancel();
    stop_timers();
    // A device told "going away" knows the PC ended the link on purpose; one
    // told "too big" knows why its message went unanswered.
    if (ws.is_open()) co_await send_close(ws, *close_with);
}

// Serves one authenticated device until either side ends the connection or
// the server stops (see `PhoneSession` for what each event does).
asio::awaitable<void> phone_session_loop(std::shared_ptr<PhoneShared> shared, std::string device_id, std::string nonce,
                                         IpAddress ip, Ws& ws, std::shared_ptr<ServerStop> stop,
                                         asio::any_io_executor pool) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Past the handshake a device may send a whole reply of 20,000 characters,
    // escaped twice inside the signed body: `read_frames` holds it to
    // kMaxAuthMessage.
    // Without a limit on the closing handshake, a device that sent a message
    // over the limit and never completes the close would hold its session
    // (and its place in the connected list) for good.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    PhoneSession session(shared, device_id, nonce, ip);
    // Unbuffered: the reader and the ticks wait until the loop takes their
    // event; a wake from another thread sets its flag and goes through only
    // when the loop is waiting (otherwise the loop finds the flag next).
    auto ch = std::make_shared<EventChannel>(ex, 0);
    auto pending = std::make_shared<std::array<bool, kKinds>>();
    // The close runs on this connection's strand; `alive` tells it whether the
    // connection is still there when it gets its turn.
    auto alive = std::make_shared<bool>(true);
    auto poke = [ex, ch, pending, alive](Event::Kind k) {
        return [=] {
            asio::post(ex, [=] {
                if (!*alive) return;
                (*pending)[static_cast<std::size_t>(k)] = true;
                (void)ch->try_send(beast::error_code{}, k);
            });
        };
    };
    session.set_wakers(poke(Event::Kind::state), poke(Event::Kind::alert), poke(Event::Kind::changes));
    // Stopping the server (phone access turned off) ends the loop, which
    // sends the close frame; a connection still there after the grace (a
    // device that takes nothing, a send that hangs) is cut.
    auto close_with = std::make_shared<websocket::close_code>(websocket::close_code::normal);
    auto hook = stop->on_stop([ex, alive, close_with, wake = poke(Event::Kind::stop), &ws] {
        asio::post(ex, [ex, alive, close_with, wake, &ws] {
            if (!*alive) return;
            *close_with = websocket::close_code::going_away;
            wake();
            auto grace = std::make_shared<asio::steady_timer>(ex, kStopGrace);
            grace->async_wait([grace, alive, &ws](beast::error_code) {
                if (!*alive) return;
                beast::error_code ignored;
                beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(ws).socket().close(ignored);
            });
        });
    });
    if (!hook) co_return;
    const PhoneTimings& t = shared->options.timings;
    auto follow_timer = std::make_shared<asio::steady_timer>(ex);
    auto keepalive_timer = std::make_shared<asio::steady_timer>(ex);
    auto stop_timers = [follow_timer, keepalive_timer] {
        follow_timer->cancel();
        keepalive_timer->cancel();
    };
    auto texts = std::make_shared<Texts>();
    co_await (serve_events(session, ws, ch, texts, pending, pool, stop_timers, close_with) &&
              read_frames(ws, ch, texts, close_with) && ticks(follow_timer, t.chat_follow, Event::Kind::follow, ch) &&
              ticks(keepalive_timer, t.keepalive, Event::Kind::keepalive, ch));
    *alive = false;
    stop->remove(*hook);
}

// The client ended the TLS handshake because it refused this PC's
// certificate: a device whose pairing predates a new certificate, checking
// its pin. It learnt nothing and guessed nothing, so it is no failed attempt.
bool client_refused_certificate(const boost::system::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return false;
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
            return true;
        default:
            return false;
    }
}

std::string text_member(const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<void> phone_connection(tcp::socket socket, IpAddress ip, std::shared_ptr<PhoneShared> shared,
                                       std::shared_ptr<ssl::context> tls, std::shared_ptr<ServerStop> stop,
                                       std::shared_ptr<PendingCount> pending, asio::any_io_executor pool) {
    PendingGuard pending_guard(pending, ip);
    const PhoneTimings& t = shared->options.timings;
    const std::string ip_text = ip.text();
    Ws ws(beast::tcp_stream(std::move(socket)), *tls);
    auto& tcp_layer = beast::get_lowest_layer(ws);

    // 1. TLS, within its time from the task's start.
    tcp_layer.expires_after(t.tls);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple); ec) {
        if (!client_refused_certificate(ec)) shared->record_failed_attempt(ip);
        co_return;
    }
    // 2. The WebSocket opening handshake.
    tcp_layer.expires_after(t.websocket);
    // Messages are held to their limits by `read_message`, which closes with
    // 1009 where Beast's own limit would cut the connection.
    ws.read_message_max(0);
    if (auto [ec] = co_await ws.async_accept(kTuple); ec) {
        shared->record_failed_attempt(ip);
        co_return;
    }
    // 3. "hello" with a fresh nonce.
    auto nonce_bytes = platform::random_bytes(shared->random, 32);
    if (!nonce_bytes) {
        log::warn(kTarget, "phone link: no nonce for a connection", {{"error", nonce_bytes.error()}});
        co_return;
    }
    const std::string nonce = base64_encode(*nonce_bytes);
    json::Value hello = json::Value::object();
    hello["t"] = "hello";
    hello["name"] = shared->pc_name;
    hello["nonce"] = nonce;
    hello["v"] = 1;
    // 4. The first message, within its time from "hello".
    tcp_layer.expires_after(t.first_message);
    ws.text(true);
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(compact_sorted(hello)), kTuple); ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
        const auto ec = co_await read_message(ws, buf, kMaxMessage);
        if (ec) {
            shared->record_failed_attempt(ip);
            if (ec == websocket::error::message_too_big) co_await send_close(ws, websocket::close_code::too_big);
            co_return;
        }
        if (ws.got_text()) break;
        buf.consume(buf.size());
    }
    tcp_layer.expires_never();
    auto first = json::parse(beast::buffers_to_string(buf.data()));
    if (!first) {
        shared->record_failed_attempt(ip);
        co_return;
    }

    auto refuse = [&](std::string code) -> asio::awaitable<void> {
        if (code != "busy" && code != "denied" && code != "not-pairing") shared->record_failed_attempt(ip);
        log::info(kTarget, "phone link: connection refused", {{"ip", ip_text}, {"code", code}});
        json::Value e = json::Value::object();
        e["t"] = "error";
        e["code"] = code;
        (void)co_await send_text(ws, compact_sorted(e));
        co_await send_close(ws);
    };

    const std::string kind = first->is_object() ? text_member(*first, "t") : std::string();
    const std::string auth_text = auth_signing_text(nonce, shared->identity.fingerprint);
    std::string device_id;
    if (kind == "auth") {
        device_id = text_member(*first, "device");
        auto key = shared->device_key(device_id);
        if (!key) {
            co_await refuse("unknown-device");
            co_return;
        }
        if (!verify_device_signature(*key, auth_text, text_member(*first, "sig"))) {
            co_await refuse("bad-signature");
            co_return;
        }
    } else if (kind == "pair") {
        const std::string code = text_member(*first, "code");
        const std::string key = text_member(*first, "key");
        const std::string sig = text_member(*first, "sig");
        std::optional<std::string> akey;
        if (auto it = first->find("akey"); it != first->end() && it->is_string()) akey = it->get<std::string>();
        std::string name = "Phone";
        if (auto it = first->find("name"); it != first->end() && it->is_string()) name = it->get<std::string>();
        name = clean_device_name(name);

        if (!is_valid_public_key(key) || !verify_device_signature(key, auth_text, sig) ||
            (akey && (!is_valid_public_key(*akey) || *akey == key))) {
            co_await refuse("bad-key");
            co_return;
        }
        auto [sender, receiver] = PairReply::make();
        const std::uint64_t request_id = shared->next_request_id.fetch_add(1);
        std::uint64_t left_ms = 0;
        std::string refusal;
        {
            auto pairing = shared->pairing.lock();
            const std::uint64_t now = shared->monotonic.now_ms();
            if (!pairing->has_value()) {
                refusal = "not-pairing";
            } else if (now >= (*pairing)->expiry_mono_ms || code != (*pairing)->code) {
                refusal = "bad-code";
            } else if ((*pairing)->request) {
                refusal = "busy";
            } else {
                (*pairing)->request = PairingRequest{request_id, name, ip_text, std::move(sender)};
                left_ms = (*pairing)->expiry_mono_ms - now;
            }
        }
        if (!refusal.empty()) {
            co_await refuse(refusal);
            co_return;
        }
        if (shared->host) shared->host->refresh_phone_views();

        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          std::chrono::milliseconds(left_ms));
        receiver->set_waker([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
        std::optional<bool> decision;
        for (;;) {
            decision = receiver->poll();
            if (decision) break;
            auto [ec] = co_await timer->async_wait(kTuple);
            if (!ec) break;  // the pairing expired while waiting
        }
        receiver.reset();
        if (!decision || !*decision) {
            PairingState dropped;
            {
                auto pairing = shared->pairing.lock();
                dropped = take_if_own_request(*pairing, request_id);
            }
            dropped.reset();
            if (shared->host) shared->host->refresh_phone_views();
            co_await refuse("denied");
            co_return;
        }
        bool saved = false;
        {
            auto list = shared->devices.lock();
            auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.key == key; });
            const std::uint64_t now = shared->wall.now_ms();
            if (it != list->end()) {
                it->name = name;
                it->action_key = akey;
                it->paired_at_ms = now;
                device_id = it->id;
            } else if (auto id_bytes = platform::random_bytes(shared->random, 8)) {
                Device d;
                d.id = hex_encode(*id_bytes);
                d.name = name;
                d.key = key;
                d.paired_at_ms = now;
                d.action_key = akey;
                device_id = d.id;
                list->push_back(std::move(d));
            }
            saved = !device_id.empty() && save_devices(shared->disk, shared->dir, *list).ok();
        }
        if (!saved) {
            co_await refuse("save-failed");
            co_return;
        }
        log::info(kTarget, "phone paired (R-66)", {{"ip", ip_text}});
    } else {
        co_await refuse("bad-request");
        co_return;
    }

    // 8. Connected.
    pending_guard.release();
    shared->touch_device(device_id, ip_text);
    const std::uint64_t number = shared->next_connection_id.fetch_add(1);
    shared->connected.lock()->emplace(number, device_id);
    if (shared->host) shared->host->refresh_phone_views();
    log::info(kTarget, "phone connected (R-66)", {{"ip", ip_text}});
    co_await phone_session_loop(shared, device_id, nonce, ip, ws, stop, pool);
    if (ws.is_open()) co_await send_close(ws);
    shared->connected.lock()->erase(number);
    shared->touch_device(device_id, ip_text);
    if (shared->host) shared->host->refresh_phone_views();
    log::info(kTarget, "phone disconnected (R-66)", {{"ip", ip_text}});
}

asio::awaitable<void> phone_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ssl::context> tls,
                                        std::shared_ptr<ServerStop> stop, std::shared_ptr<PhoneShared> shared,
                                        asio::io_context& io, asio::any_io_executor pool) {
    auto pending = std::make_shared<PendingCount>();
    const PhoneTimings& t = shared->options.timings;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kTuple);
        if (stop->stopped() || !acceptor->is_open()) co_return;
        if (ec) {
            // No hot loop when accepts keep failing (a full descriptor table).
            pause.expires_after(t.accept_error_pause);
            (void)co_await pause.async_wait(kTuple);
            continue;
        }
        beast::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;
        const IpAddress ip = ip_of(peer.address());
        const bool allowed = address_allowed(*shared->allow.lock(), ip);
        if (!allowed || !shared->fails.admit(ip)) {
            log::debug(kTarget, "phone link: address not allowed", {{"ip", ip.text()}});
            continue;  // the socket closes here, before any TLS byte
        }
        {
            auto counts = pending->counts.lock();
            auto& n = (*counts)[ip];
            if (n >= t.max_pending_per_address) {
                log::debug(kTarget, "phone link: too many unfinished connections from one address",
                           {{"ip", ip.text()}});
                continue;
            }
            ++n;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, phone_connection(std::move(socket), ip, shared, tls, stop, pending, pool), asio::detached);
    }
}

struct Bound {
    std::shared_ptr<ServerStop> stop;
    std::uint16_t port = 0;
};

Result<Bound> bind_phone_listener(asio::io_context& io, asio::any_io_executor pool,
                                  const std::shared_ptr<PhoneShared>& shared) {
    auto tls = tls_server_config(shared->identity);
    if (!tls) return err(tls.error());
    beast::error_code ec;
    auto address = asio::ip::make_address(shared->options.bind_address, ec);
    if (ec) return err("The phone link's address " + shared->options.bind_address + " isn't valid: " + ec.message());
    auto strand = asio::make_strand(io);
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    const tcp::endpoint at(address, shared->options.port);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return err("The phone link can't listen on port " + std::to_string(shared->options.port) + ": " + ec.message());
    const std::uint16_t port = acceptor->local_endpoint(ec).port();
    if (ec) return err("The phone link can't read its port: " + ec.message());
    auto stop = std::make_shared<ServerStop>();
    // The close runs on the acceptor's strand, but the caller waits for it:
    // a stopped link that still accepted for a moment would contradict the
    // status it has just reported. The link's own threads never wait (the
    // strand may need the very thread that would block), and the wait is
    // bounded should the threads already be gone.
    (void)stop->on_stop([acceptor, strand, io_ex = io.get_executor()] {
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(strand, [acceptor, closed] {
            beast::error_code ignored;
            acceptor->close(ignored);
            closed->set_value();
        });
        if (!io_ex.running_in_this_thread()) (void)done.wait_for(std::chrono::seconds(2));
    });
    asio::co_spawn(strand, phone_accept_loop(acceptor, *tls, stop, shared, io, pool), asio::detached);
    return Bound{stop, port};
}

}  // namespace

PhoneLink::PhoneLink(std::shared_ptr<PhoneShared> shared, std::filesystem::path data_dir)
    : shared_(std::move(shared)), data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<PhoneLink>> PhoneLink::create(std::shared_ptr<PhoneShared> shared,
                                                     std::filesystem::path data_dir) {
    std::shared_ptr<PhoneLink> link(new PhoneLink(std::move(shared), std::move(data_dir)));
    link->runtime_ = std::make_unique<Runtime>();
    for (int i = 0; i < 2; ++i) {
        auto* io = &link->runtime_->io;
        auto t = spawn_named("tallyhand-phone", [io] { io->run(); });
        if (!t) return err("could not start the phone link's threads: " + t.error());
        link->runtime_->threads.push_back(std::move(*t));
    }
    const unsigned blocking = std::max(1u, link->shared_->options.blocking_threads);
    for (unsigned i = 0; i < blocking; ++i) {
        auto* io = &link->runtime_->blocking;
        auto t = spawn_named("tallyhand-phone", [io] { io->run(); });
        if (!t) return err("could not start the phone link's threads: " + t.error());
        link->runtime_->threads.push_back(std::move(*t));
    }
    return link;
}

PhoneLink::~PhoneLink() {
    stop_server();
    runtime_.reset();
}

void PhoneLink::start_server(const std::map<std::string, json::Value>& extra) {
    // Two callers at once would both find no server and bind twice.
    std::lock_guard serial(start_mu_);
    AllowList allow = parse_allow_list(phone_allow_text(extra));
    if (!allow.rejected.empty()) {
        log::warn(kAppTarget, "phone link: allow-list entries ignored",
                  {{"bad", json::compact(json::Value(allow.rejected))}});
    }
    *shared_->allow.lock() = std::move(allow.ranges);
    const bool actions = phone_actions(extra);
    if (shared_->actions.exchange(actions) != actions) shared_->changes.bump();

    if (!phone_enabled(extra)) {
        stop_server();
        return;
    }
    if (server_running()) return;
    stop_server();
    auto bound = bind_phone_listener(runtime_->io, runtime_->blocking.get_executor(), shared_);
    if (!bound) {
        *error_.lock() = bound.error();
        log::warn(kAppTarget, "phone link failed to start (R-66)", {{"error", bound.error()}});
        return;
    }
    *server_.lock() = RunningServer{bound->stop, bound->port};
    error_.lock()->reset();
    log::info(kTarget, "phone link listening (R-66)", {{"port", bound->port}});
}

void PhoneLink::stop_server() {
    {
        auto server = server_.lock();
        if (server->has_value()) {
            (*server)->shutdown->stop();
            log::info(kTarget, "phone link stopped (R-66)");
            server->reset();
        }
    }
    PairingState dropped;
    {
        auto pairing = shared_->pairing.lock();
        dropped = std::exchange(*pairing, std::nullopt);
    }
}

}  // namespace tallyhand::app::phone
