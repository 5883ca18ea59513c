// The loopback page server: HTTP/1.1 and WebSocket over Boost.Beast, one
// thread running C++20 coroutines.
#include "platform/shell/shell_server.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <thread>

#include "core/common/log.hpp"
#include "core/common/thread.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "tallyhand_platform::shell";
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxQueued = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; "+" stays a plus (the pages never send form encoding).
bool url_decode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

// The token a page offers among its WebSocket subprotocols, if it also offers
// the shell's own protocol.
std::optional<std::string> offered_token(std::string_view header) {
    bool ours = false;
    std::optional<std::string> token;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view part = header.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (part == kSocketProtocol)
            ours = true;
        else if (part.starts_with(kTokenProtocolPrefix))
            token = std::string(part.substr(std::string_view(kTokenProtocolPrefix).size()));
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (!ours) return std::nullopt;
    return token;
}

struct Socket {
    std::deque<std::string> out;
    std::size_t queued_bytes = 0;
    asio::steady_timer* wake = nullptr;
    tcp::socket* connection = nullptr;
    bool closing = false;
};

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HttpRequestInfo::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return {};
}

struct PageServer::Impl {
    ServerHooks* hooks = nullptr;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    std::uint64_t next_socket = 1;
    std::map<std::uint64_t, Socket*> sockets;  // touched on the server's thread only

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    // Held so that, out of descriptors, one connection can still be taken
    // off the queue and closed instead of waking the loop forever.
    int reserve_fd = -1;
    bool told_out_of_handles = false;

    asio::awaitable<void> accept_loop() {
        asio::steady_timer pause(io);
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                asio::co_spawn(io, session(std::move(sock)), asio::detached);
                continue;
            }
            if (ec == asio::error::operation_aborted) co_return;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (!told_out_of_handles) {
                    told_out_of_handles = true;
                    log::warn(kTarget, "out of file handles; the page server sheds connections until some are free",
                              {{"error", ec.message()}});
                }
                shed_one_connection();
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    void shed_one_connection() {
        if (reserve_fd >= 0) {
            ::close(reserve_fd);
            reserve_fd = -1;
        }
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) ::close(fd);
        reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    template <class Body>
    http::response<http::string_body> make(const http::request<Body>& req, unsigned status, std::string content_type,
                                           std::string body) {
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::server, "Tallyhand");
        res.set(http::field::content_type, content_type);
        res.set(http::field::cache_control, "no-store");
        res.set("Content-Security-Policy", kPageContentSecurityPolicy);
        res.set("X-Frame-Options", "DENY");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        // A page of another program that opens one of ours gets no handle on
        // it, and ours none on it.
        res.set("Cross-Origin-Opener-Policy", "same-origin");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    asio::awaitable<void> session(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxBody);
            parser.header_limit(16 * 1024);
            stream.expires_after(std::chrono::seconds(60));
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            auto req = parser.release();
            bool upgrade = ws::is_upgrade(req);
            auto [res, grant] = answer(req, upgrade);
            if (grant) {
                stream.expires_never();
                co_await run_socket(std::move(stream), std::move(req), std::move(*grant));
                co_return;
            }
            bool keep = res.keep_alive();
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec || !keep) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    // The response to a request, or whom an admitted WebSocket speaks for.
    std::pair<http::response<http::string_body>, std::optional<SocketGrant>> answer(
        const http::request<http::string_body>& req, bool upgrade) {
        auto refuse = [&](unsigned status, std::string text) {
            return std::make_pair(make(req, status, "text/plain; charset=utf-8", std::move(text)),
                                  std::optional<SocketGrant>{});
        };
        // Exactly one Host, naming the loopback address and this port: a page
        // from another site that renamed itself to 127.0.0.1 (DNS rebinding)
        // still says its own name here, and a second Host header is a request
        // that proxies and servers could read two ways.
        if (req.count(http::field::host) != 1) return refuse(400, "A request names its host exactly once.");
        if (req[http::field::host] != host()) return refuse(403, "This server answers only at " + host() + ".");

        std::string_view target = req.target();
        std::string_view raw_path = target.substr(0, target.find('?'));
        std::string_view raw_query =
            target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?') + 1);
        HttpRequestInfo info;
        if (!url_decode(raw_path, info.path) || info.path.empty() || info.path.front() != '/' ||
            info.path.find('\0') != std::string::npos)
            return refuse(400, "The address is not valid.");
        while (!raw_query.empty()) {
            auto amp = raw_query.find('&');
            std::string_view part = raw_query.substr(0, amp);
            auto eq = part.find('=');
            std::string k, v;
            if (!url_decode(part.substr(0, eq), k) ||
                !url_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), v))
                return refuse(400, "The address is not valid.");
            if (!part.empty()) info.query.emplace_back(k, v);
            if (amp == std::string_view::npos) break;
            raw_query.remove_prefix(amp + 1);
        }

        if (upgrade) {
            if (req[http::field::origin] != origin())
                return refuse(403, "Connections come only from Tallyhand's own pages.");
            if (info.path != kSocketPath) return refuse(404, "Not found.");
            // Whom the socket speaks for comes from the token alone; nothing
            // else in the request (a label in the address) counts.
            auto token = offered_token(req[http::field::sec_websocket_protocol]);
            std::optional<SocketGrant> grant;
            if (token) grant = hooks->accept_socket(*token);
            if (!grant) return refuse(403, "This page needs the link that Tallyhand printed.");
            return {make(req, 101, "text/plain", ""), std::move(grant)};
        }

        if (req.method() == http::verb::get)
            info.method = "GET";
        else if (req.method() == http::verb::head)
            info.method = "HEAD";
        else
            return refuse(405, "This server answers only GET requests.");

        HttpReply reply = hooks->handle_http(info);
        auto res = make(req, reply.status, reply.content_type, info.method == "HEAD" ? std::string() : reply.body);
        if (info.method == "HEAD") res.content_length(reply.body.size());
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        return {std::move(res), std::nullopt};
    }

    asio::awaitable<void> run_socket(beast::tcp_stream stream, http::request<http::string_body> req,
                                     SocketGrant grant) {
        ws::stream<beast::tcp_stream> wsock(std::move(stream));
        wsock.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        // Beast answers a larger message with close code 1009 (too big).
        wsock.read_message_max(kMaxPageMessage);
        wsock.set_option(ws::stream_base::decorator([](ws::response_type& res) {
            res.set(http::field::server, "Tallyhand");
            // The token is never echoed: the page asked for the shell's protocol too.
            res.set(http::field::sec_websocket_protocol, kSocketProtocol);
        }));
        auto [aec] = co_await wsock.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;

        std::uint64_t id = next_socket++;
        Socket state;
        asio::steady_timer wake(io);
        wake.expires_at(asio::steady_timer::time_point::max());
        state.wake = &wake;
        state.connection = &beast::get_lowest_layer(wsock).socket();
        sockets[id] = &state;
        hooks->socket_opened(id, std::move(grant));

        bool writer_done = false;
        asio::steady_timer writer_end(io);
        writer_end.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (!state.closing) {
                    if (state.out.empty()) {
                        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                        continue;
                    }
                    std::string msg = std::move(state.out.front());
                    state.out.pop_front();
                    state.queued_bytes -= msg.size();
                    wsock.text(true);
                    auto [ec, n] = co_await wsock.async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
                    (void)n;
                    if (ec) break;
                }
                // A writer that gives up (the page stopped reading) ends the
                // reader too.
                beast::error_code ignored;
                beast::get_lowest_layer(wsock).socket().close(ignored);
                writer_done = true;
                writer_end.cancel();
            },
            asio::detached);

        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await wsock.async_read(buf, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
            if (wsock.got_text()) hooks->socket_message(id, beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
        }
        sockets.erase(id);
        hooks->socket_closed(id);
        state.closing = true;
        wake.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(wsock).socket().close(ignored);
        if (!writer_done) co_await writer_end.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PageServer>> PageServer::start(ServerHooks* hooks) {
    auto impl = std::make_unique<Impl>();
    impl->hooks = hooks;
    impl->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("The loopback port could not be opened: " + ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    Impl* raw = impl.get();
    asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
    auto t = spawn_named("tallyhand-pages", [raw] {
        try {
            raw->io.run();
        } catch (const std::exception& e) {
            log::error(kTarget, "the page server stopped", {{"error", e.what()}});
        }
    });
    if (!t) return err("The page server's thread could not start: " + t.error());
    impl->thread = std::move(*t);
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::~PageServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->reserve_fd >= 0) ::close(impl_->reserve_fd);
}

std::uint16_t PageServer::port() const { return impl_->port; }

void PageServer::send(std::uint64_t socket, std::string text) {
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl, socket, text = std::move(text)]() mutable {
        auto it = impl->sockets.find(socket);
        if (it == impl->sockets.end()) return;
        Socket& s = *it->second;
        if (s.out.size() >= kMaxQueued || s.queued_bytes + text.size() > kMaxQueuedBytes) {
            // A page that stopped reading: drop it rather than grow without
            // end. Its writer is stuck in a write the page never reads, so the
            // connection itself is closed, which ends the writer and reader.
            s.closing = true;
            s.wake->cancel();
            beast::error_code ignored;
            s.connection->close(ignored);
            return;
        }
        s.queued_bytes += text.size();
        s.out.push_back(std::move(text));
        s.wake->cancel();
    });
}

}  // namespace tallyhand::platform::detail
