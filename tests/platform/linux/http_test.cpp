// The real client against a small HTTP server of the test's own on
// 127.0.0.1: bodies, limits, progress and failures as the update check meets
// them. The update rules themselves are tested against the recording client.
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tallyhand::platform {
namespace {

// One thread accepts connections and starts a worker for each, which answers a single request and
// closes. Routes may be set while it runs: routes_ and last_request_ are shared with the workers
// and touched only under mu_.
class LoopbackHttp {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::size_t chunk = 0;  // send the body in pieces of this size
    };

    LoopbackHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is left at 0, so the system picks a free one at bind, and
        // getsockname writes it back into the same structure.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        // Started last, when the socket listens and the port is known; a throw above leaves no
        // running thread behind.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttp() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown above makes the blocked accept fail, which ends the loop. The acceptor is
        // joined before the workers because it is the one that adds to workers_; after that the
        // list no longer changes.
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void route(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    std::string last_request() {
        std::lock_guard lk(mu_);
        return last_request_;
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    static void send_all(int c, std::string_view s) {
        while (!s.empty()) {
            // One send may take only part of the data, hence the loop. A client that stops at its
            // body limit can close early, and without MSG_NOSIGNAL the write would then raise
            // SIGPIPE and end the test process.
            ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not expected.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        // The path stands between the first two spaces: in "GET /x HTTP/1.1" they are at 3 and 6,
        // which gives the two characters from 4 on.
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply r{404, "not here"};
        {
            std::lock_guard lk(mu_);
            last_request_ = req;
            // The reply is copied under the lock, so the slow sending below holds up neither
            // route() nor other workers.
            if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
        }
        send_all(c, "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n\r\n");
        // With a chunk of 4000, a body of 20000 bytes goes out in five pieces. The step is at
        // least 1, so the loop always moves on.
        std::size_t step = r.chunk ? r.chunk : std::max<std::size_t>(r.body.size(), 1);
        for (std::size_t at = 0; at < r.body.size(); at += step) {
            send_all(c, std::string_view(r.body).substr(at, step));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::map<std::string, Reply> routes_;
    std::string last_request_;
};

// Plain http is allowed by default here because the loopback server speaks nothing else.
HttpLimits limits(std::size_t max_body, bool plain = true) {
    HttpLimits l;
    l.max_body = max_body;
    l.allow_plain_http = plain;
    return l;
}

TEST(HttpClient, BodyArrivesWithProgressAndStopsAtTheLimit) {
    LoopbackHttp server;
    std::string body(20000, '\0');
    // The pattern repeats every 256 bytes and no two of the five pieces start at the same point in
    // it, so swapped pieces would show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
    server.route("/setup.exe", {200, body, 4000});
    auto client = make_http_client("Tallyhand/9.9.9");

    auto l = limits(body.size() + 1);
    std::vector<std::uint64_t> seen;
    // The numbers are running totals, not piece sizes: they may not fall, and the last one equals
    // the body's length.
    l.on_progress = [&](std::uint64_t n) { seen.push_back(n); };
    auto whole = client->get(server.url("/setup.exe"), l);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->bytes, body);
    EXPECT_FALSE(whole->over_limit);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), body.size());
    EXPECT_NE(server.last_request().find("User-Agent: Tallyhand/9.9.9\r\n"), std::string::npos);

    auto cut = client->get(server.url("/setup.exe"), limits(1000));
    ASSERT_TRUE(cut.ok()) << "a long body is marked, not failed: " << cut.error();
    EXPECT_TRUE(cut->over_limit);
    EXPECT_EQ(cut->bytes, body.substr(0, 1000));
}

TEST(HttpClient, ErrorStatusesRefusedPlainHttpAndNoServerAreErrors) {
    LoopbackHttp server;
    server.route("/latest.json", {200, "{}"});
    auto client = make_http_client("Tallyhand/9.9.9");

    auto missing = client->get(server.url("/gone.json"), limits(100));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

    // The route exists and would answer 200, so only the flag can make this request fail.
    auto plain = client->get(server.url("/latest.json"), limits(100, false));
    ASSERT_FALSE(plain.ok()) << "plain http only when allowed";

    std::string elsewhere;
    {
        // Takes a free port and gives it up at the end of the block, leaving an address where
        // nothing listens.
        LoopbackHttp gone;
        elsewhere = gone.url("/latest.json");
    }
    auto refused = client->get(elsewhere, limits(100));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().empty());
}

TEST(HttpClient, UrlPartsAsTheClientReadsThem) {
    // Scheme and host come back in lower case. The port 443 is filled in from the scheme, and
    // explicit_port tells that case from a port written in the URL, as in the second example.
    auto u = parse_url("HTTPS://Download.Example.com/tallyhand/x.exe");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "download.example.com");
    EXPECT_EQ(u->port, "443");
    EXPECT_FALSE(u->explicit_port);
    EXPECT_EQ(u->path, "/tallyhand/x.exe");
    EXPECT_FALSE(u->has_userinfo);

    auto p = parse_url("http://u:pw@127.0.0.1:8080/");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, "8080");
    EXPECT_TRUE(p->explicit_port);
    EXPECT_TRUE(p->has_userinfo);

    EXPECT_FALSE(parse_url("not a url"));
    EXPECT_FALSE(parse_url(""));
}

}  // namespace
}  // namespace tallyhand::platform
