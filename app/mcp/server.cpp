#include "app/mcp/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/mcp/endpoint.hpp"
#include "app/mcp/tools.hpp"
#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "core/common/text.hpp"
#include "core/common/thread.hpp"

namespace tallyhand::app::mcp {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- serving ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kWatchChunk = 4096;
// Bytes a client may send ahead while its call waits before the server stops
// reading (and so stops noticing that the client left).
constexpr std::size_t kMaxReadAhead = 64 * 1024;

struct State {
    std::shared_ptr<AskHost> host;
    std::string token;
    std::string version;
    std::chrono::milliseconds keepalive{};
    McpLimits limits;
    std::uint16_t port = 0;
    std::weak_ptr<asio::io_context> io;
    std::atomic<std::size_t> connections{0};
};

std::optional<std::string_view> header(const http::request<http::string_body>& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

awaitable<bool> write_reply(beast::tcp_stream& stream, const Reply& r, bool close, std::chrono::milliseconds limit) {
    // A client that does not take its reply does not hold the connection.
    stream.expires_after(limit);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<http::status>(r.status));
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    if (close) res.insert("connection", "close");
    res.insert("content-length", std::to_string(r.body.size()));
    res.body() = r.body;
    auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
    co_return !ec;
}

awaitable<bool> write_chunk(beast::tcp_stream& stream, const std::string& data, std::chrono::milliseconds limit) {
    stream.expires_after(limit);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data)), tuple_awaitable);
    co_return !ec;
}

std::string sse_event(const json::Value& message) { return "data: " + json::compact(message) + "\n\n"; }

// Reads from the client while its call waits. A client sends nothing while
// it waits for a reply, so the end of its stream means it left; that wakes
// the waiting call. Bytes it sends ahead (a next request) are kept for later.
class ClientWatch {
public:
    ClientWatch(beast::tcp_stream& stream, beast::flat_buffer& buf, std::shared_ptr<asio::steady_timer> wake)
        : stream_(stream), buf_(buf), wake_(std::move(wake)), done_(stream.get_executor()) {
        done_.expires_at(asio::steady_timer::time_point::max());
        running_ = true;
        asio::co_spawn(stream.get_executor(), run(), asio::detached);
    }
    bool gone() const { return gone_; }
    // Ends the watch and waits until it has let go of the stream and buffer.
    awaitable<void> stop() {
        if (running_) {
            beast::error_code ec;
            stream_.socket().cancel(ec);
        }
        while (running_) co_await done_.async_wait(tuple_awaitable);
    }

private:
    awaitable<void> run() {
        while (buf_.size() <= kMaxReadAhead) {
            auto [ec, n] = co_await stream_.socket().async_read_some(buf_.prepare(kWatchChunk), tuple_awaitable);
            if (n > 0) buf_.commit(n);
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    gone_ = true;
                    wake_->cancel();
                }
                break;
            }
        }
        running_ = false;
        done_.cancel();
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buf_;
    std::shared_ptr<asio::steady_timer> wake_;
    asio::steady_timer done_;
    bool running_ = false;
    bool gone_ = false;
};

// What the answer channel holds now, as the tool's final result; none while
// the ask is still open.
std::optional<json::Value> settled_result(AskTicket& ticket) {
    auto got = ticket.answer.try_take();
    if (got.state == OneshotState::ready) return answer_to_tool_result(ticket.id, *got.value);
    if (got.state == OneshotState::closed) {
        // The application lets a timed ask go at its deadline without a word:
        // that is the ask timing out, not the application going away.
        if (ticket.deadline_ms != 0 && unix_now_ms() >= ticket.deadline_ms)
            return answer_to_tool_result(ticket.id, AskAnswer{"", AnswerKind::timeout});
        return tool_text_result(kOrphanedText);
    }
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> steady_deadline(const AskTicket& ticket) {
    if (ticket.deadline_ms == 0) return std::nullopt;
    const std::uint64_t now = unix_now_ms();
    const std::uint64_t left = ticket.deadline_ms > now ? ticket.deadline_ms - now : 0;
    return Clock::now() + std::chrono::milliseconds(left);
}

// Wakes `timer` (on the connection's strand) when the answer channel settles.
void wake_on_answer(AskTicket& ticket, const std::shared_ptr<asio::steady_timer>& timer, const State& st) {
    auto ex = timer->get_executor();
    ticket.answer.set_waker([wio = st.io, ex, t = std::weak_ptr<asio::steady_timer>(timer)] {
        // A server already gone has nobody left to wake.
        if (auto io = wio.lock())
            asio::post(ex, [t] {
                if (auto timer = t.lock()) timer->cancel();
            });
    });
}

// The plain road: the reply once the wait is over, or none when the client
// left (its ask is then withdrawn).
awaitable<std::optional<json::Value>> plain_ask(beast::tcp_stream& stream, beast::flat_buffer& buf, State& st,
                                                const json::Value& id, AskRequest request) {
    AskTicket ticket = st.host->ask(std::move(request));
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    wake_on_answer(ticket, timer, st);
    const auto deadline = steady_deadline(ticket);
    ClientWatch watch(stream, buf, timer);
    std::optional<json::Value> out;
    for (;;) {
        if (auto result = settled_result(ticket)) {
            out = jsonrpc_result(id, std::move(*result));
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            out = jsonrpc_result(id, answer_to_tool_result(ticket.id, AskAnswer{"", AnswerKind::timeout}));
            break;
        }
        if (watch.gone()) {
            (void)st.host->cancel(ticket.id);
            break;
        }
        timer->expires_at(deadline.value_or(Clock::time_point::max()));
        co_await timer->async_wait(tuple_awaitable);
    }
    co_await watch.stop();
    co_return out;
}

json::Value progress_notification(const json::Value& token, std::uint64_t progress) {
    return json::Value{{"jsonrpc", "2.0"},
                       {"method", "notifications/progress"},
                       {"params", json::Value{{"message", "waiting for the human to answer"},
                                              {"progress", progress},
                                              {"progressToken", token}}}};
}

// The streamed road: an event stream with a progress notification every
// keep-alive period, then the final response. False when the connection is
// no longer usable.
awaitable<bool> streamed_ask(beast::tcp_stream& stream, beast::flat_buffer& buf, State& st, const AskCall& call) {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(http::status::ok);
    head.insert("content-type", "text/event-stream");
    head.insert("cache-control", "no-cache");
    head.insert("transfer-encoding", "chunked");
    http::response_serializer<http::empty_body> sr(head);
    const auto limit = st.limits.idle;
    stream.expires_after(limit);
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, tuple_awaitable); ec) co_return false;

    auto parsed = parse_ask_arguments(call.id, call.arguments);
    if (!parsed) {
        if (!co_await write_chunk(stream, sse_event(parsed.error()), limit)) co_return false;
        stream.expires_after(limit);
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), tuple_awaitable);
        co_return !ec;
    }

    AskTicket ticket = st.host->ask(std::move(*parsed));
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    wake_on_answer(ticket, timer, st);
    const auto deadline = steady_deadline(ticket);
    // The ticker's first tick is taken at once: the first notification
    // follows one full period after the start.
    auto next_tick = Clock::now() + st.keepalive;
    std::uint64_t counter = 0;
    ClientWatch watch(stream, buf, timer);
    std::optional<json::Value> result;
    for (;;) {
        if (auto settled = settled_result(ticket)) {
            result = std::move(*settled);
            break;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            result = answer_to_tool_result(ticket.id, AskAnswer{"", AnswerKind::timeout});
            break;
        }
        if (now >= next_tick) {
            // Ticks missed while a notification was held up follow at once.
            next_tick += st.keepalive;
            if (watch.gone() || !co_await write_chunk(
                                    stream, sse_event(progress_notification(*call.progress_token, ++counter)), limit)) {
                // The client left: withdraw the question; the final answer
                // has nowhere to go.
                (void)st.host->cancel(ticket.id);
                break;
            }
            continue;
        }
        timer->expires_at(deadline ? std::min(*deadline, next_tick) : next_tick);
        co_await timer->async_wait(tuple_awaitable);
    }
    co_await watch.stop();
    if (!result || watch.gone()) co_return false;
    if (!co_await write_chunk(stream, sse_event(jsonrpc_result(call.id, std::move(*result))), limit)) co_return false;
    stream.expires_after(limit);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), tuple_awaitable);
    co_return !ec;
}

// Bookkeeping of the accept loop; the loop is one coroutine, so only it
// touches this.
struct Acceptance {
    // Held so that, out of descriptors, one connection can still be taken off
    // the queue and closed instead of waking the loop forever.
    int reserve_fd = -1;
    bool told_out_of_handles = false;
    // A full server or a failing accept is logged at most once a minute.
    std::chrono::steady_clock::time_point next_full_log{};
    std::chrono::steady_clock::time_point next_failure_log{};
    ~Acceptance() {
        if (reserve_fd >= 0) ::close(reserve_fd);
    }
};

// Counts the connection from the moment it is accepted, so that the accept
// loop's check against the cap never races with a connection starting up.
struct ConnectionSlot {
    std::shared_ptr<State> st;
    explicit ConnectionSlot(std::shared_ptr<State> s) : st(std::move(s)) { ++st->connections; }
    ConnectionSlot(ConnectionSlot&& o) noexcept : st(std::move(o.st)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ~ConnectionSlot() {
        if (st) --st->connections;
    }
};

awaitable<void> serve_connection(tcp::socket socket, ConnectionSlot slot) {
    State* st = slot.st.get();
    const McpLimits& limits = st->limits;
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    const auto send = [&stream, &limits](const Reply& r, bool close) {
        return write_reply(stream, r, close, limits.idle);
    };
    for (bool first = true;; first = false) {
        if (!first && buf.size() == 0) {
            // A kept connection waits for its next request up to the idle time;
            // the header deadline starts with the request's first byte.
            stream.expires_after(limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(kWatchChunk), tuple_awaitable);
            buf.commit(n);
            if (ec) co_return;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(64 * 1024);
        // The size is judged after the Host and Origin checks, which come first.
        parser.body_limit(boost::none);
        stream.expires_after(limits.header);
        auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                ec != asio::error::operation_aborted && ec != beast::error::timeout)
                (void)co_await send(text_reply(400, "Bad Request"), true);
            co_return;
        }
        auto& req = parser.get();
        const bool keep_alive = req.keep_alive();
        const bool body_pending = !parser.is_done();
        const bool close = !keep_alive || body_pending;

        // Before anything else: a page of another site must not reach the
        // server through a name that resolves here.
        if (!host_allowed(header(req, http::field::host), st->port)) {
            (void)co_await send(forbidden_reply("Forbidden: the Host header does not name this server"), true);
            co_return;
        }
        if (!origin_allowed(header(req, http::field::origin))) {
            (void)co_await send(forbidden_reply("Forbidden: requests from this origin are not allowed"), true);
            co_return;
        }

        const std::string_view target(req.target().data(), req.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != "/mcp") {
            if (!co_await send(empty_reply(404), close) || close) co_return;
            continue;
        }
        if (req.method() == http::verb::get) {
            const auto auth = header(req, http::field::authorization);
            if (!co_await send(handle_mcp_get(auth, st->token), close) || close) co_return;
            continue;
        }
        if (req.method() != http::verb::post) {
            if (!co_await send(method_not_allowed_reply(), close) || close) co_return;
            continue;
        }

        if (body_pending) {
            if (auto len = parser.content_length(); len && *len > kMaxBodyBytes) {
                (void)co_await send(body_too_large_reply(), true);
                co_return;
            }
            parser.body_limit(kMaxBodyBytes);  // a chunked body counts as it comes
            stream.expires_after(limits.body);
            auto [bec, bn] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
            if (bec == http::error::body_limit) {
                (void)co_await send(body_too_large_reply(), true);
                co_return;
            }
            if (bec == beast::error::timeout) co_return;  // the socket is already closed
            if (bec) {
                (void)co_await send(body_unreadable_reply(bec.message()), true);
                co_return;
            }
        }
        // A waiting call is watched on the socket itself and has no deadline
        // of the connection's.
        stream.expires_never();
        if (!check_bearer(header(req, http::field::authorization), st->token)) {
            if (!co_await send(unauthorized_reply(), !keep_alive) || !keep_alive) co_return;
            continue;
        }
        PostOutcome out = dispatch_mcp_post(*st->host, req.body(), st->version);
        // The body is no longer needed while a call waits.
        req.body().clear();
        req.body().shrink_to_fit();
        if (out.reply) {
            if (!co_await send(*out.reply, !keep_alive) || !keep_alive) co_return;
            continue;
        }
        const AskCall& call = *out.ask;
        if (call.progress_token) {
            if (!co_await streamed_ask(stream, buf, *st, call) || !keep_alive) co_return;
            continue;
        }
        auto parsed = parse_ask_arguments(call.id, call.arguments);
        std::optional<json::Value> envelope;
        if (parsed) {
            envelope = co_await plain_ask(stream, buf, *st, call.id, std::move(*parsed));
            if (!envelope) co_return;  // the client left
        } else {
            envelope = parsed.error();
        }
        if (!co_await send(json_reply(200, *envelope), !keep_alive) || !keep_alive) co_return;
    }
}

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

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<State> st, asio::io_context& io) {
    Acceptance a;
    a.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    asio::steady_timer pause(io);
    for (;;) {
        // Everything of one connection runs on its own strand: the socket,
        // the waiting call's timer and the watch on the client.
        auto strand = asio::make_strand(io);
        auto [ec, socket] = co_await acceptor.async_accept(strand, tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (!a.told_out_of_handles) {
                    a.told_out_of_handles = true;
                    log::warn(kMcpLog, "out of file handles; the MCP server sheds connections until some are free",
                              {{"error", ec.message()}});
                }
                shed_one_connection(acceptor, a);
            } else if (const auto now = std::chrono::steady_clock::now(); now >= a.next_failure_log) {
                a.next_failure_log = now + std::chrono::minutes(1);
                log::warn(kMcpLog, "MCP server could not accept a connection", {{"error", ec.message()}});
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        if (st->connections.load() >= st->limits.max_connections) {
            // Full: this one is closed at once and the loop goes on to the next.
            if (const auto now = std::chrono::steady_clock::now(); now >= a.next_full_log) {
                a.next_full_log = now + std::chrono::minutes(1);
                log::warn(kMcpLog, "MCP server is at its connection limit; new connections are closed",
                          {{"limit", static_cast<std::uint64_t>(st->limits.max_connections)}});
            }
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), ConnectionSlot(st)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                log::error(kMcpLog, "MCP connection failed", {{"error", std::string(x.what())}});
            } catch (...) {
                log::error(kMcpLog, "MCP connection failed", {{"error", "unknown"}});
            }
        });
    }
}

Result<std::unique_ptr<tcp::acceptor>> bind_mcp_listener(asio::io_context& io, std::uint16_t port) {
    auto acc = std::make_unique<tcp::acceptor>(io);
    beast::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acc->open(ep.protocol(), ec);
    // A port left in TIME_WAIT by the previous run can be taken again.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return acc;
}

}  // namespace

struct McpServer::Impl {
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<State> state;
    std::vector<std::thread> threads;
};

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
    impl_->io->stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->acceptor.reset();
}

std::uint16_t McpServer::port() const { return impl_->state->port; }
const std::string& McpServer::token() const { return impl_->state->token; }
std::size_t McpServer::connections() const { return impl_->state->connections.load(); }

Result<std::unique_ptr<McpServer>> McpServer::start(McpServerOptions options) {
    if (auto ec = disk::make_private_dirs(options.data_dir))
        return err("cannot create " + options.data_dir.string() + ": " + ec.message() + " (os error " +
                   std::to_string(ec.value()) + ")");
    const auto loaded = load_mcp_config(options.data_dir);
    std::string token;
    if (loaded) {
        token = loaded->token;
    } else {
        auto made = generate_mcp_token(options.random ? *options.random : platform::os_random());
        if (!made) return err(made.error());
        token = std::move(*made);
    }

    auto impl = std::make_unique<Impl>();
    impl->io = std::make_shared<asio::io_context>();
    Result<std::unique_ptr<tcp::acceptor>> acc = err(std::string("not bound"));
    if (loaded) {
        acc = bind_mcp_listener(*impl->io, loaded->port);
        if (!acc) {
            log::warn(kMcpLog, "persisted MCP port unavailable; choosing a new one",
                      {{"port", loaded->port}, {"error", acc.error()}});
        }
    }
    if (!acc) acc = bind_mcp_listener(*impl->io, 0);
    if (!acc) return err(acc.error());
    beast::error_code ec;
    const auto local = (*acc)->local_endpoint(ec);
    if (ec) return err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    const McpConfig config{local.port(), token};
    if (auto saved = save_mcp_config(options.data_dir, config); !saved) return err(saved.error());
    if (options.host) options.host->server_ready();
    log::info(kMcpLog, "MCP server listening on 127.0.0.1", {{"port", config.port}});

    impl->acceptor = std::move(*acc);
    impl->state = std::make_shared<State>();
    impl->state->host = options.host;
    impl->state->token = token;
    impl->state->version = options.version;
    impl->state->keepalive = options.keepalive;
    impl->state->limits = options.limits;
    impl->state->port = config.port;
    impl->state->io = impl->io;

    asio::co_spawn(*impl->io, accept_loop(*impl->acceptor, impl->state, *impl->io), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log::error(kMcpLog, "MCP server exited with error", {{"error", std::string(x.what())}});
        } catch (...) {
        }
    });
    const unsigned workers = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        auto t = spawn_named("tallyhand-mcp", [io = impl->io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
        if (!t) {
            if (impl->threads.empty()) {
                impl->io->stop();
                return err("cannot start the MCP server's worker threads: " + t.error());
            }
            break;  // fewer workers still serve
        }
        impl->threads.push_back(std::move(*t));
    }
    return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

}  // namespace tallyhand::app::mcp
