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
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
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

std::string cookie_name(std::uint16_t port) { return "tallyhand-" + std::to_string(port); }

std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

struct Socket {
    std::deque<std::string> out;
    asio::steady_timer* wake = nullptr;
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
    std::string secret;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    std::uint64_t next_socket = 1;
    std::map<std::uint64_t, Socket*> sockets;  // touched on the server's thread only

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io, session(std::move(sock)), asio::detached);
        }
    }

    template <class Body>
    http::response<http::string_body> make(const http::request<Body>& req, unsigned status,
                                          std::string content_type, std::string body) {
        http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
        res.set(http::field::server, "Tallyhand");
        res.set(http::field::content_type, content_type);
        res.set(http::field::cache_control, "no-store");
        res.set("Content-Security-Policy", kPageContentSecurityPolicy);
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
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
            auto [res, socket_label] = answer(req, upgrade);
            if (socket_label) {
                stream.expires_never();
                co_await run_socket(std::move(stream), std::move(req), *socket_label);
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

    // The response to a request, or the label of an admitted WebSocket.
    std::pair<http::response<http::string_body>, std::optional<std::string>> answer(
        const http::request<http::string_body>& req, bool upgrade) {
        auto refuse = [&](unsigned status, std::string text) {
            return std::make_pair(make(req, status, "text/plain; charset=utf-8", std::move(text)),
                                  std::optional<std::string>{});
        };
        // Only the loopback address and this port: a page from another site
        // that renamed itself to 127.0.0.1 (DNS rebinding) still says its own
        // name here.
        if (req[http::field::host] != host()) return refuse(403, "This server answers only at " + host() + ".");

        std::string_view target = req.target();
        std::string_view raw_path = target.substr(0, target.find('?'));
        std::string_view raw_query =
            target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?') + 1);
        HttpRequestInfo info;
        if (!url_decode(raw_path, info.path) || info.path.empty() || info.path.front() != '/' ||
            info.path.find('\0') != std::string::npos)
            return refuse(400, "The address is not valid.");
        std::string query_secret;
        std::string kept_query;
        while (!raw_query.empty()) {
            auto amp = raw_query.find('&');
            std::string_view part = raw_query.substr(0, amp);
            auto eq = part.find('=');
            std::string k, v;
            if (!url_decode(part.substr(0, eq), k) ||
                !url_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), v))
                return refuse(400, "The address is not valid.");
            if (k == "secret") {
                query_secret = v;
            } else if (!part.empty()) {
                info.query.emplace_back(k, v);
                if (!kept_query.empty()) kept_query += '&';
                kept_query += part;
            }
            if (amp == std::string_view::npos) break;
            raw_query.remove_prefix(amp + 1);
        }
        std::string cookie = cookie_value(req[http::field::cookie], cookie_name(port));
        bool by_cookie = same_secret(cookie, secret);
        bool by_query = same_secret(query_secret, secret);
        if (!by_cookie && !by_query) return refuse(403, "This address needs the link that Tallyhand printed.");

        if (upgrade) {
            if (req[http::field::origin] != origin()) return refuse(403, "Connections come only from Tallyhand's own pages.");
            if (info.path != kSocketPath) return refuse(404, "Not found.");
            std::string label = info.query_value("label");
            if (!hooks->accept_socket(label)) return refuse(403, "There is no window " + label + ".");
            return {make(req, 101, "text/plain", ""), label};
        }

        if (req.method() == http::verb::post) {
            // Form posts change the model: only from our own start page.
            if (req[http::field::origin] != origin()) return refuse(403, "Requests come only from Tallyhand's own pages.");
            info.method = "POST";
        } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
            info.method = req.method() == http::verb::get ? "GET" : "HEAD";
            if (by_query && info.method == "GET") {
                // Keep the secret in a cookie of this origin and take it out of
                // the address bar and history.
                auto res = make(req, 303, "text/plain; charset=utf-8", "");
                std::string location(raw_path);
                if (!kept_query.empty()) location += "?" + kept_query;
                res.set(http::field::location, location);
                res.set(http::field::set_cookie,
                        cookie_name(port) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
                return {std::move(res), std::nullopt};
            }
        } else {
            return refuse(405, "This server answers only GET and POST requests.");
        }

        HttpReply reply = hooks->handle_http(info);
        auto res = make(req, reply.status, reply.content_type, info.method == "HEAD" ? std::string() : reply.body);
        if (info.method == "HEAD") res.content_length(reply.body.size());
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        return {std::move(res), std::nullopt};
    }

    asio::awaitable<void> run_socket(beast::tcp_stream stream, http::request<http::string_body> req, std::string label) {
        ws::stream<beast::tcp_stream> wsock(std::move(stream));
        wsock.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        wsock.read_message_max(kMaxMessage);
        wsock.set_option(ws::stream_base::decorator([](ws::response_type& res) {
            res.set(http::field::server, "Tallyhand");
        }));
        auto [aec] = co_await wsock.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;

        std::uint64_t id = next_socket++;
        Socket state;
        asio::steady_timer wake(io);
        wake.expires_at(asio::steady_timer::time_point::max());
        state.wake = &wake;
        sockets[id] = &state;
        hooks->socket_opened(id, label);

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

Result<std::unique_ptr<PageServer>> PageServer::start(ServerHooks* hooks, std::string secret) {
    auto impl = std::make_unique<Impl>();
    impl->hooks = hooks;
    impl->secret = std::move(secret);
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
}

std::uint16_t PageServer::port() const { return impl_->port; }

void PageServer::send(std::uint64_t socket, std::string text) {
    Impl* impl = impl_.get();
    asio::post(impl->io, [impl, socket, text = std::move(text)]() mutable {
        auto it = impl->sockets.find(socket);
        if (it == impl->sockets.end()) return;
        Socket& s = *it->second;
        if (s.out.size() >= kMaxQueued) {
            // A page that stopped reading: drop it rather than grow without end.
            s.closing = true;
            s.wake->cancel();
            return;
        }
        s.out.push_back(std::move(text));
        s.wake->cancel();
    });
}

}  // namespace tallyhand::platform::detail
