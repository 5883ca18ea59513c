// The phone link running in this process on 127.0.0.1 with a port of its
// choosing and short stage timings, met by a small TLS + WebSocket client.
#include "app/data/settings.hpp"
#include "app/phone/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <thread>

#include "app/phone/crypto.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/desktop/phone_feed.hpp"
#include "core/common/disk_interface.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class CountingHost final : public PhoneHost {
public:
    std::atomic<int> refreshes{0};
    void refresh_phone_views() override { ++refreshes; }
    std::optional<std::filesystem::path> transcript_for_session(const std::string&) override { return std::nullopt; }
    Result<void> perform_phone_command(const PhoneCommand&) override { return {}; }
    json::Value phone_search_history(const std::string&) override { return json::Value::array(); }
};

// A device: its own keys and a blocking client with a read timeout.
struct Client {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    websocket::stream<ssl::stream<tcp::socket>> ws{io, tls};
    std::string nonce;

    // Opens TCP from `local`, then TLS and the WebSocket. False when any stage fails.
    bool open(std::uint16_t port, const std::string& local = "127.0.0.1", bool handshake = true) {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws);
        sock.open(tcp::v4(), ec);
        sock.bind({asio::ip::make_address(local), 0}, ec);
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!handshake) return true;
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), std::string(kCertHostName).c_str());
        ws.next_layer().handshake(ssl::stream_base::client, ec);
        if (ec) return false;
        ws.handshake("tallyhand-link.local", "/", ec);
        return !ec;
    }
    std::optional<json::Value> read() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) return std::nullopt;
        auto v = json::parse(beast::buffers_to_string(buf.data()));
        if (!v) return std::nullopt;
        return *v;
    }
    // "hello", keeping its nonce.
    std::optional<json::Value> hello() {
        auto h = read();
        if (h && h->contains("nonce")) nonce = (*h)["nonce"].get<std::string>();
        return h;
    }
    void send(const std::string& text) {
        beast::error_code ec;
        ws.text(true);
        ws.write(asio::buffer(text), ec);
    }
    void send_json(const json::Value& v) { send(json::compact(v)); }
    // True when the server ended the connection (close frame, end of stream).
    bool closed() {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
               ec == asio::error::connection_reset;
    }
};

struct Keys {
    P256PrivateKey key = *generate_p256_key();
    std::string pub() const { return base64_encode(*export_p256_spki(*key.public_point())); }
    std::string sign(const std::string& text) const { return *sign_text(key, text); }
};

class PhoneLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = std::make_unique<test::TempDir>();
        start_link();
    }
    void TearDown() override { link.reset(); }

    void start_link(std::uint16_t port = 0, std::uint32_t max_pending = 16, HandshakePace pace = {1000, 1000},
                    std::chrono::milliseconds silence = 70s, std::chrono::milliseconds tls = 1s) {
        PhoneLinkOptions o;
        o.timings.max_pending_per_address = max_pending;
        o.timings.pace = pace;
        o.timings.silence = silence;
        o.bind_address = "127.0.0.1";
        o.port = port;
        // Short enough that a stalled stage ends well within the client's
        // read timeout, long enough for a handshake under the sanitizers on
        // a loaded two-core machine.
        o.timings.tls = tls;
        o.timings.websocket = 1s;
        o.timings.first_message = 1s;
        o.timings.pairing_ms = 180'000;
        o.wall = &clock;
        o.monotonic = &clock;
        o.network = &network;
        o.firewall = &firewall;
        o.disk = std::make_shared<disk::RealDisk>();
        o.pc_name = "Desk";
        o.executable = "/opt/tallyhand/tallyhand";
        o.feeds = feeds;
        o.timings.keepalive = 150ms;
        auto id = create_identity();
        ASSERT_TRUE(id.ok());
        shared = std::make_shared<PhoneShared>(data->path() / "phone", *id, std::vector<Device>{}, o, host);
        auto made = PhoneLink::create(shared, data->path());
        ASSERT_TRUE(made.ok());
        link = *made;
    }
    void settings(const std::string& text) { test::write_file(data->path() / "settings.json", text); }
    void enable() {
        settings(R"({"phoneEnabled": true})");
        link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
        ASSERT_TRUE(link->server_running());
        port = link->build_status().port;
    }
    std::string pair_code() {
        auto s = phone_pair_start(*link);
        EXPECT_TRUE(s.ok());
        return link->shared()->pairing.lock()->value().code;
    }
    json::Value pair_message(const Client& c, const Keys& k, const std::string& code,
                             std::optional<std::string> akey = std::nullopt, const Keys* signer = nullptr) {
        json::Value m = json::Value::object();
        m["t"] = "pair";
        m["code"] = code;
        m["key"] = k.pub();
        m["sig"] = (signer ? *signer : k).sign(auth_signing_text(c.nonce, shared->identity.fingerprint));
        if (akey) m["akey"] = *akey;
        m["name"] = "Ann's\tphone";
        return m;
    }
    json::Value auth_message(const Client& c, const Keys& k, const std::string& device) {
        json::Value m = json::Value::object();
        m["t"] = "auth";
        m["device"] = device;
        m["sig"] = k.sign(auth_signing_text(c.nonce, shared->identity.fingerprint));
        return m;
    }
    // Waits until the pairing holds a request.
    bool request_pending() {
        return test::eventually([&] {
            auto p = shared->pairing.lock();
            return p->has_value() && (*p)->request;
        });
    }
    static std::string code_of(const std::optional<json::Value>& m) {
        return m && m->contains("code") ? (*m)["code"].get<std::string>() : "(no error)";
    }

    ManualClock clock{1'700'000'000'000};
    std::shared_ptr<app::PhoneFeeds> feeds = std::make_shared<app::PhoneFeeds>();
    WatchedText& feed = feeds->state;
    app::BroadcastChannel& alerts = feeds->alerts;
    platform::fake::FakeNetworkInfo network;
    platform::fake::FakeFirewall firewall;
    std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
    std::unique_ptr<test::TempDir> data;
    std::shared_ptr<PhoneShared> shared;
    std::shared_ptr<PhoneLink> link;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(PhoneLinkTest, SettingsStartAndStopTheServer) {
    EXPECT_FALSE(link->server_running());
    EXPECT_TRUE(shared->actions.load());
    // Only the JSON value true turns the server on; only false turns actions off.
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": "true", "phoneActions": "no"})")));
    EXPECT_FALSE(link->server_running());
    EXPECT_TRUE(shared->actions.load());
    const auto before = shared->changes.value();
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneActions": false})")));
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneActions": false})")));
    EXPECT_FALSE(shared->actions.load());
    EXPECT_EQ(shared->changes.value(), before + 1);

    auto refused = phone_pair_start(*link);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Turn on phone access first.");

    test::LogCapture logs;
    enable();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(logs.contains({"phone link listening (R-66)", "port=" + std::to_string(port)}));
    // A running server is not restarted by a settings change; the allow list is replaced.
    link->start_server(
        app::settings_from_json(*json::parse(R"({"phoneEnabled": true, "phoneAllow": "10.0.0.0/8, lan"})")));
    EXPECT_EQ(link->build_status().port, port);
    EXPECT_EQ(shared->allow.lock()->size(), 1u);
    EXPECT_TRUE(logs.contains({"WARN", "phone link: allow-list entries ignored", "[\"lan\"]"}));
    Client blocked;
    EXPECT_FALSE(blocked.open(port));  // 127.0.0.1 is outside the new list: closed before TLS

    ASSERT_TRUE(phone_pair_start(*link).ok());
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": false})")));
    EXPECT_FALSE(link->server_running());
    EXPECT_FALSE(shared->pairing.lock()->has_value());
    EXPECT_TRUE(logs.contains({"phone link stopped (R-66)"}));
    Client late;
    EXPECT_FALSE(late.open(port, "127.0.0.1", false));
}

TEST_F(PhoneLinkTest, ATakenPortIsReportedAndRetriedOnTheNextStart) {
    enable();
    auto other = std::move(link);
    start_link(port);
    test::LogCapture logs;
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
    EXPECT_FALSE(link->server_running());
    auto status = phone_status_of(*link, false);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.port, 0);
    ASSERT_TRUE(status.error.has_value());
    EXPECT_NE(status.error->find("Address already in use"), std::string::npos) << *status.error;
    EXPECT_TRUE(logs.contains({"WARN", "phone link failed to start (R-66)"}));
    other.reset();  // the port is free again
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": false})")));
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
    EXPECT_TRUE(link->server_running());
    EXPECT_FALSE(phone_status_of(*link, false).error.has_value());
}

TEST_F(PhoneLinkTest, StartsFromManyThreadsBindOnce) {
    settings(R"({"phoneEnabled": true})");
    test::LogCapture logs;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back(
            [&] { link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})"))); });
    for (auto& t : threads) t.join();
    int listening = 0;
    for (const auto& l : logs.lines()) listening += l.find("phone link listening") != std::string::npos;
    EXPECT_EQ(listening, 1);
    EXPECT_FALSE(phone_status_of(*link, false).error.has_value());
}

TEST_F(PhoneLinkTest, PairsThenAuthenticates) {
    enable();
    network.addresses =
        std::vector<platform::InterfaceAddress>{platform::fake::FakeNetworkInfo::v4("eth0", "192.168.1.10")};
    const std::string code = pair_code();
    auto status = phone_status_of(*link, false);
    ASSERT_TRUE(status.pairing.has_value());
    EXPECT_EQ(status.pairing->expires_ms, clock.now_ms() + 180'000);

    Keys device, action;
    Client c;
    ASSERT_TRUE(c.open(port));
    auto hello = c.hello();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(json::compact(*hello), R"({"name":"Desk","nonce":")" + c.nonce + R"(","t":"hello","v":1})");
    EXPECT_EQ(c.nonce.size(), 44u);
    c.send_json(pair_message(c, device, code, action.pub()));
    ASSERT_TRUE(request_pending());
    status = phone_status_of(*link, false);
    ASSERT_TRUE(status.pairing && status.pairing->request);
    EXPECT_EQ(status.pairing->request->name, "Ann'sphone");
    EXPECT_EQ(status.pairing->request->ip, "127.0.0.1");
    ASSERT_TRUE(phone_pair_decide(*link, true).ok());
    auto ready = c.read();
    ASSERT_TRUE(ready.has_value());
    const std::string id = (*ready)["device"].get<std::string>();
    EXPECT_EQ(json::compact(*ready),
              R"({"actions":true,"app":null,"device":")" + id + R"(","name":"Desk","t":"ready"})");
    EXPECT_EQ(id.size(), 16u);

    status = phone_status_of(*link, false);
    EXPECT_FALSE(status.pairing.has_value());
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_TRUE(status.devices[0].connected);
    EXPECT_TRUE(status.devices[0].can_act);
    EXPECT_EQ(status.devices[0].last_ip, "127.0.0.1");
    auto saved = load_devices(disk::RealDisk(), data->path() / "phone");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].key, device.pub());
    EXPECT_EQ(saved[0].action_key, action.pub());
    EXPECT_EQ(saved[0].paired_at_ms, clock.now_ms());

    // A second connection proves itself with "auth" over its own nonce.
    Client again;
    ASSERT_TRUE(again.open(port));
    ASSERT_TRUE(again.hello());
    EXPECT_NE(again.nonce, c.nonce);
    again.send_json(auth_message(again, device, id));
    auto ready2 = again.read();
    ASSERT_TRUE(ready2.has_value());
    EXPECT_EQ((*ready2)["t"], "ready");
    again.send(R"({"t":"ping"})");
    EXPECT_EQ(json::compact(*again.read()), R"({"t":"pong"})");

    // Stopping the server ends live sessions.
    link->stop_server();
    EXPECT_TRUE(again.closed());
}

TEST_F(PhoneLinkTest, EveryRefusalCode) {
    enable();
    Keys device, other;
    // A paired device, for the auth cases.
    Device known{"00112233aabbccdd", "Known", device.pub(), 1, {}, {}, {}};
    shared->devices.lock()->push_back(known);

    auto attempt = [&](const std::string& local, auto&& first) {
        Client c;
        EXPECT_TRUE(c.open(port, local));
        EXPECT_TRUE(c.hello());
        c.send_json(first(c));
        auto reply = c.read();
        EXPECT_TRUE(c.closed());
        return code_of(reply);
    };
    // Uncounted refusals never shut an address out.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(attempt("127.0.0.2", [&](Client& c) { return pair_message(c, device, "no-pairing-running"); }),
                  "not-pairing");
    }
    const std::string code = pair_code();
    EXPECT_EQ(attempt("127.0.0.3", [](Client&) { return json::Value::parse(R"({"t":"ping"})"); }), "bad-request");
    EXPECT_EQ(attempt("127.0.0.3", [&](Client& c) { return auth_message(c, device, "ffffffffffffffff"); }),
              "unknown-device");
    EXPECT_EQ(attempt("127.0.0.3", [&](Client& c) { return auth_message(c, other, known.id); }), "bad-signature");
    EXPECT_EQ(attempt("127.0.0.3", [&](Client& c) { return pair_message(c, device, code, std::nullopt, &other); }),
              "bad-key");
    EXPECT_EQ(attempt("127.0.0.4", [&](Client& c) { return pair_message(c, device, code, device.pub()); }), "bad-key");
    EXPECT_EQ(attempt("127.0.0.4", [&](Client& c) { return pair_message(c, device, code + "x"); }), "bad-code");

    // 127.0.0.3 has had four counted failures; a fifth shuts it out.
    EXPECT_TRUE(shared->fails.admit(*IpAddress::parse("127.0.0.3")));
    EXPECT_EQ(attempt("127.0.0.3", [&](Client& c) { return pair_message(c, device, code + "y"); }), "bad-code");
    Client shut;
    EXPECT_FALSE(shut.open(port, "127.0.0.3"));
    Client fine;
    EXPECT_TRUE(fine.open(port, "127.0.0.2"));

    // One device waits for the user: another with the right code is busy,
    // with a wrong one bad-code; denying refuses the first and ends the pairing.
    Client waiting;
    ASSERT_TRUE(waiting.open(port, "127.0.0.5"));
    ASSERT_TRUE(waiting.hello());
    waiting.send_json(pair_message(waiting, device, code));
    ASSERT_TRUE(request_pending());
    EXPECT_EQ(attempt("127.0.0.6", [&](Client& c) { return pair_message(c, other, code); }), "busy");
    ASSERT_TRUE(phone_pair_decide(*link, false).ok());
    EXPECT_EQ(code_of(waiting.read()), "denied");
    EXPECT_FALSE(shared->pairing.lock()->has_value());

    // An expired pairing refuses its code.
    const std::string late = pair_code();
    clock.advance(180'000);
    EXPECT_EQ(attempt("127.0.0.6", [&](Client& c) { return pair_message(c, device, late); }), "bad-code");
    EXPECT_FALSE(phone_status_of(*link, false).pairing.has_value());

    // Stopping the server refuses a device that waits for the decision.
    const std::string third = pair_code();
    Client stopped;
    ASSERT_TRUE(stopped.open(port, "127.0.0.7"));
    ASSERT_TRUE(stopped.hello());
    stopped.send_json(pair_message(stopped, other, third));
    ASSERT_TRUE(request_pending());
    link->stop_server();
    EXPECT_EQ(code_of(stopped.read()), "denied");
}

// Stalls and silence show no credential: a path that connects but stalls
// looks the same. However often they happen, the address is not shut out;
// a first message that is no JSON at all is a bad request and counts.
TEST_F(PhoneLinkTest, StallsAndSilenceAreNoFailedAttemptsButGarbageIs) {
    enable();
    const std::string local = "127.0.0.8";
    const auto ip = *IpAddress::parse(local);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            Client c;  // TCP only, no TLS: closed after the TLS stage's time
            ASSERT_TRUE(c.open(port, local, false));
            char byte;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_LE(::recv(beast::get_lowest_layer(c.ws).native_handle(), &byte, 1, 0), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
        }
        {
            Client c;  // TLS, then no WebSocket upgrade
            ASSERT_TRUE(c.open(port, local, false));
            beast::error_code ec;
            c.ws.next_layer().handshake(ssl::stream_base::client, ec);
            ASSERT_FALSE(ec);
            char buf[16];
            c.ws.next_layer().read_some(asio::buffer(buf), ec);
            EXPECT_TRUE(ec);
        }
        {
            Client c;  // silent after "hello"
            ASSERT_TRUE(c.open(port, local));
            ASSERT_TRUE(c.hello());
            EXPECT_TRUE(c.closed());
        }
        {
            Client c;  // a close frame instead of a message
            ASSERT_TRUE(c.open(port, local));
            ASSERT_TRUE(c.hello());
            beast::error_code ec;
            c.ws.close(websocket::close_code::normal, ec);
        }
    }
    EXPECT_EQ(shared->fails.size(), 0u) << "a stall or silence was counted";
    for (int i = 0; i < 5; ++i) {
        Client c;  // not JSON: closed without an error message, counted
        ASSERT_TRUE(c.open(port, local));
        ASSERT_TRUE(c.hello());
        c.send("not json");
        EXPECT_FALSE(c.read().has_value());
    }
    ASSERT_TRUE(test::eventually([&] { return !shared->fails.admit(ip); }));
    Client shut;
    EXPECT_FALSE(shut.open(port, local));
    clock.advance(900'000);
    Client back;
    EXPECT_TRUE(back.open(port, local));
}

// Connections one address may start come at a pace: a burst, then one per
// interval; the rest are closed before any TLS byte. Another address has a
// pace of its own, and nothing of it is a lockout.
TEST_F(PhoneLinkTest, ConnectionsOfOneAddressComeAtAPace) {
    link.reset();
    start_link(0, 16, HandshakePace{3, 2});
    enable();
    const auto tls_answers = [&](const std::string& local) {
        Client c;
        return c.open(port, local);
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tls_answers("127.0.0.11")) << i;
    EXPECT_FALSE(tls_answers("127.0.0.11")) << "past the burst";
    EXPECT_TRUE(tls_answers("127.0.0.12")) << "another address";
    clock.advance(499);
    EXPECT_FALSE(tls_answers("127.0.0.11"));
    clock.advance(1);
    EXPECT_TRUE(tls_answers("127.0.0.11")) << "one interval later";
    EXPECT_FALSE(tls_answers("127.0.0.11"));
    EXPECT_EQ(shared->fails.size(), 0u);
}

TEST_F(PhoneLinkTest, RepairingWithTheSameKeyKeepsTheDevice) {
    enable();
    Keys device, action;
    Device known{"00112233aabbccdd", "Old", device.pub(), 1, 99, std::string("10.0.0.1"), action.pub()};
    shared->devices.lock()->push_back(known);
    const std::string code = pair_code();
    Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.hello());
    c.send_json(pair_message(c, device, code));  // no akey this time
    ASSERT_TRUE(request_pending());
    ASSERT_TRUE(phone_pair_decide(*link, true).ok());
    auto ready = c.read();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ((*ready)["device"], known.id);
    EXPECT_EQ((*ready)["actions"], false);
    auto list = *shared->devices.lock();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Ann'sphone");
    EXPECT_FALSE(list[0].action_key.has_value());
    EXPECT_EQ(list[0].paired_at_ms, clock.now_ms());
}

TEST_F(PhoneLinkTest, AnUnwritableDeviceListRefusesWithSaveFailed) {
    enable();
    fs::create_directories(data->path() / "phone" / "devices.json");  // a folder where the file goes
    const std::string code = pair_code();
    Keys device;
    Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.hello());
    c.send_json(pair_message(c, device, code));
    ASSERT_TRUE(request_pending());
    ASSERT_TRUE(phone_pair_decide(*link, true).ok());
    EXPECT_EQ(code_of(c.read()), "save-failed");
    EXPECT_EQ(shared->devices.lock()->size(), 1u);  // kept in memory for the next save
}

TEST_F(PhoneLinkTest, FirewallCommandUsesTheAllowListAndThePort) {
    struct Case {
        const char* allow;
        const char* remote;
    } cases[] = {
        {"", "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,100.64.0.0/10"},
        {"192.168.1.0/24; 10.0.0.5", "192.168.1.0/24,10.0.0.5"},
        {"lan", "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,100.64.0.0/10"},
    };
    for (const auto& c : cases) {
        settings(std::string(R"({"phoneAllow": ")") + c.allow + "\"}");
        firewall.added.clear();
        auto s = phone_firewall(*link);
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_EQ(firewall.added.size(), 1u);
        EXPECT_EQ(firewall.added[0].remote_addresses, c.remote);
        EXPECT_EQ(firewall.added[0].port, kDefaultPort);  // stopped: the default port
        EXPECT_EQ(firewall.added[0].name, "Tallyhand phone link");
        EXPECT_EQ(firewall.added[0].program, "/opt/tallyhand/tallyhand");
        EXPECT_EQ(s->firewall, true);
    }
    settings(R"({"phoneAllow": "10.0.0.0/8, lan"})");
    auto bad = phone_firewall(*link);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The allow list has characters a firewall rule can't hold.");
    firewall.add_error = "The firewall rule wasn't added (the Windows prompt was declined?).";
    settings("{}");
    EXPECT_EQ(phone_firewall(*link).error(), *firewall.add_error);
    firewall.state = platform::FirewallRuleState::absent;
    EXPECT_EQ(phone_status_of(*link, true).firewall, false);
    firewall.state = platform::FirewallRuleState::not_needed;
    EXPECT_EQ(phone_status_of(*link, true).firewall, true);
    EXPECT_FALSE(phone_status_of(*link, false).firewall.has_value());
}

// An address holds at most its cap of unfinished handshakes: a new one takes
// the place of the one that waited longest, other addresses are not held
// back, and a device that logged in is never let go for newer connections.
TEST_F(PhoneLinkTest, UnfinishedHandshakesPerAddressGiveWayToNewOnes) {
    link.reset();
    // A long TLS stage: a connection that ends here was let go, not timed out.
    start_link(0, 2, HandshakePace{1000, 1000}, 70s, 30s);
    enable();
    Keys device;
    const std::string id = "00112233aabbccdd";
    shared->devices.lock()->push_back(Device{id, "Ann", device.pub(), 1, std::nullopt, std::nullopt, std::nullopt});
    Client paired;
    ASSERT_TRUE(paired.open(port, "127.0.0.9"));
    ASSERT_TRUE(paired.hello());
    paired.send_json(auth_message(paired, device, id));
    ASSERT_EQ((*paired.read())["t"], "ready");

    Client first, second, third, other;
    const auto fd = [](Client& c) { return beast::get_lowest_layer(c.ws).native_handle(); };
    // Each one taken in before the next connects, so the first has waited longest.
    ASSERT_TRUE(first.open(port, "127.0.0.9", false));  // TCP only: held in the TLS stage
    ASSERT_TRUE(test::eventually([&] { return link->connections() == 2; }));
    ASSERT_TRUE(second.open(port, "127.0.0.9", false));
    ASSERT_TRUE(test::eventually([&] { return link->connections() == 3; }));
    EXPECT_TRUE(third.open(port, "127.0.0.9")) << "a third one gets in";
    char byte;
    EXPECT_EQ(::recv(fd(first), &byte, 1, 0), 0) << "in the place of the first";
    EXPECT_EQ(::recv(fd(second), &byte, 1, MSG_DONTWAIT), -1) << "the second waits on";
    EXPECT_TRUE(other.open(port, "127.0.0.10")) << "other addresses are not held back";

    // The logged-in session lives on through many more.
    for (int i = 0; i < 40; ++i) {
        Client silent;
        ASSERT_TRUE(silent.open(port, "127.0.0.9", false));
    }
    paired.send_json(json::Value::parse(R"({"t":"ping"})"));
    std::optional<json::Value> pong;
    for (int i = 0; i < 20 && (!pong || (*pong)["t"] != "pong"); ++i) pong = paired.read();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)["t"], "pong");
    EXPECT_EQ(shared->connected.lock()->size(), 1u);
    EXPECT_EQ(shared->fails.size(), 0u);
}

// The listening PC ends a session whose pings go unanswered for its silence
// limit, so the device is no longer listed as connected.
TEST_F(PhoneLinkTest, ASessionWhosePingsGoUnansweredEnds) {
    link.reset();
    start_link(0, 16, HandshakePace{1000, 1000}, 1500ms);
    enable();
    Keys device;
    const std::string id = "00112233aabbccdd";
    shared->devices.lock()->push_back(Device{id, "Ann", device.pub(), 1, std::nullopt, std::nullopt, std::nullopt});
    Client live, mute;
    for (Client* c : {&live, &mute}) {
        ASSERT_TRUE(c->open(port));
        ASSERT_TRUE(c->hello());
        c->send_json(auth_message(*c, device, id));
        ASSERT_EQ((*c->read())["t"], "ready");
    }
    ASSERT_EQ(shared->connected.lock()->size(), 2u);
    // `live` reads (and so answers every ping); `mute` reads nothing more.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            beast::flat_buffer buf;
            beast::error_code ec;
            live.ws.read(buf, ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
        }
    });
    EXPECT_TRUE(test::eventually([&] { return shared->connected.lock()->size() == 1; }))
        << "the unanswered session was still listed";
    std::this_thread::sleep_for(2000ms);  // more than the limit again: the answering one stays
    EXPECT_EQ(shared->connected.lock()->size(), 1u);
    reading = false;
    beast::error_code ignored;
    beast::get_lowest_layer(live.ws).shutdown(tcp::socket::shutdown_both, ignored);
    reader.join();
}

TEST_F(PhoneLinkTest, PairedSessionPushesPingsAndLearnsItWasUnpaired) {
    enable();
    Keys device, action;
    const std::string id = "00112233aabbccdd";
    shared->devices.lock()->push_back(Device{id, "Ann", device.pub(), 1, std::nullopt, std::nullopt, action.pub()});
    Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.hello());
    c.send_json(auth_message(c, device, id));
    ASSERT_EQ((*c.read())["t"], "ready");
    std::atomic<int> pings{0};
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });

    feed.publish(R"({"t":"state","n":1})");
    EXPECT_EQ(json::compact(*c.read()), R"({"n":1,"t":"state"})");
    alerts.send(R"({"t":"alert","title":"Done"})");
    EXPECT_EQ(json::compact(*c.read()), R"({"t":"alert","title":"Done"})");

    // Past the handshake a message may be far larger than the first one.
    json::Value big = json::Value::object({{"t", "ping"}, {"pad", std::string(300'000, 'p')}});
    c.send_json(big);
    EXPECT_EQ(json::compact(*c.read()), R"({"t":"pong"})");

    // The link pings on its own timer, whatever the device says meanwhile; the
    // device sees a ping while it reads, so it keeps talking until it has two.
    ASSERT_TRUE(test::eventually([&] {
        c.send_json(json::Value::object({{"t", "ping"}}));
        auto pong = c.read();
        return pong && (*pong)["t"] == "pong" && pings.load() >= 2;
    }));
    auto status = phone_unpair(*link, id);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->devices.empty());
    EXPECT_EQ(json::compact(*c.read()), R"({"code":"unpaired","t":"error"})");
    EXPECT_TRUE(c.closed());
    EXPECT_GE(pings.load(), 2);
    EXPECT_TRUE(load_devices(disk::RealDisk(), data->path() / "phone").empty());
}

// Turning phone access off closes each session with a close frame that says
// the PC is going away, not by cutting the connection.
TEST_F(PhoneLinkTest, TurningPhoneAccessOffSaysGoingAway) {
    enable();
    Keys device;
    const std::string id = "00112233aabbccdd";
    shared->devices.lock()->push_back(Device{id, "Ann", device.pub(), 1, std::nullopt, std::nullopt, std::nullopt});
    Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.hello());
    c.send_json(auth_message(c, device, id));
    ASSERT_EQ((*c.read())["t"], "ready");
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": false})")));
    EXPECT_FALSE(link->server_running());
    beast::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) {
        beast::flat_buffer buf;
        c.ws.read(buf, ec);  // the state and pings that were on their way, then the close
    }
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(test::eventually([&] { return shared->connected.lock()->empty(); }));
}

// A message past the paired session's limit ends that session at the
// server, even while the device still has bytes of it on the way and never
// completes the close.
TEST_F(PhoneLinkTest, AMessageOverTheSessionLimitEndsTheSession) {
    enable();
    Keys device;
    const std::string id = "00112233aabbccdd";
    shared->devices.lock()->push_back(Device{id, "Ann", device.pub(), 1, std::nullopt, std::nullopt, std::nullopt});
    Client c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.hello());
    c.send_json(auth_message(c, device, id));
    ASSERT_EQ((*c.read())["t"], "ready");
    ASSERT_EQ(shared->connected.lock()->size(), 1u);

    // The writer runs on its own thread: a server that stopped reading would
    // leave it blocked, and the test must still see what the server did.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        json::Value big = json::Value::object({{"t", "ping"}, {"pad", std::string(600'000, 'p')}});
        c.send_json(big);
        written = true;
    });
    // The device neither reads nor completes the close; the server ends the
    // session anyway, within its 5 s close limit (a loaded two-core machine
    // with the sanitizers needs room beyond it; without the limit it never ends).
    EXPECT_TRUE(test::eventually([&] { return shared->connected.lock()->empty(); }))
        << "the session outlived a message over its limit";
    // The device's socket ends, so a blocked write returns too.
    beast::error_code ignored;
    (void)test::eventually([&] { return written.load(); });
    if (!written) beast::get_lowest_layer(c.ws).shutdown(tcp::socket::shutdown_both, ignored);
    writer.join();
    EXPECT_TRUE(written.load()) << "the server stopped reading without closing the connection";
    // The device, still writing when the server closed, finds the connection gone.
    beast::flat_buffer buf;
    beast::error_code ec;
    c.ws.read(buf, ec);
    EXPECT_TRUE(ec);

    // The link goes on serving the device.
    Client again;
    ASSERT_TRUE(again.open(port));
    ASSERT_TRUE(again.hello());
    again.send_json(auth_message(again, device, id));
    EXPECT_EQ((*again.read())["t"], "ready");
}
