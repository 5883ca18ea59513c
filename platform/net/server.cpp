// The listener: Boost.Beast over Asio, C++20 coroutines, one strand per
// connection. Everything a client may hold of the program (time, bytes,
// sockets) is bounded here.
#include "platform/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "platform/net/streams.hpp"

namespace tallyhand::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using detail::PlainStream;
using detail::TlsStream;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// How much of a WebSocket message one read takes at a time.
constexpr std::size_t kMessagePiece = 65'536;

}  // namespace

// ---- requests and the reusable rules ----------------------------------------------------

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::iequals_ascii(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::size_t Request::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += text::iequals_ascii(k, name) ? 1 : 0;
    return n;
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

Response text_response(unsigned status, std::string text) {
    return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

Response method_not_allowed(std::string_view allow, std::string body, std::string_view content_type) {
    Response r{405, {}, std::move(body)};
    if (!r.body.empty()) r.headers.emplace_back("content-type", std::string(content_type));
    r.headers.emplace_back("allow", std::string(allow));
    return r;
}

bool host_is_loopback(const Request& req, std::uint16_t port, bool any_loopback_name) {
    if (req.count("host") != 1) return false;
    const std::string_view host = *req.header("host");
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    if (name == "127.0.0.1") return true;
    return any_loopback_name && (text::iequals_ascii(name, "localhost") || name == "[::1]");
}

bool origin_is(const Request& req, std::string_view origin) {
    auto o = req.header("origin");
    return o && *o == origin;
}

bool origin_is_loopback_or_absent(const Request& req) {
    auto o = req.header("origin");
    if (!o) return true;
    std::string_view v = *o;
    if (v.starts_with("http://"))
        v.remove_prefix(7);
    else if (v.starts_with("https://"))
        v.remove_prefix(8);
    else
        return false;
    std::string_view host = v;
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || text::iequals_ascii(host, "localhost");
}

// ---- the shared state of one listener -----------------------------------------------------

namespace {

struct Core {
    ListenerOptions opts;
    // Weak: the listener owns the runtime; whoever pokes a connection from
    // outside must find it alive or not at all.
    std::weak_ptr<asio::io_context> io;
    std::shared_ptr<ssl::context> tls;
    std::atomic<std::size_t> connections{0};
    std::mutex peers_mu;
    std::map<std::string, std::size_t> peers;
    std::atomic<std::uint64_t> next_socket{1};
    // Set as the listener goes: connections it cuts are nobody's news.
    std::atomic<bool> stopping{false};
};

// Counts a connection from its acceptance to its end, so that the accept
// loop's check against the caps never races with a connection starting up.
class Slot {
public:
    Slot(std::shared_ptr<Core> core, std::string peer) : core_(std::move(core)), peer_(std::move(peer)) {
        ++core_->connections;
        if (core_->opts.limits.max_per_peer) {
            std::lock_guard lock(core_->peers_mu);
            ++core_->peers[peer_];
        }
    }
    Slot(Slot&& o) noexcept : core_(std::move(o.core_)), peer_(std::move(o.peer_)), opened(o.opened), why(o.why) {}
    Slot(const Slot&) = delete;
    ~Slot() {
        if (!core_) return;
        if (!opened && core_->opts.unopened && !core_->stopping) core_->opts.unopened(peer_, why);
        --core_->connections;
        if (core_->opts.limits.max_per_peer) {
            std::lock_guard lock(core_->peers_mu);
            auto it = core_->peers.find(peer_);
            if (it != core_->peers.end() && --it->second == 0) core_->peers.erase(it);
        }
    }
    Core& core() const { return *core_; }
    const std::string& peer() const { return peer_; }

private:
    std::shared_ptr<Core> core_;
    std::string peer_;

public:
    // Whether it became a WebSocket, and if not, why it ended.
    bool opened = false;
    Unopened why = Unopened::other;
};

// The part of a connection that other threads poke: it lives in the
// connection's coroutine, they hold it weakly and reach it on its strand.
struct Link {
    explicit Link(Strand s) : strand(s), timer(s) { timer.expires_at(Clock::time_point::max()); }
    Strand strand;
    asio::steady_timer timer;  // cancelled to wake the connection
};

template <class L, class F>
void post_to(const std::weak_ptr<asio::io_context>& io, const std::weak_ptr<L>& link, F fn) {
    // The runtime is held while posting, so it cannot go away under the post.
    auto keep = io.lock();
    if (!keep) return;
    auto l = link.lock();
    if (!l) return;
    asio::post(l->strand, [w = link, fn = std::move(fn)]() mutable {
        if (auto l = w.lock()) fn(*l);
    });
}

struct Op {
    enum Kind { reply, head, chunk, end, accept } kind;
    Response response;
    std::string data;
    WebSocketEvents events;
};

class ExchangeImpl final : public Exchange {
public:
    ExchangeImpl(Request req, std::weak_ptr<asio::io_context> io, std::weak_ptr<Link> link)
        : req_(std::move(req)), io_(std::move(io)), link_(std::move(link)) {}

    const Request& request() const override { return req_; }
    void reply(Response response) override { push(Op{Op::reply, std::move(response), {}, {}}); }
    void begin_stream(Response head) override { push(Op{Op::head, std::move(head), {}, {}}); }
    void write(std::string chunk) override { push(Op{Op::chunk, {}, std::move(chunk), {}}); }
    void end_stream() override { push(Op{Op::end, {}, {}, {}}); }
    void accept_websocket(std::string protocol, WebSocketEvents events) override {
        push(Op{Op::accept, {}, std::move(protocol), std::move(events)});
    }
    bool gone() const override { return gone_.load(); }
    void on_wake(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        if (finished_) return;
        waker_ = std::move(fn);
    }
    void wake() override {
        {
            std::lock_guard lock(mu_);
            woke_ = true;
        }
        poke();
    }
    void wake_at(Clock::time_point when) override {
        {
            std::lock_guard lock(mu_);
            alarm_ = when;
        }
        poke();
    }

    // The connection's side, on its strand.
    std::deque<Op> take_ops() {
        std::lock_guard lock(mu_);
        return std::exchange(ops_, {});
    }
    void mark_gone() { gone_ = true; }
    void abandon() {
        {
            std::lock_guard lock(mu_);
            abandoned_ = true;
        }
        poke();
    }
    bool abandoned() {
        std::lock_guard lock(mu_);
        return abandoned_ && ops_.empty();
    }
    // The function to run now (a wake, a due alarm, a client newly gone), if any.
    std::function<void()> due(Clock::time_point now, bool told_gone) {
        std::lock_guard lock(mu_);
        bool run = std::exchange(woke_, false);
        if (alarm_ && now >= *alarm_) {
            alarm_.reset();
            run = true;
        }
        if (gone_ && !told_gone) run = true;
        return run ? waker_ : std::function<void()>{};
    }
    // The connection is done with the exchange: nothing more is taken, and
    // the program's waker (which may hold the exchange) is let go.
    void finish() {
        std::function<void()> waker;
        std::deque<Op> ops;
        {
            std::lock_guard lock(mu_);
            state_ = State::ended;
            finished_ = true;
            waker = std::move(waker_);
            ops = std::move(ops_);
        }
    }
    Clock::time_point next_alarm() {
        std::lock_guard lock(mu_);
        return alarm_.value_or(Clock::time_point::max());
    }

private:
    void push(Op op) {
        {
            std::lock_guard lock(mu_);
            const bool opens = op.kind == Op::head;
            const bool ends = op.kind == Op::reply || op.kind == Op::end || op.kind == Op::accept;
            const bool in_stream = op.kind == Op::chunk || op.kind == Op::end;
            if (state_ == State::ended) return;
            if (in_stream != (state_ == State::streaming)) return;  // out of order: dropped
            if (op.kind == Op::accept && !req_.upgrade) return;
            if (opens) state_ = State::streaming;
            if (ends) state_ = State::ended;
            ops_.push_back(std::move(op));
        }
        poke();
    }
    void poke() {
        post_to(io_, link_, [](Link& l) { l.timer.cancel(); });
    }

    enum class State { open, streaming, ended };
    const Request req_;
    std::weak_ptr<asio::io_context> io_;
    std::weak_ptr<Link> link_;
    std::atomic<bool> gone_{false};
    std::mutex mu_;
    State state_ = State::open;
    std::deque<Op> ops_;
    std::function<void()> waker_;
    bool woke_ = false;
    bool abandoned_ = false;
    bool finished_ = false;
    std::optional<Clock::time_point> alarm_;
};

// ---- WebSockets ----------------------------------------------------------------------------

// One queued item of a WebSocket's writer: a message, a ping, or a mark
// whose function runs once everything before it has been written.
struct Outbound {
    enum Kind { text, binary, ping, mark } kind = text;
    std::string data;
    std::function<void()> done;
};

struct SocketLink : Link {
    using Link::Link;
    std::deque<Outbound> out;
    std::size_t queued_bytes = 0;
    std::optional<ws::close_reason> close_with;
    bool ending = false;
    tcp::socket* socket = nullptr;
    std::size_t max_message = 0;
};

class WebSocketImpl final : public WebSocket {
public:
    WebSocketImpl(std::uint64_t id, std::string peer, std::weak_ptr<asio::io_context> io,
                  std::weak_ptr<SocketLink> link, const ListenerLimits& limits)
        : id_(id),
          peer_(std::move(peer)),
          io_(std::move(io)),
          link_(std::move(link)),
          max_messages_(limits.max_queued_messages),
          max_bytes_(limits.max_queued_bytes) {}

    void send(std::string text) override { queue({Outbound::text, std::move(text), {}}); }
    void send_binary(std::string bytes) override { queue({Outbound::binary, std::move(bytes), {}}); }
    void ping() override { queue({Outbound::ping, {}, {}}); }
    void after_sent(std::function<void()> fn) override { queue({Outbound::mark, {}, std::move(fn)}); }
    void set_max_message(std::size_t bytes) override {
        post_to(io_, link_, [bytes](SocketLink& s) { s.max_message = bytes; });
    }
    void close(std::uint16_t code, std::string reason) override {
        post_to(io_, link_, [code, reason = std::move(reason)](SocketLink& s) {
            if (s.ending || s.close_with) return;
            s.close_with = ws::close_reason(static_cast<ws::close_code>(code), reason);
            s.timer.cancel();
        });
    }
    std::uint64_t id() const override { return id_; }
    const std::string& peer() const override { return peer_; }

private:
    void queue(Outbound item) {
        post_to(io_, link_, [item = std::move(item), mm = max_messages_, mb = max_bytes_](SocketLink& s) mutable {
            if (s.ending || s.close_with) return;
            if (s.out.size() >= mm || s.queued_bytes + item.data.size() > mb) {
                // A peer that stopped reading: dropped rather than grown
                // without end. Its writer is stuck in a write the peer never
                // reads, so the connection itself is cut.
                s.ending = true;
                s.timer.cancel();
                beast::error_code ignored;
                if (s.socket) s.socket->close(ignored);
                return;
            }
            s.queued_bytes += item.data.size();
            s.out.push_back(std::move(item));
            s.timer.cancel();
        });
    }

    std::uint64_t id_;
    std::string peer_;
    std::weak_ptr<asio::io_context> io_;
    std::weak_ptr<SocketLink> link_;
    std::size_t max_messages_;
    std::size_t max_bytes_;
};

template <class Stream>
tcp::socket& raw_socket(Stream& s) {
    return beast::get_lowest_layer(s).socket();
}

template <class Stream>
asio::awaitable<void> run_socket(Slot& slot, Strand strand, Stream stream, http::request<http::string_body> req,
                                 std::string protocol, WebSocketEvents events) {
    Core& core = slot.core();
    const ListenerLimits& limits = core.opts.limits;
    ws::stream<Stream> wsock(std::move(stream));
    ws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.handshake;
    timeouts.idle_timeout =
        limits.socket_idle.count() ? ws::stream_base::duration(limits.socket_idle) : ws::stream_base::none();
    timeouts.keep_alive_pings = limits.ping;
    wsock.set_option(timeouts);
    // Sizes are held by the reader below: Beast's own limit would close the
    // socket right after its close frame with the rest of the message still
    // unread, and the reset those bytes cause overtakes the close frame.
    wsock.read_message_max(0);
    wsock.set_option(ws::stream_base::decorator([server = core.opts.server_header, protocol](ws::response_type& res) {
        if (server.empty())
            res.erase(http::field::server);
        else
            res.set(http::field::server, server);
        if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    beast::get_lowest_layer(wsock).expires_never();
    auto [aec] = co_await wsock.async_accept(req, kTuple);
    if (aec) co_return;
    slot.opened = true;

    auto link = std::make_shared<SocketLink>(strand);
    link->socket = &raw_socket(wsock);
    link->max_message = limits.max_message_bytes;
    auto handle = std::make_shared<WebSocketImpl>(core.next_socket++, slot.peer(), core.io, link, limits);
    if (events.opened) events.opened(handle);

    bool writer_done = false;
    asio::steady_timer writer_end(link->strand);
    writer_end.expires_at(Clock::time_point::max());
    asio::co_spawn(
        link->strand,
        [&]() -> asio::awaitable<void> {
            SocketLink& s = *link;
            while (!s.ending) {
                if (s.out.empty()) {
                    if (s.close_with) {
                        (void)co_await wsock.async_close(*s.close_with, kTuple);
                        break;
                    }
                    co_await s.timer.async_wait(kTuple);
                    s.timer.expires_at(Clock::time_point::max());
                    continue;
                }
                Outbound item = std::move(s.out.front());
                s.out.pop_front();
                s.queued_bytes -= item.data.size();
                beast::error_code ec;
                if (item.kind == Outbound::mark) {
                    item.done();
                    continue;
                }
                if (item.kind == Outbound::ping) {
                    std::tie(ec) = co_await wsock.async_ping({}, kTuple);
                } else {
                    wsock.binary(item.kind == Outbound::binary);
                    std::size_t n = 0;
                    std::tie(ec, n) = co_await wsock.async_write(asio::buffer(item.data), kTuple);
                }
                if (ec) {
                    // A writer that gives up (the peer stopped reading) ends
                    // the reader too.
                    beast::error_code ignored;
                    raw_socket(wsock).close(ignored);
                    break;
                }
            }
            writer_done = true;
            writer_end.cancel();
        },
        asio::detached);

    // A message in pieces; one over the connection's limit is answered with
    // 1009, and its rest, like anything after it, is read and dropped until
    // the closing handshake ends.
    beast::flat_buffer buf;
    bool too_big = false;
    for (;;) {
        auto [ec, n] = co_await wsock.async_read_some(buf, kMessagePiece, kTuple);
        if (ec) break;
        if (too_big) {
            buf.consume(buf.size());
            continue;
        }
        if (buf.size() > link->max_message) {
            too_big = true;
            buf.consume(buf.size());
            if (!link->close_with && !link->ending) {
                link->close_with = ws::close_reason(ws::close_code::too_big);
                link->timer.cancel();
            }
            continue;
        }
        if (!wsock.is_message_done()) continue;
        if (wsock.got_text() && events.message) events.message(*handle, beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
    }
    link->ending = true;
    link->timer.cancel();
    beast::error_code ignored;
    raw_socket(wsock).close(ignored);
    if (!writer_done) co_await writer_end.async_wait(kTuple);
    if (events.closed) events.closed(*handle);
}

// ---- HTTP ------------------------------------------------------------------------------------

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const Response& r, bool head_only, bool close,
                                     std::chrono::milliseconds limit) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(r.status);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    if (close) res.insert("connection", "close");
    res.insert("content-length", std::to_string(r.body.size()));
    if (!head_only) res.body() = r.body;
    // A client that does not take its reply does not hold the connection.
    beast::get_lowest_layer(stream).expires_after(limit);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec;
}

template <class Stream>
asio::awaitable<bool> write_stream_head(Stream& stream, const Response& r, std::chrono::milliseconds limit) {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(r.status);
    for (const auto& [name, value] : r.headers) head.insert(name, value);
    head.insert("transfer-encoding", "chunked");
    http::response_serializer<http::empty_body> sr(head);
    beast::get_lowest_layer(stream).expires_after(limit);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    co_return !ec;
}

template <class Stream>
asio::awaitable<bool> write_chunk(Stream& stream, const std::string& data, bool last, std::chrono::milliseconds limit) {
    beast::get_lowest_layer(stream).expires_after(limit);
    if (last) {
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
        co_return !ec;
    }
    if (data.empty()) co_return true;  // an empty chunk would end the stream
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data)), kTuple);
    co_return !ec;
}

Response default_refusal(Refusal why, std::string_view detail) {
    switch (why) {
        case Refusal::malformed:
            return text_response(400, "Bad Request");
        case Refusal::too_large:
            return text_response(413, "The request body is too large.");
        case Refusal::unreadable_body:
            break;
    }
    return text_response(400, "The request body could not be read: " + std::string(detail));
}

Response refusal(const Core& core, Refusal why, std::string_view detail = {}) {
    Response r = core.opts.refusal ? core.opts.refusal(why, detail) : default_refusal(why, detail);
    r.close = true;
    return r;
}

// Ends of a stream that are no news: the client left or its time ran out.
bool quiet_end(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == ssl::error::stream_truncated ||
           ec.category() == asio::error::get_ssl_category();
}

// Reads from the client while its exchange waits. A client sends nothing
// while it waits for a reply, so the end of its stream means it left; that
// marks the exchange gone and wakes it. Bytes it sends ahead (a next request)
// are kept for later.
template <class Stream>
class ClientWatch {
public:
    ClientWatch(Stream& stream, beast::flat_buffer& buf, std::size_t max, std::shared_ptr<ExchangeImpl> ex,
                std::shared_ptr<Link> link)
        : stream_(stream), buf_(buf), max_(max), ex_(std::move(ex)), link_(std::move(link)), done_(link_->strand) {
        done_.expires_at(Clock::time_point::max());
        running_ = true;
        beast::get_lowest_layer(stream_).expires_never();
        asio::co_spawn(link_->strand, run(), asio::detached);
    }
    // Ends the watch and waits until it has let go of the stream and buffer.
    // No write may be under way.
    asio::awaitable<void> stop() {
        // A watch that has not begun yet sees the flag and never reads.
        stopping_ = true;
        if (running_) {
            beast::error_code ec;
            raw_socket(stream_).cancel(ec);
        }
        while (running_) co_await done_.async_wait(kTuple);
    }

private:
    asio::awaitable<void> run() {
        while (!stopping_ && buf_.size() <= max_) {
            auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kReadChunk), kTuple);
            if (n > 0) buf_.commit(n);
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    ex_->mark_gone();
                    link_->timer.cancel();
                }
                break;
            }
        }
        running_ = false;
        done_.cancel();
    }

    Stream& stream_;
    beast::flat_buffer& buf_;
    std::size_t max_;
    std::shared_ptr<ExchangeImpl> ex_;
    std::shared_ptr<Link> link_;
    asio::steady_timer done_;
    bool running_ = false;
    bool stopping_ = false;
};

// Ends an exchange's ties when its connection is done with it, also when the
// runtime is torn down under a waiting one: the program's waker may hold the
// exchange itself.
struct FinishOnExit {
    std::shared_ptr<ExchangeImpl> ex;
    ~FinishOnExit() { ex->finish(); }
};

// The client ended the TLS handshake with an alert about this server's
// certificate: it checked it against its own expectation and refused it.
bool refused_certificate(const beast::error_code& ec) {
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

template <class Stream>
asio::awaitable<void> serve(Slot slot, Strand strand, Stream stream) {
    Core& core = slot.core();
    const ListenerLimits& limits = core.opts.limits;
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code opt_ec;
    lowest.socket().set_option(tcp::no_delay(true), opt_ec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        lowest.expires_after(limits.handshake);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (ec) {
            if (refused_certificate(ec)) slot.why = Unopened::certificate_refused;
            co_return;
        }
    }
    const auto send = [&](const Response& r, bool head_only, bool close) {
        return write_response(stream, r, head_only, close, limits.idle);
    };
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
        if (!first && buf.size() == 0) {
            // A kept connection waits for its next request up to the idle
            // time; the header deadline starts with the request's first byte.
            lowest.expires_after(limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kTuple);
            buf.commit(n);
            if (ec) co_return;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
        // The size is judged after the header has been seen.
        parser.body_limit(boost::none);
        lowest.expires_after(limits.header);
        auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
        if (ec) {
            if (!quiet_end(ec)) (void)co_await send(refusal(core, Refusal::malformed), false, true);
            co_return;
        }
        Request req;
        {
            const auto& h = parser.get();
            req.method = std::string(h.method_string());
            req.target = std::string(h.target());
            for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            req.peer = slot.peer();
            req.keep_alive = h.keep_alive();
            req.upgrade = ws::is_upgrade(h);
        }
        const bool head_only = parser.get().method() == http::verb::head;
        const bool body_pending = !parser.is_done();
        if (core.opts.on_head) {
            if (auto early = core.opts.on_head(req)) {
                const bool close = early->close || !req.keep_alive || body_pending;
                if (!co_await send(*early, head_only, close) || close) co_return;
                continue;
            }
        }
        if (body_pending) {
            if (auto len = parser.content_length(); len && *len > limits.max_body_bytes) {
                (void)co_await send(refusal(core, Refusal::too_large), head_only, true);
                co_return;
            }
            parser.body_limit(limits.max_body_bytes);  // a chunked body counts as it comes
            lowest.expires_after(limits.body);
            auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
            if (bec == http::error::body_limit) {
                (void)co_await send(refusal(core, Refusal::too_large), head_only, true);
                co_return;
            }
            if (bec == beast::error::timeout) co_return;  // the socket is already closed
            if (bec) {
                (void)co_await send(refusal(core, Refusal::unreadable_body, bec.message()), head_only, true);
                co_return;
            }
        }
        http::request<http::string_body> breq = parser.release();
        req.body = std::move(breq.body());
        breq.body().clear();
        // A waiting exchange is watched on the socket itself and has no
        // deadline of the connection's.
        lowest.expires_never();

        auto link = std::make_shared<Link>(strand);
        auto ex = std::make_shared<ExchangeImpl>(std::move(req), core.io, link);
        // The handler's copies: when the last of them is dropped without an
        // answer, the connection learns it and ends.
        std::shared_ptr<Exchange> handle(ex.get(), [ex](Exchange*) { ex->abandon(); });
        FinishOnExit finish{ex};
        ClientWatch<Stream> watch(stream, buf, limits.max_read_ahead, ex, link);
        if (core.opts.on_request) core.opts.on_request(handle);
        handle.reset();

        const bool keep_alive = ex->request().keep_alive;
        bool done = false, close = !keep_alive, broken = false, told_gone = false;
        std::optional<Op> upgrade;
        while (!done) {
            auto ops = ex->take_ops();
            for (auto& op : ops) {
                const bool write = !broken && !ex->gone();
                switch (op.kind) {
                    case Op::reply:
                        done = true;
                        close = close || op.response.close;
                        if (write && !co_await send(op.response, head_only, close)) broken = true;
                        break;
                    case Op::head:
                        close = close || op.response.close;
                        if (write && !co_await write_stream_head(stream, op.response, limits.idle)) broken = true;
                        break;
                    case Op::chunk:
                    case Op::end:
                        done = op.kind == Op::end;
                        if (write && !co_await write_chunk(stream, op.data, done, limits.idle)) broken = true;
                        break;
                    case Op::accept:
                        done = true;
                        upgrade = std::move(op);
                        break;
                }
                if (broken) {
                    // A write that failed: the client is gone for the program too.
                    ex->mark_gone();
                }
            }
            if (done || !ops.empty()) continue;
            if (ex->abandoned()) break;
            if (auto fn = ex->due(Clock::now(), told_gone)) {
                told_gone = told_gone || ex->gone();
                fn();
                continue;
            }
            if (ex->gone()) told_gone = true;
            link->timer.expires_at(ex->next_alarm());
            co_await link->timer.async_wait(kTuple);
        }
        co_await watch.stop();
        if (!done || broken || ex->gone()) co_return;
        if (upgrade) {
            co_await run_socket(slot, strand, std::move(stream), std::move(breq), std::move(upgrade->data),
                                std::move(upgrade->events));
            co_return;
        }
        if (close) {
            beast::error_code ignored;
            lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// ---- accepting --------------------------------------------------------------------------------

// Bookkeeping of the accept loop; the loop is one coroutine, so only it
// touches this.
struct Acceptance {
    // Held so that, out of descriptors, one connection can still be taken off
    // the queue and closed instead of waking the loop forever.
    int reserve_fd = -1;
    bool told_out_of_handles = false;
    // A full server or a failing accept is logged at most once a minute.
    Clock::time_point next_full_log{};
    Clock::time_point next_failure_log{};
    Acceptance() : reserve_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Acceptance() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }
};

// Out of descriptors, the connection at the head of the queue is taken with
// the reserve descriptor and closed: the loop then waits for the next one
// instead of being woken for the same one again and again.
void shed_one_connection(tcp::acceptor& acceptor, Acceptance& a) {
    if (a.reserve_fd >= 0) {
        ::close(a.reserve_fd);
        a.reserve_fd = -1;
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    a.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The listener's name at the start of a log line ("MCP server …", "Page server …").
std::string sentence_name(const Core& core) {
    std::string n = core.opts.name;
    if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
    return n;
}

void log_failure(const Core& core, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::error(core.opts.log_target, "a connection of the " + core.opts.name + " failed",
                   {{"error", std::string(x.what())}});
    } catch (...) {
        log::error(core.opts.log_target, "a connection of the " + core.opts.name + " failed", {{"error", "unknown"}});
    }
}

// Whether one more connection from `peer` is over a cap; logs it (rarely).
bool over_cap(Core& core, const std::string& peer, Acceptance& a) {
    const ListenerLimits& limits = core.opts.limits;
    bool full = core.connections.load() >= limits.max_connections;
    if (!full && limits.max_per_peer) {
        std::lock_guard lock(core.peers_mu);
        auto it = core.peers.find(peer);
        full = it != core.peers.end() && it->second >= limits.max_per_peer;
    }
    if (full) {
        if (const auto now = Clock::now(); now >= a.next_full_log) {
            a.next_full_log = now + std::chrono::minutes(1);
            log::warn(core.opts.log_target,
                      sentence_name(core) + " is at its connection limit; new connections are closed",
                      {{"limit", static_cast<std::uint64_t>(limits.max_connections)}});
        }
    }
    return full;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core, tcp::acceptor& acceptor, asio::io_context& io) {
    Acceptance a;
    asio::steady_timer pause(io);
    for (;;) {
        // Everything of one connection runs on its own strand.
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (!a.told_out_of_handles) {
                    a.told_out_of_handles = true;
                    log::warn(core->opts.log_target,
                              "out of file handles; the " + core->opts.name + " sheds connections until some are free",
                              {{"error", ec.message()}});
                }
                shed_one_connection(acceptor, a);
            } else if (const auto now = Clock::now(); now >= a.next_failure_log) {
                a.next_failure_log = now + std::chrono::minutes(1);
                log::warn(core->opts.log_target, sentence_name(*core) + " could not accept a connection",
                          {{"error", ec.message()}});
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        beast::error_code pec;
        const auto remote = socket.remote_endpoint(pec);
        const std::string peer = pec ? std::string() : remote.address().to_string();
        if (pec || over_cap(*core, peer, a) || (core->opts.admit && !core->opts.admit(peer))) {
            // Full: this one is closed at once and the loop goes on to the next.
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        Slot slot(core, peer);
        auto done = [core](std::exception_ptr e) { log_failure(*core, e); };
        if (core->tls)
            asio::co_spawn(strand,
                           serve(std::move(slot), strand, TlsStream(PlainStream(std::move(socket)), *core->tls)), done);
        else
            asio::co_spawn(strand, serve(std::move(slot), strand, PlainStream(std::move(socket))), done);
    }
}

std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the certificate does not match its key";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<std::shared_ptr<ssl::context>> tls_context(const TlsSettings& tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1)
        return err(std::string("TLS 1.3 is not available."));
    ctx->use_certificate_chain(asio::buffer(tls.certificate_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return err("The TLS settings could not be applied: " + (ec ? ec.message() : openssl_error_text()) + ".");
    return ctx;
}

}  // namespace

// ---- the listener -----------------------------------------------------------------------------

struct Listener::Impl {
    std::shared_ptr<asio::io_context> io;
    std::optional<Strand> accept_strand;  // the accept loop's, and the acceptor's
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Core> core;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    impl_->core->stopping = true;
    impl_->io->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->acceptor.reset();
}

void Listener::stop_accepting() {
    // On the loop's strand, and waited for: the acceptor is not to be
    // touched from two threads, and the caller relies on it being closed.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(*impl_->accept_strand, [acceptor = impl_->acceptor.get(), closed] {
        beast::error_code ignored;
        acceptor->close(ignored);
        closed->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));
}

std::uint16_t Listener::port() const { return impl_->port; }

std::size_t Listener::connections() const { return impl_->core->connections.load(); }

Result<std::unique_ptr<Listener>> Listener::start(ListenerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->io = std::make_shared<asio::io_context>();
    impl->core = std::make_shared<Core>();
    impl->core->io = impl->io;
    if (options.tls) {
        auto ctx = tls_context(*options.tls);
        if (!ctx) return err(ctx.error());
        impl->core->tls = std::move(*ctx);
    }

    beast::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) return err("The address " + options.address + " is not valid.");
    const tcp::endpoint ep(address, options.port);
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->io);
    auto& acc = *impl->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec && options.reuse_address) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    impl->port = acc.local_endpoint(ec).port();
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::string thread_name = options.thread_name;
    impl->core->opts = std::move(options);
    impl->accept_strand.emplace(asio::make_strand(*impl->io));
    asio::co_spawn(*impl->accept_strand, accept_loop(impl->core, acc, *impl->io),
                   [core = impl->core](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           log::error(core->opts.log_target, sentence_name(*core) + " exited with error",
                                      {{"error", std::string(x.what())}});
                       } catch (...) {
                       }
                   });
    for (unsigned i = 0; i < threads; ++i) {
        auto t = spawn_named(thread_name, [io = impl->io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
        if (!t) {
            if (impl->threads.empty()) {
                impl->io->stop();
                return err("The server's threads could not start: " + t.error());
            }
            break;  // fewer threads still serve
        }
        impl->threads.push_back(std::move(*t));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace tallyhand::net
