#pragma once
// The listener's connections, inside the network core only: the shared state
// of a listener and the coroutine that serves one connection, written once
// for both stream types. Each stream's `serve` is instantiated in a file of
// its own (the plain one in server.cpp, the TLS one in server_tls.cpp), so
// the two heavy halves compile side by side.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"
#include "platform/net/roster.hpp"
#include "platform/net/server.hpp"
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

namespace detail {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 4096;
// How much of a WebSocket message one read takes at a time.
inline constexpr std::size_t kMessagePiece = 65'536;

// ---- the shared state of one listener -----------------------------------------------------

// How the accept loop lets a connection go that another one needs the place
// of: its socket is shut down on its own strand, so whatever the connection
// waits for ends as if the client had left.
struct Cut {
    explicit Cut(Strand s) : strand(s) {}
    Strand strand;
    tcp::socket* socket = nullptr;  // set by the connection once it runs
    bool done = false;
};

inline void shut_down(Cut& c) {
    c.done = true;
    beast::error_code ignored;
    if (c.socket) c.socket->shutdown(tcp::socket::shutdown_both, ignored);
}

struct Core {
    ListenerOptions opts;
    // Weak: the listener owns the runtime; whoever pokes a connection from
    // outside must find it alive or not at all.
    std::weak_ptr<asio::io_context> io;
    std::shared_ptr<ssl::context> tls;
    // Who holds the places, and how to let each unproven one go.
    std::mutex roster_mu;
    std::optional<Roster> roster;
    std::unordered_map<Roster::Id, std::weak_ptr<Cut>> cuts;
    std::atomic<Roster::Id> next_connection{1};
    std::atomic<std::uint64_t> next_socket{1};
    // Set as the listener goes: connections it cuts are nobody's news.
    std::atomic<bool> stopping{false};

    void vouch(Roster::Id id) {
        std::lock_guard lock(roster_mu);
        roster->vouch(id);
        cuts.erase(id);
    }
};

// What a program calls, from any thread, when a connection showed a credential.
using Voucher = std::function<void()>;

// A connection's place from its acceptance to its end: the accept loop took
// it before the connection started, so the check never races with one.
class Slot {
public:
    Slot(std::shared_ptr<Core> core, std::string peer, Roster::Id id, std::shared_ptr<Cut> cut)
        : core_(std::move(core)), peer_(std::move(peer)), id_(id), cut_(std::move(cut)) {}
    Slot(Slot&& o) noexcept
        : core_(std::move(o.core_)), peer_(std::move(o.peer_)), id_(o.id_), cut_(std::move(o.cut_)) {}
    Slot(const Slot&) = delete;
    ~Slot() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->roster_mu);
            core_->roster->leave(id_);
            core_->cuts.erase(id_);
        }
    }
    Core& core() const { return *core_; }
    const std::string& peer() const { return peer_; }
    Cut& cut() const { return *cut_; }
    // The connection's socket is now this one (it moved into another stream).
    void holds(tcp::socket& socket) const { cut_->socket = &socket; }
    Voucher voucher() const {
        return [weak = std::weak_ptr<Core>(core_), id = id_] {
            if (auto core = weak.lock()) core->vouch(id);
        };
    }
    // A request was answered: the connection's wait for the next starts now.
    void progressed() const {
        std::lock_guard lock(core_->roster_mu);
        core_->roster->progressed(id_);
    }

private:
    std::shared_ptr<Core> core_;
    std::string peer_;
    Roster::Id id_ = 0;
    std::shared_ptr<Cut> cut_;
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
    ExchangeImpl(Request req, std::weak_ptr<asio::io_context> io, std::weak_ptr<Link> link, Voucher voucher)
        : req_(std::move(req)), io_(std::move(io)), link_(std::move(link)), voucher_(std::move(voucher)) {}

    const Request& request() const override { return req_; }
    void reply(Response response) override { push(Op{Op::reply, std::move(response), {}, {}}); }
    void begin_stream(Response head) override { push(Op{Op::head, std::move(head), {}, {}}); }
    void write(std::string chunk) override { push(Op{Op::chunk, {}, std::move(chunk), {}}); }
    void end_stream() override { push(Op{Op::end, {}, {}, {}}); }
    void accept_websocket(std::string protocol, WebSocketEvents events) override {
        push(Op{Op::accept, {}, std::move(protocol), std::move(events)});
    }
    void vouch() override { voucher_(); }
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
    const Voucher voucher_;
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
                  std::weak_ptr<SocketLink> link, const ListenerLimits& limits, Voucher voucher)
        : id_(id),
          peer_(std::move(peer)),
          io_(std::move(io)),
          link_(std::move(link)),
          voucher_(std::move(voucher)),
          max_messages_(limits.max_queued_messages),
          max_bytes_(limits.max_queued_bytes) {}

    void send(std::string text) override { queue({Outbound::text, std::move(text), {}}); }
    void send_binary(std::string bytes) override { queue({Outbound::binary, std::move(bytes), {}}); }
    void ping(std::string payload) override { queue({Outbound::ping, std::move(payload), {}}); }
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
    void vouch() override { voucher_(); }
    std::uint64_t id() const override { return id_; }
    const std::string& peer() const override { return peer_; }
    bool closed_cleanly() const override { return clean_.load(); }
    void mark_closed_cleanly() { clean_.store(true); }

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
    const Voucher voucher_;
    std::size_t max_messages_;
    std::size_t max_bytes_;
    std::atomic<bool> clean_{false};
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
    slot.holds(raw_socket(wsock));
    // The socket goes with this frame: a later cut must find none.
    struct Forget {
        const Slot& slot;
        ~Forget() { slot.cut().socket = nullptr; }
    } forget{slot};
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
    // A message goes out as one frame: Beast's default cuts it into frames of
    // 4 KiB, each a write of its own and a task of its own for the browser, and
    // the state of thousands of sessions ran to hundreds of them.
    wsock.auto_fragment(false);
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

    auto link = std::make_shared<SocketLink>(strand);
    link->socket = &raw_socket(wsock);
    link->max_message = limits.max_message_bytes;
    auto handle =
        std::make_shared<WebSocketImpl>(core.next_socket++, slot.peer(), core.io, link, limits, slot.voucher());
    // Called within this frame's reads and closing handshake only.
    wsock.control_callback([&events, &handle](ws::frame_type kind, beast::string_view payload) {
        if (kind == ws::frame_type::pong && events.pong) events.pong(*handle, std::string(payload));
        // The peer's close frame, whoever began the closing handshake.
        if (kind == ws::frame_type::close) handle->mark_closed_cleanly();
    });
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
                    ws::ping_data payload;
                    payload.assign(item.data.data(), std::min(item.data.size(), payload.max_size()));
                    std::tie(ec) = co_await wsock.async_ping(payload, kTuple);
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

inline Response default_refusal(Refusal why, std::string_view detail) {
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

inline Response refusal(const Core& core, Refusal why, std::string_view detail = {}) {
    Response r = core.opts.refusal ? core.opts.refusal(why, detail) : default_refusal(why, detail);
    r.close = true;
    return r;
}

// Ends of a stream that are no news: the client left or its time ran out.
inline bool quiet_end(const beast::error_code& ec) {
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

// What the steps of one connection's requests share: the stream, its read
// buffer (bytes of a next request may arrive early) and the limits.
template <class Stream>
struct Conversation {
    Slot& slot;
    Strand strand;
    Stream& stream;
    Core& core;
    const ListenerLimits& limits;
    beast::flat_buffer buf;

    asio::awaitable<bool> send(const Response& r, bool head_only, bool close) {
        return write_response(stream, r, head_only, close, limits.idle);
    }
};

using RequestParser = http::request_parser<http::string_body>;

// The next request's header, within the header time of its first byte (a
// kept connection first waits up to the idle time for one). None ends the
// connection: it went quiet, or its malformed header has been refused.
template <class Stream>
asio::awaitable<std::optional<Request>> read_head(Conversation<Stream>& c, RequestParser& parser, bool first) {
    auto& lowest = beast::get_lowest_layer(c.stream);
    if (!first && c.buf.size() == 0) {
        lowest.expires_after(c.limits.idle);
        auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(kReadChunk), kTuple);
        c.buf.commit(n);
        if (ec) co_return std::nullopt;
    }
    parser.header_limit(static_cast<std::uint32_t>(c.limits.max_header_bytes));
    // The size is judged after the header has been seen.
    parser.body_limit(boost::none);
    lowest.expires_after(c.limits.header);
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buf, parser, kTuple);
    if (ec) {
        if (!quiet_end(ec)) (void)co_await c.send(refusal(c.core, Refusal::malformed), false, true);
        co_return std::nullopt;
    }
    Request req;
    const auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.peer = c.slot.peer();
    req.keep_alive = h.keep_alive();
    req.upgrade = ws::is_upgrade(h);
    co_return req;
}

// The body the header announced, held to its size and time. False ends the
// connection (after a refusal, unless its time ran out).
template <class Stream>
asio::awaitable<bool> read_body(Conversation<Stream>& c, RequestParser& parser, bool head_only) {
    if (auto len = parser.content_length(); len && *len > c.limits.max_body_bytes) {
        (void)co_await c.send(refusal(c.core, Refusal::too_large), head_only, true);
        co_return false;
    }
    parser.body_limit(c.limits.max_body_bytes);  // a chunked body counts as it comes
    beast::get_lowest_layer(c.stream).expires_after(c.limits.body);
    auto [ec, n] = co_await http::async_read(c.stream, c.buf, parser, kTuple);
    if (ec == http::error::body_limit) {
        (void)co_await c.send(refusal(c.core, Refusal::too_large), head_only, true);
        co_return false;
    }
    if (ec == beast::error::timeout) co_return false;  // the socket is already closed
    if (ec) {
        (void)co_await c.send(refusal(c.core, Refusal::unreadable_body, ec.message()), head_only, true);
        co_return false;
    }
    co_return true;
}

// Hands the request to the program and carries out its answer as it comes:
// a reply, a stream of chunks or the WebSocket (whose run ends the
// connection). True when the connection is kept for a next request.
template <class Stream>
asio::awaitable<bool> run_exchange(Conversation<Stream>& c, Request req, http::request<http::string_body> breq,
                                   bool head_only) {
    auto& lowest = beast::get_lowest_layer(c.stream);
    // A waiting exchange is watched on the socket itself and has no
    // deadline of the connection's.
    lowest.expires_never();

    auto link = std::make_shared<Link>(c.strand);
    auto ex = std::make_shared<ExchangeImpl>(std::move(req), c.core.io, link, c.slot.voucher());
    // The handler's copies: when the last of them is dropped without an
    // answer, the connection learns it and ends.
    std::shared_ptr<Exchange> handle(ex.get(), [ex](Exchange*) { ex->abandon(); });
    FinishOnExit finish{ex};
    ClientWatch<Stream> watch(c.stream, c.buf, c.limits.max_read_ahead, ex, link);
    if (c.core.opts.on_request) c.core.opts.on_request(handle);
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
                    if (write && !co_await c.send(op.response, head_only, close)) broken = true;
                    break;
                case Op::head:
                    close = close || op.response.close;
                    if (write && !co_await write_stream_head(c.stream, op.response, c.limits.idle)) broken = true;
                    break;
                case Op::chunk:
                case Op::end:
                    done = op.kind == Op::end;
                    if (write && !co_await write_chunk(c.stream, op.data, done, c.limits.idle)) broken = true;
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
    if (!done || broken || ex->gone()) co_return false;
    if (upgrade) {
        co_await run_socket(c.slot, c.strand, std::move(c.stream), std::move(breq), std::move(upgrade->data),
                            std::move(upgrade->events));
        co_return false;
    }
    if (close) {
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return false;
    }
    co_return true;
}

template <class Stream>
asio::awaitable<void> serve(Slot slot, Strand strand, Stream stream) {
    Core& core = slot.core();
    auto& lowest = beast::get_lowest_layer(stream);
    // Let go already, before it ran: the new connection has its place.
    slot.holds(lowest.socket());
    if (slot.cut().done) co_return;
    beast::error_code opt_ec;
    lowest.socket().set_option(tcp::no_delay(true), opt_ec);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        lowest.expires_after(core.opts.limits.handshake);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (ec) co_return;
    }
    Conversation<Stream> c{slot, strand, stream, core, core.opts.limits, {}};
    for (bool first = true;; first = false) {
        if (!first) slot.progressed();
        RequestParser parser;
        auto req = co_await read_head(c, parser, first);
        if (!req) co_return;
        const bool head_only = parser.get().method() == http::verb::head;
        const bool body_pending = !parser.is_done();
        if (core.opts.on_head) {
            if (auto early = core.opts.on_head(*req)) {
                const bool close = early->close || !req->keep_alive || body_pending;
                if (!co_await c.send(*early, head_only, close) || close) co_return;
                continue;
            }
        }
        if (body_pending && !co_await read_body(c, parser, head_only)) co_return;
        http::request<http::string_body> breq = parser.release();
        req->body = std::move(breq.body());
        breq.body().clear();
        if (!co_await run_exchange(c, std::move(*req), std::move(breq), head_only)) co_return;
    }
}

}  // namespace detail

// The TLS connections' coroutine is made in server_tls.cpp only.
extern template asio::awaitable<void> detail::serve<detail::TlsStream>(detail::Slot, Strand, detail::TlsStream);

}  // namespace tallyhand::net
