// What a client may hold of the MCP server: slow, idle and surplus
// connections are closed by their deadlines or at once, the server's open
// sockets stay within the cap, and a call that waits for the user is not
// touched by any of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/mcp/server.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/app/mcp_support.hpp"
#include "tests/app/raw_http.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace tallyhand::app::mcp;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Room for the test's own sockets as well as the server's; put back after.
class MoreDescriptors {
public:
    explicit MoreDescriptors(rlim_t want) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = std::max(saved_.rlim_cur, std::min(want, saved_.rlim_max));
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    static rlim_t current() {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        return r.rlim_cur;
    }

private:
    rlimit saved_{};
};

// The server's end of its connections: this process's sockets whose own
// port is the server's and that have a peer (the listener has none).
std::size_t server_side_sockets(std::uint16_t port) {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
        sockaddr_in self{}, peer{};
        socklen_t len = sizeof self;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) continue;
        if (ntohs(self.sin_port) != port) continue;
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum Kind { silent, half_header, dribbled_header, dribbled_body, idle_after_reply, kinds };

struct Conn {
    int fd = -1;
    Kind kind = silent;
    Steady::time_point opened;
    std::optional<Steady::time_point> closed;
    bool replied = false;
    std::size_t sent = 0;  // bytes of the dribble sent so far
};

}  // namespace

TEST(McpLimits, SlowIdleAndSurplusConnectionsAreClosedByTheirDeadlines) {
    constexpr int kConnections = 2000;
    MoreDescriptors room(3 * kConnections + 512);
    ASSERT_GE(MoreDescriptors::current(), static_cast<rlim_t>(2 * kConnections + 256))
        << "too few file handles for this test";

    test::TempDir dir;
    auto host = std::make_shared<test::RecordingAskHost>();
    platform::fake::FakeRandom random;
    McpLimits limits;
    limits.header = 500ms;
    limits.body = 1000ms;
    limits.idle = 700ms;
    limits.max_connections = 64;
    auto started = McpServer::start(McpServerOptions{dir.path(), host, &random, 30s, 2, "0.1.170", limits});
    ASSERT_TRUE(started) << started.error();
    auto server = std::move(*started);
    const std::uint16_t port = server->port();
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string auth_line = "Authorization: Bearer " + server->token() + "\r\n";

    // A call waiting for the user, from before the flood.
    test::RawConn waiting(port);
    const std::string ask = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"ask_user",)"
                            R"("arguments":{"question":"Still there?"}}})";
    waiting.send("POST /mcp HTTP/1.1\r\n" + host_line + auth_line + "Content-Length: " + std::to_string(ask.size()) +
                 "\r\n\r\n" + ask);
    test::eventually([&] { return !host->asked().empty(); });
    ASSERT_EQ(host->asked().size(), 1u);

    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string first_bytes[kinds] = {
        "",
        "POST /mcp HTTP/1.1\r\n" + host_line,
        "P",
        "POST /mcp HTTP/1.1\r\n" + host_line + auth_line + "Content-Length: 100000\r\n\r\n{",
        "POST /mcp HTTP/1.1\r\n" + host_line + auth_line + "Content-Length: " + std::to_string(ping.size()) +
            "\r\n\r\n" + ping,
    };
    // How long each kind may stay open after it connects, and what a loaded
    // machine may add (a surplus connection waits in the queue until the
    // accept loop gets to it, and a timer fires late). Two thousand sockets
    // watched by one poll loop under the sanitizers, beside other builds,
    // were seen closing 5 s late, and still open after 18 s at a load of 23
    // on eight cores: the slack is wide, since a connection held for good
    // still stays open past it and fails below, and the wait ends as soon as
    // every connection is closed.
    const std::chrono::milliseconds deadline[kinds] = {limits.header, limits.header, limits.header,
                                                       limits.header + limits.body, limits.idle + 300ms};
    constexpr auto kSlack = 45000ms;
    const std::string dribble_header = "OST /mcp HTTP/1.1\r\nX-Pad: " + std::string(100000, 'a');

    std::vector<Conn> conns(kConnections);
    std::vector<pollfd> polls(kConnections);
    std::size_t most_server_sockets = 0, most_counted = 0;
    const auto sample = [&] {
        most_server_sockets = std::max(most_server_sockets, server_side_sockets(port));
        most_counted = std::max(most_counted, server->connections());
    };
    const auto close_conn = [](Conn& c) {
        if (c.closed) return;
        c.closed = Steady::now();
        ::close(c.fd);
        c.fd = -1;
    };
    for (int i = 0; i < kConnections; ++i) {
        Conn& c = conns[i];
        c.kind = static_cast<Kind>(i % kinds);
        c.fd = connect_to(port);
        ASSERT_GE(c.fd, 0) << "connection " << i;
        c.opened = Steady::now();
        const std::string& b = first_bytes[c.kind];
        if (!b.empty()) (void)::send(c.fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i % 100 == 0) sample();
    }

    // Dribble a byte every 100 ms and watch every connection until all are
    // closed or the longest deadline has passed with room to spare.
    const auto give_up = Steady::now() + limits.header + limits.body + kSlack + 1s;
    auto next_dribble = Steady::now();
    std::size_t open = kConnections;
    while (open > 0 && Steady::now() < give_up) {
        const bool dribble = Steady::now() >= next_dribble;
        if (dribble) next_dribble += 100ms;
        for (int i = 0; i < kConnections; ++i) {
            Conn& c = conns[i];
            polls[i] = pollfd{c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0};
            if (c.fd < 0 || !dribble || (c.kind != dribbled_header && c.kind != dribbled_body)) continue;
            const char byte = c.kind == dribbled_header ? dribble_header[c.sent % dribble_header.size()] : ' ';
            if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
        }
        (void)::poll(polls.data(), polls.size(), 20);
        for (int i = 0; i < kConnections; ++i) {
            Conn& c = conns[i];
            if (c.fd < 0 || polls[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                c.replied |= std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK");
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            close_conn(c);
            --open;
        }
        sample();
    }

    // Every connection was closed by its deadline, the server filled its
    // slots but never held more than the cap, and the kept connections it
    // served got their replies before their idle time ran out.
    int replied = 0;
    for (int i = 0; i < kConnections; ++i) {
        Conn& c = conns[i];
        const bool was_open = !c.closed;
        close_conn(c);
        const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(*c.closed - c.opened);
        EXPECT_FALSE(was_open) << "connection " << i << " of kind " << c.kind << " still open after " << lived.count()
                               << " ms";
        if (was_open) continue;
        EXPECT_LE(lived, deadline[c.kind] + kSlack) << "connection " << i << " of kind " << c.kind;
        if (c.replied) ++replied;
    }
    EXPECT_GE(replied, 1);
    EXPECT_GT(most_counted, limits.max_connections / 2);
    EXPECT_LE(most_counted, limits.max_connections);
    // A few more may be seen: connections being let go for newer ones,
    // each closed once its own strand gets to it.
    EXPECT_LE(most_server_sockets, limits.max_connections + limits.max_connections / 4);

    // The waiting call was left alone and still gets its answer; the server
    // takes new connections again.
    ASSERT_TRUE(host->waiting("ask-1-0"));
    ASSERT_TRUE(host->answer("ask-1-0", AskAnswer{"yes", AnswerKind::text}));
    auto answer = waiting.read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK")) << *answer;
    EXPECT_NE(answer->find(R"(\"answer\":\"yes\")"), std::string::npos) << *answer;
    test::RawConn again(port);
    again.send("POST /mcp HTTP/1.1\r\n" + host_line + auth_line +
               "Connection: close\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping);
    EXPECT_NE(again.read_all().find(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::string::npos);
    // The kept connections close in their idle time too.
    test::eventually([&] { return server_side_sockets(port) == 0; });
    EXPECT_EQ(server_side_sockets(port), 0u);
}
