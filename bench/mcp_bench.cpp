// Figures for the MCP server:
//  - 200 streamed `ask_user` calls waiting at once with a 50 ms keep-alive:
//    memory per waiting call, the server's CPU while they wait, and the
//    round-trip time of `ping` on another connection meanwhile;
//  - a 2 MiB `tools/call` body: time to read and dispatch it, and the peak
//    memory it costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp/endpoint.hpp"
#include "app/mcp/server.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr int kWaiting = 200;

// Stands in for the desktop side of the server: a question is recorded but stays open until
// answer_all() runs, which is what keeps the calls waiting.
class Host final : public AskHost {
public:
    AskTicket ask(AskRequest) override {
        // The sender stays in senders_ while the receiver leaves with the ticket, so the call has
        // nothing to deliver until a value is sent. The id comes from the map's size, which gives
        // ask-0, ask-1 and so on. This stays unique only because entries are never erased.
        auto [tx, rx] = make_oneshot<AskAnswer>();
        std::lock_guard lk(mu_);
        const std::string id = "ask-" + std::to_string(senders_.size());
        senders_.emplace(id, std::move(tx));
        return AskTicket{id, std::move(rx), 0};
    }
    bool update(const std::string&, std::optional<std::string>, std::optional<std::vector<std::string>>,
                std::optional<std::string>) override {
        return false;
    }
    bool cancel(const std::string&) override { return false; }
    Notice notify(const std::string&, const std::optional<std::string>&) override { return Notice{"ntf-0"}; }
    void server_ready() override {}
    // Lets the benchmark poll how many questions have arrived. It takes the same lock as ask(),
    // which may be adding an entry at that moment.
    std::size_t asked() {
        std::lock_guard lk(mu_);
        return senders_.size();
    }
    void answer_all() {
        std::lock_guard lk(mu_);
        // Entries stay in the map after the send, so asked() keeps its count. The result of send()
        // is dropped on purpose, as a receiver may already be gone.
        for (auto& [id, tx] : senders_) (void)tx.send(AskAnswer{"ok", AnswerKind::option});
    }

private:
    std::mutex mu_;
    std::map<std::string, OneshotSender<AskAnswer>> senders_;
};

// The key must include the colon, as in "VmRSS:". For a line such as "VmRSS:   5120 kB", stol
// skips the blanks and stops at the unit, giving 5120. A key that isn't found gives 0.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}

// CPU time (ms) of this process's threads whose name starts with `prefix`.
double thread_cpu_ms(const std::string& prefix) {
    // The kernel reports thread times in clock ticks. At 100 ticks a second, one tick is 10 ms, so
    // that is also the finest step this figure can show.
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream stat(t.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the thread name in parentheses, which may itself contain
        // blanks, so splitting starts after the last ')'. That makes v[0] the third field of the
        // record, and utime and stime, fields 14 and 15, land at v[11] and v[12].
        std::istringstream fields(s.substr(s.rfind(')') + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f) v.push_back(f);
        total += (std::stod(v[11]) + std::stod(v[12])) * tick;  // utime, stime
    }
    return total;
}

// Opens a blocking connection to the loopback address; -1 means that the connect failed.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    // Turns off Nagle's algorithm, so that a small request leaves at once and its wait isn't
    // counted in the round-trip time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Content-Length counts the bytes of the body, so the body must be complete when it is passed in.
// No Connection header is sent, and HTTP/1.1 then keeps the connection open, which lets the
// callers send many requests over one socket.
std::string post(std::uint16_t port, const std::string& token, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // send() may take only part of a large body, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process. The caller
        // notices the failure when it reads the reply.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads one whole response with a content-length.
bool read_response(int fd, std::string& buf) {
    for (;;) {
        const auto head = buf.find("\r\n\r\n");
        if (head != std::string::npos) {
            // The header is matched in lower case with one blank after the colon; 16 is the length
            // of that text.
            const auto at = buf.find("content-length: ");
            const std::size_t len = std::stoul(buf.substr(at + 16));
            // The blank line takes 4 bytes: with the header ending at 120 and a length of 40, the
            // response is complete at 164 bytes. Bytes beyond that stay in buf for the next call,
            // so a connection must keep using the same buffer.
            if (buf.size() >= head + 4 + len) {
                buf.erase(0, head + 4 + len);
                return true;
            }
        }
        char tmp[65536];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

// Takes a copy, so the caller's samples keep their order. The rank is rounded down: for 20
// samples, p = 0.5 gives index 9 and p = 1.0 gives index 19, the largest. The vector must not be
// empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void waiting_asks(const fs::path& dir) {
    auto host = std::make_shared<Host>();
    const long rss_start = status_kib("VmRSS:");
    auto server =
        mcp::McpServer::start(mcp::McpServerOptions{dir, host, nullptr, milliseconds(50), 0, "bench"}).value();
    const std::uint16_t port = server->port();
    const std::string token = server->token();
    // Lets the server's start-up finish, so that rss_idle is a baseline with the server listening
    // and no call open.
    std::this_thread::sleep_for(200ms);
    const long rss_idle = status_kib("VmRSS:");

    std::vector<int> fds;
    for (int i = 0; i < kWaiting; ++i) {
        // Each call gets a connection of its own, because its response stream stays open until the
        // question is answered.
        fds.push_back(connect_to(port));
        send_all(fds.back(),
                 post(port, token,
                      R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                          R"(,"method":"tools/call","params":{"name":"ask_user","arguments":{"question":"Ship build )" +
                          std::to_string(i) + R"(?"},"_meta":{"progressToken":)" + std::to_string(i) + "}}}"));
    }
    while (host->asked() < kWaiting) std::this_thread::sleep_for(5ms);

    // The clients read their streams as real ones would.
    std::atomic<bool> stop{false};
    // Raised by the drain thread and read by this one while both run, hence atomic.
    std::atomic<std::uint64_t> events{0};
    std::thread drain([&] {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        char tmp[65536];
        while (!stop) {
            // The 50 ms limit bounds how long the thread takes to notice stop when no data
            // arrives.
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            for (auto& x : p) {
                if (!(x.revents & POLLIN)) continue;
                const ssize_t n = ::recv(x.fd, tmp, sizeof tmp, 0);
                // Each event is one "data: " line.
                for (ssize_t k = 0; k + 5 < n; ++k)
                    if (std::memcmp(tmp + k, "data: ", 6) == 0) ++events;
            }
        }
    });

    std::this_thread::sleep_for(1s);  // settle
    const long rss_waiting = status_kib("VmRSS:");
    // The CPU, clock and event baselines are read back to back, so that the three differences
    // taken after the loop cover the same stretch of time.
    const double cpu0 = thread_cpu_ms("tallyhand-mcp");
    const auto t0 = steady_clock::now();
    const std::uint64_t events0 = events;

    // Pings on their own connection while everything waits.
    int ping = connect_to(port);
    std::string buf;
    std::vector<double> rtt;
    const std::string ping_req = post(port, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    while (steady_clock::now() - t0 < 5s) {
        const auto s = steady_clock::now();
        send_all(ping, ping_req);
        if (!read_response(ping, buf)) break;
        rtt.push_back(duration<double, std::milli>(steady_clock::now() - s).count());
        // With this pause the loop sends at most about 500 pings a second.
        std::this_thread::sleep_for(2ms);
    }
    // The last round may run past 5 s, so the rates below divide by the measured time rather than
    // by 5000 ms.
    const double wall_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    const double cpu_ms = thread_cpu_ms("tallyhand-mcp") - cpu0;
    const std::uint64_t notifications = events - events0;

    host->answer_all();
    // The drain thread is still reading here, so the final replies can go out before the sockets
    // close.
    std::this_thread::sleep_for(300ms);
    stop = true;
    // The thread polls these descriptors, so it must have ended before they are closed; otherwise
    // it could read from a number that has been reused.
    drain.join();
    for (int fd : fds) ::close(fd);
    ::close(ping);

    std::printf("MCP: %d streamed ask_user calls waiting, keep-alive 50 ms, %u workers\n", kWaiting,
                std::thread::hardware_concurrency());
    std::printf("  resident memory: %ld KiB at start, %ld KiB listening, %ld KiB with %d waiting\n", rss_start,
                rss_idle, rss_waiting, kWaiting);
    // Clients and server share this process, so the difference also holds the clients' side. A
    // growth of 4000 KiB would print as 20.0 KiB per call.
    std::printf("  memory per waiting call: %.1f KiB\n", static_cast<double>(rss_waiting - rss_idle) / kWaiting);
    // A 50 ms keep-alive makes 20 notifications a second for each call, so 200 calls should give
    // 4000.
    std::printf("  notifications delivered: %.0f per second (expected %d)\n", notifications * 1000.0 / wall_ms,
                kWaiting * 20);
    // Times are summed over the matching threads, so the figure can pass 100% when several run at
    // once.
    std::printf("  server CPU while waiting: %.1f%% of one core (incl. the pings)\n", 100.0 * cpu_ms / wall_ms);
    std::printf("  ping round trip over %zu calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", rtt.size(),
                percentile(rtt, 0.5), percentile(rtt, 0.99), percentile(rtt, 1.0));
}

void big_body(const fs::path& dir) {
    std::string message(2'097'152 - 200, 'm');
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify_user","arguments":{"message":")" +
        message + R"("}}})";
    // The JSON around the message takes fewer than the 200 bytes left for it, and blanks fill the
    // rest. The body is then exactly 2 MiB and still valid JSON, since trailing white space is
    // allowed.
    body.append(2'097'152 - body.size(), ' ');

    Host host;
    // In process: JSON read and dispatch alone.
    std::vector<double> times;
    long peak_extra = 0;
    for (int i = 0; i < 20; ++i) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
        // Read after the reset, so that VmHWM minus this value is what the dispatch added at its
        // highest point.
        const long before = status_kib("VmRSS:");
        const auto s = steady_clock::now();
        auto out = mcp::dispatch_mcp_post(host, body, "bench");
        times.push_back(duration<double, std::milli>(steady_clock::now() - s).count());
        peak_extra = std::max(peak_extra, status_kib("VmHWM:") - before);
        if (!out.reply || out.reply->status != 200) std::printf("  unexpected reply\n");
    }

    // Over HTTP: reading the body, checking it and answering.
    auto hostp = std::make_shared<Host>();
    auto server = mcp::McpServer::start(mcp::McpServerOptions{dir, hostp, nullptr, 30s, 0, "bench"}).value();
    int fd = connect_to(server->port());
    std::string buf;
    // Built once, outside the timed part, so the samples hold only sending, handling and reading
    // the reply.
    const std::string req = post(server->port(), server->token(), body);
    std::vector<double> http;
    for (int i = 0; i < 20; ++i) {
        const auto s = steady_clock::now();
        send_all(fd, req);
        if (!read_response(fd, buf)) break;
        http.push_back(duration<double, std::milli>(steady_clock::now() - s).count());
    }
    ::close(fd);
    std::printf("MCP: a 2 MiB tools/call body (notify_user)\n");
    // The memory figure is in KiB, and the body is 2048 KiB: 6144 KiB extra would print as 3.0 x.
    std::printf("  parse and dispatch: p50 %.2f ms, max %.2f ms; peak extra memory %ld KiB (%.1f x the body)\n",
                percentile(times, 0.5), percentile(times, 1.0), peak_extra, peak_extra / 2048.0);
    std::printf("  over HTTP on 127.0.0.1, request to reply: p50 %.2f ms, max %.2f ms\n", percentile(http, 0.5),
                percentile(http, 1.0));
}

}  // namespace

int main() {
    // The process id keeps parallel runs apart, and each part gets its own subfolder for its
    // server.
    const fs::path dir = fs::temp_directory_path() / ("tallyhand-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    waiting_asks(dir / "a");
    big_body(dir / "b");
    std::error_code ec;
    // With the error code, a failed clean-up can't throw after the figures are printed.
    fs::remove_all(dir, ec);
    return 0;
}
