// The network core's listener over plain sockets: the limits it applies by
// itself, answers given later or streamed, the client going away, WebSockets,
// and the reusable Host and Origin rules.
#include "platform/net/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/app/raw_http.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// What the handlers of one test saw, and the exchange a test answers itself.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<net::Request> requests;
    std::shared_ptr<net::Exchange> held;
    std::vector<std::string> messages;
    std::shared_ptr<net::WebSocket> socket;
    int wakes = 0;
    bool closed = false;

    template <class P>
    bool wait(P done, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, done);
    }
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mu);
            change();
        }
        cv.notify_all();
    }
};

// A listener whose handler answers "/hello" at once, holds "/later" and
// "/stream" for the test, and opens WebSockets on "/ws" that echo.
struct Rig {
    explicit Rig(net::ListenerLimits limits = {}) {
        net::ListenerOptions o;
        o.limits = limits;
        o.threads = 2;
        o.name = "test server";
        o.on_request = [this](const std::shared_ptr<net::Exchange>& ex) {
            const net::Request& req = ex->request();
            seen.note([&] { seen.requests.push_back(req); });
            if (req.upgrade) {
                net::WebSocketEvents events;
                events.opened = [this](const std::shared_ptr<net::WebSocket>& s) {
                    seen.note([&] { seen.socket = s; });
                };
                events.message = [this](net::WebSocket& s, std::string text) {
                    seen.note([&] { seen.messages.push_back(text); });
                    s.send("echo:" + text);
                };
                events.closed = [this](net::WebSocket&) { seen.note([&] { seen.closed = true; }); };
                ex->accept_websocket("chat", std::move(events));
            } else if (req.path() == "/vouch") {
                ex->vouch();
                ex->reply(net::text_response(200, "vouched"));
            } else if (req.path() == "/hello") {
                if (req.method != "GET" && req.method != "HEAD" && req.method != "POST")
                    ex->reply(net::method_not_allowed("GET, HEAD, POST"));
                else
                    ex->reply(net::text_response(200, "hello " + req.body));
            } else {
                ex->on_wake([this, weak = std::weak_ptr<net::Exchange>(ex)] {
                    seen.note([&] { ++seen.wakes; });
                    if (auto ex = weak.lock(); ex && ex->gone()) ex->reply({});
                });
                seen.note([&] { seen.held = ex; });
            }
        };
        auto started = net::Listener::start(std::move(o));
        EXPECT_TRUE(started) << started.error();
        if (started) listener = std::move(*started);
    }
    ~Rig() {
        listener.reset();
        seen.held.reset();
    }
    std::uint16_t port() const { return listener->port(); }
    std::string get(std::string path, std::string extra = "") const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" + extra + "\r\n";
    }
    std::shared_ptr<net::Exchange> held() {
        EXPECT_TRUE(seen.wait([&] { return seen.held != nullptr; }));
        std::lock_guard lock(seen.mu);
        return seen.held;
    }

    Seen seen;
    std::unique_ptr<net::Listener> listener;
};

// A connection from a chosen loopback address.
int connect_from(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed `fd` within `limit` (reading and dropping what it sent).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

}  // namespace

// Each limit of the listener, one row each: what the client sends, and whether
// the server answers (the status line's start) or closes without one, and in
// what time. Short limits so that a deadline that does not fire shows.
TEST(NetListener, AppliesEachLimitByItself) {
    struct Case {
        const char* name;
        std::string bytes;                   // sent on connecting (the Host line added)
        const char* answer;                  // expected start of the reply; "" for none
        std::chrono::milliseconds earliest;  // not closed before this
        std::chrono::milliseconds latest;    // closed by this
    };
    net::ListenerLimits limits;
    limits.header = 400ms;
    limits.body = 800ms;
    limits.idle = 600ms;
    limits.max_header_bytes = 1024;
    limits.max_body_bytes = 100;
    Rig rig(limits);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port()) + "\r\n";
    const Case cases[] = {
        {"silent", "", "", 300ms, 3s},
        {"half a header", "GET /hello HTTP/1.1\r\n" + host, "", 300ms, 3s},
        {"half a body", "POST /hello HTTP/1.1\r\n" + host + "Content-Length: 50\r\n\r\nabc", "", 700ms, 4s},
        {"body over the cap", "POST /hello HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n", "HTTP/1.1 413", 0ms,
         2s},
        {"chunked body over the cap",
         "POST /hello HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x') +
             "\r\n",
         "HTTP/1.1 413", 0ms, 2s},
        {"header over the cap", "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(2000, 'a') + "\r\n", "HTTP/1.1 400", 0ms,
         2s},
        {"idle after a reply", "GET /hello HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200", 500ms, 3s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConn conn(rig.port());
        ASSERT_TRUE(conn.ok());
        const auto start = Steady::now();
        conn.send(c.bytes);
        const std::string got = conn.read_all(c.latest);
        const auto took = Steady::now() - start;
        EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 80);
        EXPECT_TRUE(conn.closed_by_peer(0ms)) << "still open after " << c.latest.count() << " ms";
        EXPECT_GE(took, c.earliest);
    }
}

// A full listener, or an address at its cap, lets the unproven connection
// that waited longest go for the new one (of that address when the address
// is at its cap); connections vouched for are never let go, and only when
// they hold every place is a new connection closed at once.
TEST(NetListener, AFullListenerLetsTheLongestWaitingUnprovenConnectionGo) {
    net::ListenerLimits limits;
    limits.max_connections = 3;
    limits.max_per_peer = 2;
    Rig rig(limits);
    const auto port = rig.port();
    const auto held = [&](std::size_t n) {
        return test::eventually([&] { return rig.listener->connections() == n; });
    };
    const auto vouch = [&](int fd) {
        const std::string req = rig.get("/vouch");
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0 &&
               std::string_view(buf).starts_with("HTTP/1.1 200");
    };
    int a1 = connect_from("127.0.0.1", port);
    ASSERT_TRUE(held(1));
    int a2 = connect_from("127.0.0.1", port);
    ASSERT_TRUE(held(2));
    int a3 = connect_from("127.0.0.1", port);
    EXPECT_TRUE(closed_within(a1, 10s)) << "the address's oldest goes for its third";
    int b1 = connect_from("127.0.0.2", port);
    ASSERT_TRUE(held(3));
    int v = connect_from("127.0.0.3", port);
    EXPECT_TRUE(closed_within(a2, 10s)) << "the oldest of all goes when the listener is full";
    ASSERT_TRUE(vouch(v));
    int w = connect_from("127.0.0.4", port);
    EXPECT_TRUE(closed_within(a3, 10s));
    ASSERT_TRUE(vouch(w));
    int x = connect_from("127.0.0.5", port);
    EXPECT_TRUE(closed_within(b1, 10s)) << "the last unproven one goes, not one vouched for";
    ASSERT_TRUE(vouch(x));
    int y = connect_from("127.0.0.6", port);
    EXPECT_TRUE(closed_within(y, 10s)) << "every place is vouched for: the newcomer is closed";
    for (int fd : {v, w, x}) EXPECT_FALSE(closed_within(fd, 300ms)) << "a connection vouched for was let go";
    EXPECT_TRUE(held(3));
    ::close(v);
    ASSERT_TRUE(held(2));
    test::RawConn again(port);
    again.send(rig.get("/hello", "Connection: close\r\n"));
    EXPECT_TRUE(again.read_all().starts_with("HTTP/1.1 200"));
    for (int fd : {a1, a2, a3, b1, w, x, y}) ::close(fd);
}

// What the listener writes around the handler's reply: 405 with Allow, HEAD
// with the length but no body, the request's parts as the handler saw them.
TEST(NetListener, RepliesCarryTheirFramingAndRequestsTheirParts) {
    Rig rig;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port()) + "\r\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"DELETE /hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD, POST\r\nconnection: close\r\ncontent-length: 0\r\n\r\n"},
        {"HEAD /hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\ncontent-length: "
         "6\r\n\r\n"},
        {"POST /hello?x=1 HTTP/1.1\r\n" + host +
             "X-Two: a\r\nx-two: b\r\nContent-Length: 5\r\nConnection: close\r\n\r\nworld",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\ncontent-length: "
         "11\r\n\r\nhello world"},
    };
    for (const Case& c : cases) {
        test::RawConn conn(rig.port());
        conn.send(c.request);
        EXPECT_EQ(conn.read_all(), c.reply);
    }
    std::lock_guard lock(rig.seen.mu);
    ASSERT_EQ(rig.seen.requests.size(), 3u);
    const net::Request& post = rig.seen.requests[2];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/hello?x=1");
    EXPECT_EQ(post.path(), "/hello");
    EXPECT_EQ(post.body, "world");
    EXPECT_EQ(post.peer, "127.0.0.1");
    EXPECT_FALSE(post.keep_alive);
    EXPECT_EQ(post.header("X-TWO"), std::optional<std::string_view>("a"));
    EXPECT_EQ(post.count("x-two"), 2u);
}

// An answer given later from another thread, on a kept connection; then a
// stream in chunks; then a client that leaves while its exchange waits: the
// exchange is marked gone and woken, and the slot is freed.
TEST(NetListener, AnswersLaterStreamsAndLearnsThatTheClientLeft) {
    Rig rig;
    test::RawConn conn(rig.port());
    for (int i = 0; i < 2; ++i) {
        // Answered at once, twice on the kept connection.
        conn.send(rig.get("/hello"));
        EXPECT_EQ(conn.read_response(2s),
                  "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
                  "content-length: 6\r\n\r\nhello ");
    }
    conn.send(rig.get("/later"));
    auto later = rig.held();
    EXPECT_FALSE(conn.read_until("\r\n", 300ms)) << "answered before the handler did";
    std::thread([later] { later->reply(net::text_response(202, "done")); }).join();
    EXPECT_EQ(conn.read_response(),
              "HTTP/1.1 202 Accepted\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 4\r\n\r\ndone");
    EXPECT_FALSE(later->gone());

    rig.seen.note([&] { rig.seen.held.reset(); });
    conn.send(rig.get("/stream"));
    auto stream = rig.held();
    stream->begin_stream(net::Response{200, {{"content-type", "text/event-stream"}}, {}});
    stream->write("data: 1\n\n");
    stream->wake_at(Steady::now() + 50ms);
    EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.wakes >= 1; })) << "the alarm did not wake the exchange";
    stream->write("data: 2\n\n");
    stream->end_stream();
    stream->write("dropped: after the end");
    EXPECT_EQ(conn.read_until("0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
              "9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n");

    rig.seen.note([&] {
        rig.seen.held.reset();
        rig.seen.wakes = 0;
    });
    conn.send(rig.get("/later"));
    auto left = rig.held();
    EXPECT_EQ(rig.listener->connections(), 1u);
    conn.close();
    EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.wakes >= 1; })) << "no wake when the client left";
    EXPECT_TRUE(left->gone());
    EXPECT_TRUE(test::eventually([&] { return rig.listener->connections() == 0; })) << "the connection was kept";
}

// A WebSocket: the 101 with the chosen subprotocol, a message in and its
// echo out, a message over the cap closed with 1009, and a close the program
// starts from another thread.
TEST(NetListener, WebSocketsCarryMessagesAndKeepTheirCaps) {
    net::ListenerLimits limits;
    limits.max_message_bytes = 1000;
    Rig rig(limits);
    const auto open = [&](test::RawConn& c) {
        c.send(rig.get("/ws",
                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"));
        return c.read_until("\r\n\r\n").value_or("");
    };
    {
        test::RawConn c(rig.port());
        const std::string head = open(c);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
        EXPECT_NE(head.find("Sec-WebSocket-Protocol: chat"), std::string::npos) << head;
        c.send(test::ws_client_frame(0x1, "hi"));
        auto echo = test::read_ws_frame(c);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->opcode, 0x1);
        EXPECT_EQ(echo->payload, "echo:hi");

        c.send(test::ws_client_frame(0x1, std::string(1001, 'x')));
        auto close = test::read_ws_frame(c);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        ASSERT_GE(close->payload.size(), 2u);
        EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) | static_cast<unsigned char>(close->payload[1]),
                  1009);
        // The closing handshake: the client answers, and the server ends the connection.
        c.send(test::ws_client_frame(0x8, close->payload.substr(0, 2)));
        EXPECT_TRUE(c.closed_by_peer(5s));
    }
    EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.closed; })) << "closed was not told";
    rig.seen.note([&] {
        rig.seen.socket.reset();
        rig.seen.closed = false;
    });
    test::RawConn c(rig.port());
    ASSERT_TRUE(open(c).starts_with("HTTP/1.1 101"));
    ASSERT_TRUE(rig.seen.wait([&] { return rig.seen.socket != nullptr; }));
    auto socket = rig.seen.socket;
    // A large message leaves whole, as one final frame, not in pieces.
    const std::string large(1 << 20, 'L');
    socket->send(large);
    auto whole = test::read_ws_frame(c);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->opcode, 0x1);
    EXPECT_TRUE(whole->fin);
    EXPECT_EQ(whole->payload.size(), large.size());
    std::thread([socket] {
        socket->send("first");
        socket->close(4001, "bye");
        socket->send("never sent");
    }).join();
    auto first = test::read_ws_frame(c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "first");
    auto close = test::read_ws_frame(c);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->payload, std::string("\x0F\xA1") + "bye");
    c.send(test::ws_client_frame(0x8, std::string("\x0F\xA1", 2)));
    EXPECT_TRUE(c.closed_by_peer(5s));
    c.close();
    EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.closed; }));
}

// A WebSocket that falls silent is cut at the silence limit unless it answers
// the pings sent at half of it; afterwards the program can tell a connection
// the peer ended with its close frame from one that was cut.
TEST(NetListener, WebSocketsKeptByPingsAndToldHowTheyEnded) {
    net::ListenerLimits limits;
    limits.socket_idle = 600ms;
    limits.ping = true;
    Rig rig(limits);
    const auto open = [&](test::RawConn& c) {
        c.send(rig.get("/ws",
                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n"));
        EXPECT_TRUE(c.read_until("\r\n\r\n").value_or("").starts_with("HTTP/1.1 101"));
        EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.socket != nullptr; }));
        std::lock_guard lock(rig.seen.mu);
        return rig.seen.socket;
    };
    const auto forget = [&] {
        rig.seen.note([&] {
            rig.seen.socket.reset();
            rig.seen.closed = false;
        });
    };

    {
        // Silent but answering every ping for four times the limit: kept.
        test::RawConn c(rig.port());
        auto socket = open(c);
        int pings = 0;
        for (const auto end = Steady::now() + 2400ms; Steady::now() < end;) {
            auto f = test::read_ws_frame(c);
            ASSERT_TRUE(f) << "cut after " << pings << " pings";
            ASSERT_EQ(f->opcode, 0x9);
            ++pings;
            c.send(test::ws_client_frame(0xA, f->payload));
        }
        EXPECT_GE(pings, 3);
        c.send(test::ws_client_frame(0x1, "still here"));
        auto echo = test::read_ws_frame(c);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, "echo:still here");
        // Ended by the peer's close frame.
        c.send(test::ws_client_frame(0x8, std::string("\x03\xE8", 2)));
        EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.closed; }));
        EXPECT_TRUE(socket->closed_cleanly());
    }
    forget();
    {
        // Silent and answering nothing: cut at the limit, not cleanly.
        test::RawConn c(rig.port());
        auto socket = open(c);
        const auto opened = Steady::now();
        EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.closed; }, 5s));
        EXPECT_GE(Steady::now() - opened, 500ms);
        EXPECT_FALSE(socket->closed_cleanly());
    }
    forget();
    {
        // Gone without a word.
        auto c = std::make_unique<test::RawConn>(rig.port());
        auto socket = open(*c);
        c.reset();
        EXPECT_TRUE(rig.seen.wait([&] { return rig.seen.closed; }));
        EXPECT_FALSE(socket->closed_cleanly());
    }
}

TEST(NetRules, HostAndOriginChecks) {
    const auto with = [](net::Headers h) {
        net::Request r;
        r.headers = std::move(h);
        return r;
    };
    struct HostCase {
        net::Headers headers;
        bool any_name, allowed;
    };
    const HostCase hosts[] = {
        {{{"Host", "127.0.0.1:8080"}}, false, true},
        {{{"host", "localhost:8080"}}, true, true},
        {{{"Host", "[::1]:8080"}}, true, true},
        {{{"Host", "localhost:8080"}}, false, false},
        {{{"Host", "127.0.0.1:8081"}}, true, false},
        {{{"Host", "evil.example:8080"}}, true, false},
        {{{"Host", "127.0.0.1"}}, true, false},
        {{}, true, false},
        {{{"Host", "127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, true, false},
        {{{"Host", "127.0.0.1.evil:8080"}}, true, false},
    };
    for (const auto& c : hosts)
        EXPECT_EQ(net::host_is_loopback(with(c.headers), 8080, c.any_name), c.allowed)
            << (c.headers.empty() ? "(none)" : c.headers[0].second);

    struct OriginCase {
        std::optional<std::string> origin;
        bool allowed;
    };
    const OriginCase origins[] = {
        {std::nullopt, true},      {"http://127.0.0.1:5173", true}, {"https://localhost", true},
        {"http://[::1]:80", true}, {"http://evil.example", false},  {"http://127.0.0.1.evil.example", false},
        {"null", false},           {"http://[::1]evil", false},     {"ftp://127.0.0.1", false},
    };
    for (const auto& c : origins) {
        net::Request r = c.origin ? with({{"Origin", *c.origin}}) : with({});
        EXPECT_EQ(net::origin_is_loopback_or_absent(r), c.allowed) << c.origin.value_or("(none)");
    }
    EXPECT_TRUE(net::origin_is(with({{"Origin", "http://127.0.0.1:9"}}), "http://127.0.0.1:9"));
    EXPECT_FALSE(net::origin_is(with({}), "http://127.0.0.1:9"));
}
