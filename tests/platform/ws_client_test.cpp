// The network core's WebSocket client against a TLS WebSocket server of the
// test's own on 127.0.0.1: what arrives is handed up in order, a close
// carries the code asked for, and a cancelled attempt hands over nothing.
#include "platform/net/ws_client.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <thread>

namespace tallyhand::platform::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A fresh self-signed P-256 certificate and the SHA-256 hex of its DER.
struct Identity {
    // Both pointers are owned here and freed in the destructor, so copying is deleted to keep them
    // from being freed twice.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string fingerprint;
    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago, so a clock that is slightly off does not make the new
        // certificate not yet valid, until an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        // An issuer equal to the subject makes the certificate self-signed. Signing comes last
        // because the signature covers the fields set before it.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
        // OPENSSL_free.
        const int len = i2d_X509(cert, &der);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(der, static_cast<std::size_t>(len), md, &n, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        static constexpr char kHex[] = "0123456789abcdef";
        // Each byte gives two lowercase digits, high half first: 0x3f becomes "3f". The 32 bytes
        // of a SHA-256 digest make 64 characters.
        for (unsigned int i = 0; i < n; ++i) {
            fingerprint += kHex[md[i] >> 4];
            fingerprint += kHex[md[i] & 15];
        }
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
};

// One connection at a time: TLS 1.3 and the WebSocket accepted (unless
// `mute`, which takes the TCP connection and says nothing), then `script`.
class Server {
public:
    using Ws = websocket::stream<ssl::stream<tcp::socket>>;
    // The acceptor is a member and already listens when this body runs, so a client may connect
    // before serve() reaches its first accept. The certificate, key and port are set before the
    // thread starts, and the thread only reads the TLS context afterwards.
    Server(std::function<void(Ws&)> script, bool mute = false) : script_(std::move(script)), mute_(mute) {
        SSL_CTX* native = tls_.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
        SSL_CTX_use_certificate(native, id.cert);
        SSL_CTX_use_PrivateKey(native, id.key);
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ has to be set before the poke: the thread is usually blocked in accept, and the
    // connection made here wakes it so that it sees the flag. The join also waits for a script
    // that is still running.
    ~Server() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        thread_.join();
    }
    Identity id;
    std::uint16_t port = 0;
    // For a mute server: what the client did with the silent connection.
    std::atomic<bool> heard{false};
    // Set when recv returns 0, an orderly close by the client. A timeout or a reset returns a
    // negative value and leaves it false.
    std::atomic<bool> peer_closed{false};

private:
    void serve() {
        while (!stop_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            // The second test of stop_ drops the destructor's own connection instead of treating
            // it as a client.
            if (ec || stop_) return;
            // Bounds the raw recv below: after five silent seconds it returns -1, and the loop can
            // get back to its stop_ test.
            timeval tv{5, 0};
            ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (mute_) {
                char byte;
                for (;;) {
                    const auto n = ::recv(s.native_handle(), &byte, 1, 0);
                    if (n == 0) peer_closed = true;
                    if (n <= 0) break;
                    heard = true;
                }
                continue;
            }
            // The stream takes over the socket, so the connection is closed at the end of this
            // turn whatever the script did.
            Ws ws(std::move(s), tls_);
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            // A failed handshake gives up this connection and waits for the next one; the test
            // sees it as a failed connect on the client's side.
            if (ec) continue;
            ws.accept(ec);
            if (ec) continue;
            script_(ws);
        }
    }
    std::function<void(Ws&)> script_;
    bool mute_;
    asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    // Built from io_, so it must stay declared after it. Port 0 lets the system pick a free port,
    // which the constructor then reads back.
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A failed start is recorded as a test failure and gives a null pointer.
std::unique_ptr<WsClient> client() {
    auto c = WsClient::start("test-ws");
    EXPECT_TRUE(c.ok());
    return c ? std::move(*c) : nullptr;
}

// The fingerprint is that of the server's own fresh certificate. The server name matches neither
// the host nor the certificate's name "test", and the connection is still expected to succeed.
WsTarget target(const Server& server, std::chrono::milliseconds limit = 5s) {
    WsTarget t;
    t.host = "127.0.0.1";
    t.port = server.port;
    t.fingerprint = server.id.fingerprint;
    t.server_name = "test.local";
    t.limit = limit;
    return t;
}

// Events as text, in the order the client's thread gave them.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // The lock is released before the notify, so the woken waiter does not run straight into it.
    void add(std::string line) {
        {
            std::lock_guard lk(mu);
            lines.push_back(std::move(line));
        }
        cv.notify_all();
    }
    // Looks through the whole list, so a line that arrived before the call counts too. Returns
    // false after five seconds without it.
    bool wait_for(const std::string& line) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 5s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    // The callbacks keep a pointer to this Log, so it has to outlive whatever can still call them.
    WsEvents events() {
        WsEvents e;
        e.frame = [this] { add("frame"); };
        e.text = [this](std::string t) { add("text " + t); };
        e.ended = [this](WsEnd end) { add(end.by_peer ? "end by peer" : "end " + end.text); };
        return e;
    }
};

// Turns the asynchronous connect into a blocking one. The callback refers to p on this stack,
// which is sound because get() does not return before the callback has set it. A failure is
// recorded and gives null.
std::shared_ptr<WsConnection> connect(WsClient& c, WsTarget t, WsEvents events) {
    std::promise<WsConnected> p;
    c.connect(std::move(t), std::move(events), [&p](WsConnected r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text);
    return r ? *r : nullptr;
}

TEST(WsClient, HandsUpEveryFrameAndTheTextsInOrderThenThePeersEnd) {
    Server server([](Server::Ws& ws) {
        ws.ping({});
        ws.text(true);
        ws.write(asio::buffer(std::string("one")));
        ws.binary(true);
        ws.write(asio::buffer(std::string("\x01\x02", 2)));
        ws.text(true);
        ws.write(asio::buffer(std::string("two")));
        ws.close(websocket::close_code::normal);
    });
    auto c = client();
    Log log;
    auto conn = connect(*c, target(server), log.events());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(log.wait_for("end by peer"));
    // The client's thread writes to the same list, so it is read under the lock.
    std::lock_guard lk(log.mu);
    // The ping, each message (a binary one is a frame and nothing more),
    // and the close frame.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"frame", "frame", "text one", "frame", "frame", "text two", "frame",
                                                   "end by peer"}));
}

TEST(WsClient, ACloseCarriesTheCodeAskedForOrNone) {
    const std::optional<std::uint16_t> codes[] = {std::nullopt, 1001, 1009};
    for (const auto& code : codes) {
        // Declared before the server, so it is still there until the server's thread has been
        // joined.
        std::promise<std::uint16_t> seen;
        Server server([&](Server::Ws& ws) {
            beast::flat_buffer buf;
            boost::system::error_code ec;
            // Reading is how the client's close frame is noticed: it ends the read with
            // error::closed, and reason() then holds the code. Any other outcome becomes 0xFFFF,
            // which matches none of the expected values.
            ws.read(buf, ec);
            seen.set_value(static_cast<std::uint16_t>(ec == websocket::error::closed ? ws.reason().code : 0xFFFF));
        });
        auto c = client();
        auto conn = connect(*c, target(server), {});
        ASSERT_TRUE(conn);
        std::promise<void> closed;
        conn->close(code, 2s, [&] { closed.set_value(); });
        EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
        auto got = seen.get_future();
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
        // A close frame without a code is reported as 0, hence value_or(0) for the nullopt case.
        EXPECT_EQ(got.get(), code.value_or(0)) << code.value_or(0);
    }
}

// A server that takes the connection and never answers: the attempt is
// cancelled long before its limit, ends as cancelled, and its socket closes.
TEST(WsClient, ACancelledAttemptEndsAtOnceAndClosesItsSocket) {
    Server server([](Server::Ws&) {}, /*mute=*/true);
    auto c = client();
    std::promise<WsConnected> p;
    const auto start = std::chrono::steady_clock::now();
    // The limit is 30 s so that a result within five seconds can only be due to the cancel, not to
    // the limit running out.
    auto attempt = c->connect(target(server, 30s), {}, [&p](WsConnected r) { p.set_value(std::move(r)); });
    // Cancelled in the middle of its TLS handshake.
    ASSERT_TRUE(test::eventually([&] { return server.heard.load(); }));
    // The server has read at least one byte by now, so the handshake has begun, and as a mute
    // server does not reply, it cannot finish.
    attempt->cancel();
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, WsConnectError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(test::eventually([&] { return server.peer_closed.load(); }));
    attempt->cancel();  // a second cancel, after the end, does nothing
}

}  // namespace
}  // namespace tallyhand::platform::net
