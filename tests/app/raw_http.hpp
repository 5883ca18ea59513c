#pragma once
// A plain TCP client for byte-exact HTTP tests on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::test {

class RawConn {
public:
    explicit RawConn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConn() { close(); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes (or the time runs out).
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fill(end)) {
        }
        return take(buf_.size());
    }
    // Waits until `piece` has arrived; returns everything up to and including
    // it, or none when the time ran out or the server closed first.
    std::optional<std::string> read_until(std::string_view piece,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto at = buf_.find(piece); at != std::string::npos) return take(at + piece.size());
            if (!fill(end)) return std::nullopt;
        }
    }
    // Exactly `n` bytes, or none when the time ran out or the server closed first.
    std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (buf_.size() < n)
            if (!fill(end)) return std::nullopt;
        return take(n);
    }
    // One response with a content-length.
    std::optional<std::string> read_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto head = read_until("\r\n\r\n", limit);
        if (!head) return std::nullopt;
        std::size_t len = 0;
        if (auto at = head->find("content-length: "); at != std::string::npos) len = std::stoul(head->substr(at + 16));
        const auto end = std::chrono::steady_clock::now() + limit;
        while (buf_.size() < len)
            if (!fill(end)) return std::nullopt;
        return *head + take(len);
    }
    // True when the server closed the connection within the limit.
    bool closed_by_peer(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fill(end)) {
        }
        return eof_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point end) {
        if (eof_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    std::string take(std::size_t n) {
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// One WebSocket frame from a client, masked as clients must.
inline std::string ws_client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

struct WsFrame {
    int opcode = -1;
    bool fin = false;
    std::string payload;
};

// The next frame from a server (servers do not mask); none when the time ran
// out or the connection ended first.
inline std::optional<WsFrame> read_ws_frame(RawConn& c, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto two = c.read_exactly(2, limit);
    if (!two) return std::nullopt;
    WsFrame f;
    f.fin = (static_cast<unsigned char>((*two)[0]) & 0x80) != 0;
    f.opcode = static_cast<unsigned char>((*two)[0]) & 0x0F;
    std::size_t len = static_cast<unsigned char>((*two)[1]) & 0x7F;
    if (len == 126 || len == 127) {
        auto ext = c.read_exactly(len == 126 ? 2 : 8, limit);
        if (!ext) return std::nullopt;
        len = 0;
        for (char byte : *ext) len = (len << 8) | static_cast<unsigned char>(byte);
    }
    auto body = c.read_exactly(len, limit);
    if (!body) return std::nullopt;
    f.payload = *body;
    return f;
}

}  // namespace tallyhand::test
