// The loopback page server: the shell's rules for pages (one exact Host, the
// pages' own Origin and a token for WebSockets, the security headers of every
// answer) on the network core's listener, which moves the bytes and holds
// each connection to its limits.
#include "platform/shell/shell_server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/common/log.hpp"
#include "platform/net/server.hpp"
#include "platform/shell/log_target.hpp"
#include "platform/shell/shell.hpp"

namespace tallyhand::platform::detail {

namespace {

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

struct Offer {
    std::string token;
    bool resumed = false;
};

// The token a page offers among its WebSocket subprotocols, if it also offers
// the shell's own protocol.
std::optional<Offer> offered_token(std::string_view header) {
    bool ours = false;
    bool resumed = false;
    std::optional<std::string> token;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view part = header.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (part == kSocketProtocol)
            ours = true;
        else if (part == kResumeProtocol)
            resumed = true;
        else if (part.starts_with(kTokenProtocolPrefix))
            token = std::string(part.substr(std::string_view(kTokenProtocolPrefix).size()));
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (!ours || !token) return std::nullopt;
    return Offer{std::move(*token), resumed};
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct PageServer::Impl {
    ServerHooks* hooks = nullptr;
    std::unique_ptr<net::Listener> listener;
    std::uint16_t port = 0;
    std::mutex mu;
    std::condition_variable gone;  // a socket left `sockets`
    std::map<std::uint64_t, std::weak_ptr<net::WebSocket>> sockets;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string origin() const { return "http://" + host(); }

    static net::Response make(unsigned status, std::string content_type, std::string body) {
        net::Response res{status, {}, std::move(body)};
        res.headers = {
            {"Server", "Tallyhand"},
            {"Content-Type", std::move(content_type)},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", kPageContentSecurityPolicy},
            {"X-Frame-Options", "DENY"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            // A page of another program that opens one of ours gets no handle
            // on it, and ours none on it.
            {"Cross-Origin-Opener-Policy", "same-origin"},
        };
        return res;
    }

    static void set_header(net::Response& res, const std::string& name, const std::string& value) {
        for (auto& [k, v] : res.headers) {
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                v = value;
                return;
            }
        }
        res.headers.emplace_back(name, value);
    }

    void handle(const std::shared_ptr<net::Exchange>& ex) {
        const net::Request& req = ex->request();
        auto refuse = [&](unsigned status, std::string text) {
            ex->reply(make(status, "text/plain; charset=utf-8", std::move(text)));
        };
        // Exactly one Host, naming the loopback address and this port: a page
        // from another site that renamed itself to 127.0.0.1 (DNS rebinding)
        // still says its own name here, and a second Host header is a request
        // that proxies and servers could read two ways.
        if (req.count("host") != 1) return refuse(400, "A request names its host exactly once.");
        if (!net::host_is_loopback(req, port, false)) return refuse(403, "This server answers only at " + host() + ".");

        std::string_view target = req.target;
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

        if (req.upgrade) {
            if (!net::origin_is(req, origin())) return refuse(403, "Connections come only from Tallyhand's own pages.");
            if (info.path != kSocketPath) return refuse(404, "Not found.");
            // Whom the socket speaks for comes from the token alone; nothing
            // else in the request (a label in the address) counts.
            auto offer = offered_token(req.header("sec-websocket-protocol").value_or(""));
            std::optional<SocketGrant> grant;
            if (offer) grant = hooks->accept_socket(offer->token);
            if (!grant) return refuse(403, "This page needs the link that Tallyhand printed.");
            grant->resumed = offer->resumed && !grant->start_page;
            // A page with its token is never let go for a newer connection.
            ex->vouch();
            return open_socket(*ex, std::move(*grant));
        }

        if (req.method == "GET" || req.method == "HEAD")
            info.method = req.method;
        else {
            auto res = make(405, "text/plain; charset=utf-8", "This server answers only GET requests.");
            res.headers.emplace_back("Allow", "GET, HEAD");
            return ex->reply(std::move(res));
        }

        HttpReply reply = hooks->handle_http(info);
        auto res = make(reply.status, reply.content_type, std::move(reply.body));
        for (const auto& [k, v] : reply.headers) set_header(res, k, v);
        ex->reply(std::move(res));
    }

    void open_socket(net::Exchange& ex, SocketGrant grant) {
        net::WebSocketEvents events;
        events.opened = [this, grant = std::move(grant)](const std::shared_ptr<net::WebSocket>& s) mutable {
            {
                std::lock_guard lock(mu);
                sockets[s->id()] = s;
            }
            hooks->socket_opened(s->id(), std::move(grant));
        };
        events.message = [this](net::WebSocket& s, std::string text) {
            hooks->socket_message(s.id(), std::move(text));
        };
        events.closed = [this](net::WebSocket& s) {
            hooks->socket_closed(s.id(), s.closed_cleanly());
            {
                std::lock_guard lock(mu);
                sockets.erase(s.id());
            }
            gone.notify_all();
        };
        // The token is never echoed: the page asked for the shell's protocol too.
        ex.accept_websocket(kSocketProtocol, std::move(events));
    }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PageServer>> PageServer::start(ServerHooks* hooks, PageServerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->hooks = hooks;
    Impl* raw = impl.get();
    net::ListenerOptions o;
    o.thread_name = "tallyhand-pages";
    o.name = "page server";
    o.log_target = kShellTarget;
    o.server_header = "Tallyhand";
    // Slow and idle connections are cut after a minute.
    o.limits.header = std::chrono::seconds(60);
    o.limits.body = std::chrono::seconds(60);
    o.limits.idle = std::chrono::seconds(60);
    o.limits.max_body_bytes = kMaxBody;
    // Connections without a page's token never hold the last places.
    o.limits.reserve = 32;
    o.limits.max_message_bytes = kMaxPageMessage;
    o.limits.max_queued_messages = kMaxQueued;
    o.limits.max_queued_bytes = kMaxQueuedBytes;
    o.limits.socket_idle = options.silence;
    o.limits.ping = true;
    o.on_request = [raw](const std::shared_ptr<net::Exchange>& ex) { raw->handle(ex); };
    auto listener = net::Listener::start(std::move(o));
    if (!listener) return err("The loopback port could not be opened: " + listener.error());
    impl->port = (*listener)->port();
    impl->listener = std::move(*listener);
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::~PageServer() { impl_->listener.reset(); }

std::uint16_t PageServer::port() const { return impl_->port; }

void PageServer::send(std::uint64_t socket, std::string text) {
    std::shared_ptr<net::WebSocket> s;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->sockets.find(socket);
        if (it == impl_->sockets.end()) return;
        s = it->second.lock();
    }
    if (s) s->send(std::move(text));
}

void PageServer::farewell(const std::string& text, std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<net::WebSocket>> open;
    {
        std::lock_guard lock(impl_->mu);
        for (const auto& [id, weak] : impl_->sockets)
            if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    if (open.empty()) return;
    for (const auto& s : open) {
        s->send(text);
        s->close(1001, {});
    }
    open.clear();
    // The page answers the close frame once it has read everything before
    // it; a page that does not is not waited for past the limit.
    std::unique_lock lock(impl_->mu);
    impl_->gone.wait_for(lock, limit, [&] { return impl_->sockets.empty(); });
}

}  // namespace tallyhand::platform::detail
