// The remote client's link task and connections against a PC on 127.0.0.1:
// the real phone link of this program where it answers (pairing, "auth",
// "ready", restarts), and a small scripted PC for what it does not answer
// yet (acts and their answers, refusals, silence) and for broken servers.
// Pauses and keep-alive run on a virtual clock.
#include <gtest/gtest.h>

#include "app/data/settings.hpp"
#include "app/remote/link_task.hpp"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/phone/crypto.hpp"
#include "app/phone/identity.hpp"
#include "app/phone/link.hpp"
#include "app/remote/commands.hpp"
#include "app/remote/handshake.hpp"
#include "app/remote/pairing_code.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_services.hpp"
#include "tests/app/remote_support.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app::remote {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using test::eventually;

// Virtual time: a sleep moves the clock on at once, until the horizon; a
// sleep past it waits until it is abandoned (a ring of its bell).
class FakeTimers final : public LinkTimers {
public:
    std::uint64_t now_ms() override { return now_.load(); }
    void sleep(std::chrono::milliseconds d, Bell& bell) override {
        {
            std::lock_guard lk(mu_);
            sleeps_.push_back(static_cast<std::uint64_t>(d.count()));
        }
        // Real time for a peer's answer (a pong) to arrive before the clock
        // jumps: until `hold` lets the clock go on (at most 10 s), then
        // `settle`. A sleep cut short by a frame that arrived moves no time on.
        for (int i = 0; hold && !hold() && i < 5000; ++i)
            if (bell.wait_for(2ms)) return;
        if (settle.count() > 0 && bell.wait_for(settle)) return;
        if (now_.load() + static_cast<std::uint64_t>(d.count()) <= horizon_.load()) {
            now_ += static_cast<std::uint64_t>(d.count());
            return;
        }
        parked_ = true;
        bell.wait();
        parked_ = false;
    }
    void set_horizon(std::uint64_t ms) { horizon_ = ms; }
    std::chrono::milliseconds settle{0};
    // When set, the clock goes on only once this holds (read on the task's thread).
    std::function<bool()> hold;
    bool parked() const { return parked_.load(); }
    std::vector<std::uint64_t> sleeps() {
        std::lock_guard lk(mu_);
        return sleeps_;
    }
    // Waits (real time) until the task stands at the horizon.
    bool wait_parked() {
        return test::eventually([&] { return parked_.load(); });
    }

private:
    std::atomic<std::uint64_t> now_{1'000'000};
    std::atomic<std::uint64_t> horizon_{UINT64_MAX};
    std::atomic<bool> parked_{false};
    std::mutex mu_;
    std::vector<std::uint64_t> sleeps_;
};

// Sets `flag` when it goes: declared after a scripted PC whose script waits
// for the flag, it lets that PC's thread end even when the test fails early.
struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
};

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

// A scripted PC: TLS with its own certificate and a WebSocket, one
// connection at a time, each handed to `script` on the server's thread.
class ScriptedPc {
public:
    using Ws = websocket::stream<ssl::stream<tcp::socket>>;
    using Script = std::function<void(Ws&)>;

    explicit ScriptedPc(Script script, bool tls12_only = false) : script_(std::move(script)) {
        auto id = phone::create_identity();
        EXPECT_TRUE(id.ok());
        identity = *id;
        SSL_CTX* native = tls_.native_handle();
        SSL_CTX_set_min_proto_version(native, tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(native, tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
        SSL_CTX_use_certificate_ASN1(native, static_cast<int>(identity.cert_der.size()), identity.cert_der.data());
        const unsigned char* p = identity.key_der.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size()));
        SSL_CTX_use_PrivateKey(native, key);
        EVP_PKEY_free(key);
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPc() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        thread_.join();
    }
    std::atomic<int> connections{0};
    phone::LinkIdentity identity;
    std::uint16_t port = 0;

    // Helpers for scripts.
    static std::optional<json::Value> read(Ws& ws) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws.read(buf, ec);
        if (ec) return std::nullopt;
        auto v = json::parse(beast::buffers_to_string(buf.data()));
        if (!v) return std::nullopt;
        return *v;
    }
    static void send(Ws& ws, const std::string& text) {
        boost::system::error_code ec;
        ws.text(true);
        ws.write(asio::buffer(text), ec);
    }

private:
    void serve() {
        while (!stop_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) return;
            ++connections;
            timeval tv{5, 0};
            ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            Ws ws(std::move(s), tls_);
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (ec) continue;
            ws.accept(ec);
            if (ec) continue;
            script_(ws);
        }
    }
    Script script_;
    asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The remote link under test, its task on a thread of the test's own.
struct RemoteRig {
    explicit RemoteRig(RemoteTimings timings = {}, bool fake_clock = false) {
        RemoteLinkOptions o;
        o.timings = timings;
        o.disk = std::make_shared<disk::RealDisk>();
        o.monotonic = &mono;
        link = load_remote_link(dir.path(), host, o);
        if (fake_clock) {
            timers = fake = std::make_shared<FakeTimers>();
        } else {
            timers = std::make_shared<SteadyLinkTimers>();
        }
    }
    void start() {
        auto r = LinkRuntime::start(link, timers);
        ASSERT_TRUE(r.ok());
        runtime = *r;
    }
    ~RemoteRig() { runtime.reset(); }
    // A saved pairing with keys, as if paired earlier.
    void paired_with(const std::string& fingerprint, std::vector<std::string> hosts, std::uint16_t port,
                     std::string policy = "2m") {
        auto s = link->state.lock();
        RemoteConfig c;
        c.pc = "Studio";
        c.hosts = std::move(hosts);
        c.port = port;
        c.fingerprint = fingerprint;
        c.device_id = "dev1";
        c.policy = std::move(policy);
        s->config = c;
        s->keys = KeyPair{*draw_secret_key(platform::os_random()), *draw_secret_key(platform::os_random())};
        s->phase = LinkPhase::offline;
    }
    LinkPhase phase() { return link->state.lock()->phase; }
    std::optional<std::string> error() { return link->state.lock()->last_error; }

    test::TempDir dir;
    ManualClock mono{5'000'000};
    std::shared_ptr<test::RecordingRemoteHost> host = std::make_shared<test::RecordingRemoteHost>();
    std::shared_ptr<RemoteLink> link;
    std::shared_ptr<LinkTimers> timers;
    std::shared_ptr<FakeTimers> fake;
    std::shared_ptr<LinkRuntime> runtime;
};

TEST(RemotePinnedTls, TheVerifierComparesTheExactDerDigest) {
    auto id = phone::create_identity();
    ASSERT_TRUE(id.ok());
    using platform::net::PinnedCertVerifier;
    PinnedCertVerifier pinned(id->fingerprint);
    EXPECT_TRUE(pinned.check_server_certificate(id->cert_der));
    auto other = id->cert_der;
    other.back() ^= 1;
    EXPECT_FALSE(pinned.check_server_certificate(other));
    std::string upper = id->fingerprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(PinnedCertVerifier(upper).check_server_certificate(id->cert_der));
    EXPECT_FALSE(pinned.check_tls12_signature());
    EXPECT_EQ(PinnedCertVerifier::signature_schemes().size(), 9u);
    EXPECT_EQ(platform::net::url_host("fe80::1", 47821), "[fe80::1]:47821");
    EXPECT_EQ(platform::net::url_host("10.0.0.1", 1), "10.0.0.1:1");
}

// Runs connect_remote to completion on a client of its own; the connection,
// when one opened, is closed again before the client goes.
Result<void> connect_now(const std::string& host, std::uint16_t port, const std::string& fp,
                         std::chrono::milliseconds limit = 3s) {
    auto client = platform::net::WsClient::start("test-ws");
    if (!client) return err(client.error());
    auto bell = std::make_shared<Bell>();
    auto r = connect_remote(**client, host, port, fp, limit, {}, bell, [] { return false; });
    if (!r) return err(r.error());
    (*r)->abort();
    return {};
}

TEST(RemotePinnedTls, ConnectReasonsComeFromOurOwnChecks) {
    ScriptedPc pc([](ScriptedPc::Ws& ws) { ScriptedPc::read(ws); });
    // The pinned certificate (self-signed, for another name) is accepted.
    EXPECT_TRUE(connect_now("127.0.0.1", pc.port, pc.identity.fingerprint).ok());

    struct Case {
        const char* what;
        std::function<Result<void>()> run;
        std::string reason;
    };
    // A server that takes the connection and closes it at once.
    asio::io_context io;
    tcp::acceptor closer(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread closing([&] {
        for (int i = 0; i < 1; ++i) {
            tcp::socket s(io);
            closer.accept(s);
            s.close();
        }
    });
    // A server that accepts and never answers.
    tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t refused = closed_port();
    const Case cases[] = {
        {"another certificate", [&] { return connect_now("127.0.0.1", pc.port, std::string(64, 'a')); },
         "this isn't the paired PC (certificate changed)"},
        {"closed during TLS",
         [&] { return connect_now("127.0.0.1", closer.local_endpoint().port(), pc.identity.fingerprint); },
         "tls handshake eof"},
        {"no answer",
         [&] { return connect_now("127.0.0.1", mute.local_endpoint().port(), pc.identity.fingerprint, 300ms); },
         "timed out"},
        {"refused", [&] { return connect_now("127.0.0.1", refused, pc.identity.fingerprint); }, "Connection refused"},
        {"unknown name", [&] { return connect_now("no-such-host.invalid", refused, pc.identity.fingerprint); },
         "could not resolve to any address"},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.reason) << c.what;
    }
    closing.join();
}

TEST(RemotePinnedTls, AServerOfferingOnlyTls12IsRefused) {
    ScriptedPc pc([](ScriptedPc::Ws&) {}, /*tls12_only=*/true);
    auto r = connect_now("127.0.0.1", pc.port, pc.identity.fingerprint);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("version"), std::string::npos) << r.error();
}

// ---- the task on a virtual clock ----

TEST(RemoteLinkTask, OneSilentHostBacksOffTwoFourEightUpToSixty) {
    RemoteRig rig({}, true);
    rig.paired_with(std::string(64, 'a'), {"127.0.0.1"}, closed_port());
    rig.fake->set_horizon(1'000'000 + (2 + 4 + 8 + 16 + 32 + 60 + 60) * 1000);
    rig.start();
    ASSERT_TRUE(rig.fake->wait_parked());
    EXPECT_EQ(rig.fake->sleeps(), (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // Connecting with the last text kept, then offline with the reason, each attempt.
    auto links = rig.host->of_kind("link");
    ASSERT_GE(links.size(), 16u);
    EXPECT_EQ(links[0]["phase"], "connecting");
    EXPECT_EQ(links[1]["phase"], "offline");
    EXPECT_EQ(links[1]["error"], "Can't reach Studio (Connection refused)");
    EXPECT_EQ(links[2]["phase"], "connecting");
    EXPECT_EQ(links[2]["error"], "Can't reach Studio (Connection refused)");
}

TEST(RemoteLinkTask, ThreeHostsAreTriedBackToBackBeforeEachPause) {
    RemoteRig rig({}, true);
    const auto port = closed_port();
    rig.paired_with(std::string(64, 'a'), {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, port);
    rig.fake->set_horizon(1'000'000 + 2000 + 4000);
    rig.start();
    ASSERT_TRUE(rig.fake->wait_parked());
    EXPECT_EQ(rig.fake->sleeps(), (std::vector<std::uint64_t>{2000, 4000, 8000}));
    int offline = 0;
    for (const auto& l : rig.host->of_kind("link")) offline += l["phase"] == "offline";
    EXPECT_EQ(offline, 9);
}

TEST(RemoteLinkTask, APairingWithNoHostsLeftIdlesInsteadOfSpinning) {
    RemoteRig rig({}, true);
    rig.paired_with(std::string(64, 'a'), {}, 1);
    rig.start();
    // A task that idles shows no sign of it (it waits on its bell), so only a
    // while of nothing shows it does not spin: a spinning one pauses or reports.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(rig.fake->sleeps().empty());
    EXPECT_TRUE(rig.host->of_kind("link").empty()) << "no attempt was made";
    // A pairing wakes it.
    ScriptedPc pc([](ScriptedPc::Ws&) {});
    const std::string code =
        "zk1:" + phone::base64url_encode(phone::as_bytes(R"({"h":["127.0.0.1"],"p":)" + std::to_string(pc.port) +
                                                         R"(,"f":")" + pc.identity.fingerprint + R"(","c":"x"})"));
    ASSERT_TRUE(remote_pair(*rig.link, code));
    EXPECT_TRUE(eventually([&] { return pc.connections.load() == 1; }));
}

TEST(RemoteLinkTask, PingsEveryThirtySecondsKeepASilentPcOpen) {
    std::atomic<int> pings{0};
    std::atomic<bool> done{false};
    ScriptedPc pc([&](ScriptedPc::Ws& ws) {
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings;
        });
        ScriptedPc::send(ws, R"({"nonce":"n","t":"hello"})");
        // Reads (the auth and the pings) but never says a word.
        while (!done) {
            beast::flat_buffer buf;
            boost::system::error_code ec;
            ws.read(buf, ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
        }
    });
    SetOnExit release{done};
    RemoteRig rig({}, true);
    rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port);
    // The PC's pongs are what keep the connection: the clock waits until the
    // PC has read every ping sent so far (one each 30 s from the start), and
    // a little more for its pong to come back.
    rig.fake->hold = [&] { return pings.load() >= static_cast<int>((rig.fake->now_ms() - 1'000'000) / 30'000); };
    rig.fake->settle = 200ms;
    rig.fake->set_horizon(1'000'000 + 200'000);
    rig.start();
    ASSERT_TRUE(rig.fake->wait_parked());
    auto sleeps = rig.fake->sleeps();
    ASSERT_GE(sleeps.size(), 7u);
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 30000u) << i;
    EXPECT_TRUE(eventually([&] { return pings.load() == 6; })) << pings.load();
    EXPECT_EQ(pc.connections.load(), 1) << "the connection stayed open";
    EXPECT_EQ(rig.phase(), LinkPhase::connecting);
}

TEST(RemoteLinkTask, WithoutPingsTheSilenceLimitEndsTheConnection) {
    ScriptedPc pc([&](ScriptedPc::Ws& ws) { ScriptedPc::read(ws); });
    RemoteTimings t;
    t.ping = 1000s;  // the limit alone
    RemoteRig rig(t, true);
    rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port);
    rig.fake->set_horizon(1'000'000 + 70'000);
    rig.start();
    ASSERT_TRUE(rig.fake->wait_parked());
    EXPECT_EQ(rig.fake->sleeps(), (std::vector<std::uint64_t>{70000, 2000}));
    EXPECT_EQ(rig.error(), "Can't reach Studio (no answer from the PC)");
}

// A path that swallows everything after the login: the pings go out every
// 30 s but nothing comes back, and 70 s after the last frame received (the
// hello) the connection ends. Were a ping sent to restart the limit, the
// ping at 60 s would hold it off past this horizon.
TEST(RemoteLinkTask, PingsThatNeverComeBackDoNotHoldOffTheSilenceLimit) {
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    ScriptedPc pc([&](ScriptedPc::Ws& ws) {
        ScriptedPc::send(ws, R"({"nonce":"n","t":"hello"})");
        answered = ScriptedPc::read(ws).has_value();
        // Reads nothing more, so no ping is ever answered.
        while (!done) std::this_thread::sleep_for(5ms);
    });
    SetOnExit release{done};
    RemoteRig rig({}, true);
    rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port);
    // The clock starts once the client has answered the hello, so the hello
    // is the last frame received at the start.
    rig.fake->hold = [&] { return answered.load(); };
    rig.fake->set_horizon(1'000'000 + 70'000);
    rig.start();
    ASSERT_TRUE(rig.fake->wait_parked());
    EXPECT_EQ(rig.error(), "Can't reach Studio (no answer from the PC)");
    EXPECT_EQ(rig.phase(), LinkPhase::offline);
    auto sleeps = rig.fake->sleeps();
    std::erase(sleeps, 30000u);
    EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{10000, 2000})) << "the limit fell 10 s after the second ping";
}

// ---- messages with a scripted PC ----

// Hello, then the answer checked, then "ready" with replies allowed.
std::optional<json::Value> open_session(ScriptedPc::Ws& ws, const std::string& nonce) {
    ScriptedPc::send(ws, R"({"nonce":")" + nonce + R"(","t":"hello"})");
    auto answer = ScriptedPc::read(ws);
    ScriptedPc::send(ws, R"({"actions":true,"device":"dev1","name":"Studio","t":"ready"})");
    return answer;
}

TEST(RemoteLinkTask, SignedActsAreAnsweredByReferenceAndOpenOnesWhenTheConnectionDrops) {
    std::mutex mu;
    std::vector<json::Value> acts;
    std::optional<json::Value> auth;
    ScriptedPc pc([&](ScriptedPc::Ws& ws) {
        auto a = open_session(ws, "nonce-1");
        {
            std::lock_guard lk(mu);
            auth = a;
        }
        for (;;) {
            auto m = ScriptedPc::read(ws);
            if (!m) return;
            if ((*m)["t"] != "act") continue;
            {
                std::lock_guard lk(mu);
                acts.push_back(*m);
            }
            if ((*m)["seq"] == 1) {
                ScriptedPc::send(ws, R"({"ok":true,"seq":1,"t":"acted"})");
                ScriptedPc::send(ws, R"({"ok":true,"seq":1,"t":"acted"})");  // a second answer is not forwarded
            } else {
                return;  // the second act is never answered: the connection drops
            }
        }
    });
    RemoteRig rig;
    rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port, "off");
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }));
    // The PC keeps the login it read only after sending "ready".
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return auth.has_value();
    }));
    {
        std::lock_guard lk(mu);
        ASSERT_TRUE(auth);
        EXPECT_EQ((*auth)["t"], "auth");
        EXPECT_EQ((*auth)["device"], "dev1");
        auto key = export_public_key(rig.link->state.lock()->keys->device);
        EXPECT_TRUE(phone::verify_device_signature(*key, phone::auth_signing_text("nonce-1", pc.identity.fingerprint),
                                                   (*auth)["sig"].get<std::string>()));
    }
    remote_act(*rig.link, R"({"kind":"reply","text":"yes"})", "r1");
    ASSERT_TRUE(eventually([&] { return !rig.host->of_kind("acted").empty(); }));
    remote_act(*rig.link, R"({"kind":"reply","text":"again"})", "r2");
    ASSERT_TRUE(eventually([&] { return rig.host->of_kind("acted").size() == 2; }));
    auto acted = rig.host->of_kind("acted");
    EXPECT_EQ(json::compact(acted[0]), R"({"ok":true,"ref":"r1","seq":1,"t":"acted"})");
    EXPECT_EQ(
        json::compact(acted[1]),
        R"({"error":"The connection dropped. Check on the PC whether it went through.","ok":false,"ref":"r2","t":"acted"})");
    std::lock_guard lk(mu);
    ASSERT_EQ(acts.size(), 2u);
    auto akey = export_public_key(rig.link->state.lock()->keys->action);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& a = acts[i];
        EXPECT_EQ(a["seq"], i + 1);
        EXPECT_TRUE(phone::verify_device_signature(
            *akey, phone::act_signing_text("nonce-1", pc.identity.fingerprint, i + 1, a["body"].get<std::string>()),
            a["sig"].get<std::string>()))
            << i;
    }
    // The lost connection is reported and tried again.
    EXPECT_TRUE(eventually([&] { return pc.connections.load() >= 2; }));
}

// The PC closes as soon as it has read "forget", before the client's own
// delay ends the connection: the client stays unpaired, not "offline".
TEST(RemoteLinkTask, UnpairingStaysUnpairedWhenThePcClosesFirst) {
    std::atomic<bool> forgotten{false};
    ScriptedPc pc([&](ScriptedPc::Ws& ws) {
        open_session(ws, "nonce-1");
        for (;;) {
            auto m = ScriptedPc::read(ws);
            if (!m) return;
            if ((*m)["t"] == "forget") {
                forgotten = true;
                return;
            }
        }
    });
    RemoteTimings t;
    t.unpair_delay = 2000ms;
    RemoteRig rig(t);
    rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port, "off");
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }));
    remote_unpair(rig.link);
    ASSERT_TRUE(eventually([&] { return forgotten.load(); }));
    // The client sees the PC's close (its connection is no longer live) and stays unpaired.
    EXPECT_TRUE(eventually([&] { return !rig.link->state.lock()->live.has_value(); }));
    EXPECT_EQ(rig.phase(), LinkPhase::unpaired);
    EXPECT_EQ(rig.error(), std::nullopt);
    // The window hears of the phase a moment after it is set.
    EXPECT_TRUE(eventually([&] {
        const auto links = rig.host->of_kind("link");
        return !links.empty() && links.back()["phase"] == "unpaired";
    }));
    EXPECT_EQ(pc.connections.load(), 1) << "nothing left to connect to";
}

TEST(RemoteLinkTask, RefusalsAndUnpairingBecomeSentences) {
    struct Case {
        std::string code;
        bool pairing;
        LinkPhase phase;
        std::string error;
        bool still_paired;
    };
    const Case cases[] = {
        {"denied", true, LinkPhase::offline, "Pairing was declined (or timed out) on the PC.", true},
        {"busy", true, LinkPhase::unpaired, "Another device is pairing right now. Try again.", false},
        {"bad-code", true, LinkPhase::unpaired, "That pairing code has expired. Copy a new one on the PC.", false},
        {"unknown-device", false, LinkPhase::unpaired,
         "This computer was unpaired on the PC. Pair it again to reconnect.", false},
    };
    for (const auto& c : cases) {
        std::atomic<bool> once{false};
        ScriptedPc pc([&](ScriptedPc::Ws& ws) {
            ScriptedPc::send(ws, R"({"nonce":"n","t":"hello"})");
            auto answer = ScriptedPc::read(ws);
            if (once.exchange(true)) return;
            ScriptedPc::send(ws, R"({"code":")" + c.code + R"(","t":"error"})");
            ScriptedPc::read(ws);
        });
        RemoteRig rig;
        if (c.still_paired) rig.paired_with(std::string(64, 'b'), {"127.0.0.9"}, closed_port());
        if (c.pairing) {
            const std::string code =
                "zk1:" +
                phone::base64url_encode(phone::as_bytes(R"({"h":["127.0.0.1"],"p":)" + std::to_string(pc.port) +
                                                        R"(,"f":")" + pc.identity.fingerprint + R"(","c":"x"})"));
            ASSERT_TRUE(remote_pair(*rig.link, code));
        } else {
            rig.paired_with(pc.identity.fingerprint, {"127.0.0.1"}, pc.port);
        }
        rig.start();
        ASSERT_TRUE(eventually([&] {
            for (const auto& l : rig.host->of_kind("link"))
                if (l["error"] == c.error) return true;
            return false;
        })) << c.code;
        auto s = rig.link->state.lock();
        EXPECT_FALSE(s->pending.has_value()) << c.code;
        EXPECT_EQ(s->config.has_value(), c.still_paired) << c.code;
    }
}

// ---- against this program's own phone link ----

class RealPcTest : public ::testing::Test {
protected:
    void SetUp() override {
        phone::PhoneLinkOptions o;
        o.bind_address = "127.0.0.1";
        o.port = 0;
        o.wall = &clock;
        o.monotonic = &clock;
        o.network = &network;
        o.firewall = &firewall;
        o.disk = std::make_shared<disk::RealDisk>();
        o.pc_name = "Studio";
        // A port of its own, the same after a restart.
        o.port = closed_port();
        auto id = phone::create_identity();
        ASSERT_TRUE(id.ok());
        shared = std::make_shared<phone::PhoneShared>(pc_dir.path() / "phone", *id, std::vector<phone::Device>{}, o,
                                                      nullptr);
        pc = *phone::PhoneLink::create(shared, pc_dir.path());
        pc->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
        ASSERT_TRUE(pc->server_running());
        port = pc->build_status().port;
    }
    std::string zk1() {
        EXPECT_TRUE(phone::phone_pair_start(*pc).ok());
        const std::string code = shared->pairing.lock()->value().code;
        return "zk1:" + phone::base64url_encode(phone::as_bytes(
                            R"({"c":")" + code + R"(","f":")" + shared->identity.fingerprint +
                            R"(","h":["127.0.0.1"],"n":"Studio PC","p":)" + std::to_string(port) + "}"));
    }
    bool request_pending() {
        return eventually([&] {
            auto p = shared->pairing.lock();
            return p->has_value() && (*p)->request.has_value();
        });
    }

    ManualClock clock{1'700'000'000'000};
    platform::fake::FakeNetworkInfo network;
    platform::fake::FakeFirewall firewall;
    test::TempDir pc_dir;
    std::shared_ptr<phone::PhoneShared> shared;
    std::shared_ptr<phone::PhoneLink> pc;
    std::uint16_t port = 0;
};

TEST_F(RealPcTest, PairsFromItsCodeSavesThePairingAndReconnectsAfterARestart) {
    RemoteRig rig;
    rig.start();
    ASSERT_TRUE(remote_pair(*rig.link, zk1()));
    ASSERT_TRUE(request_pending());
    EXPECT_EQ(rig.phase(), LinkPhase::pairing);
    ASSERT_TRUE(phone::phone_pair_decide(*pc, true).ok());
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }));

    auto saved = disk::RealDisk().read(rig.dir.path() / "remote" / "remote.json", 1 << 20);
    ASSERT_TRUE(saved);
    auto config = parse_remote_config(*saved);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->pc, "Studio");  // the name "ready" gave
    EXPECT_EQ(config->hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(config->fingerprint, shared->identity.fingerprint);
    EXPECT_EQ(config->policy, "2m");
    {
        auto devices = shared->devices.lock();
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ((*devices)[0].id, config->device_id);
        EXPECT_EQ((*devices)[0].name, "Desk");  // this computer's name
        auto s = rig.link->state.lock();
        EXPECT_EQ((*devices)[0].key, *export_public_key(s->keys->device));
        EXPECT_EQ((*devices)[0].action_key, *export_public_key(s->keys->action));
    }
    // The PC restarts: the link is lost, then authenticates again.
    pc->stop_server();
    ASSERT_TRUE(eventually([&] { return rig.error() == "Lost the connection to Studio."; }));
    pc->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
    ASSERT_EQ(pc->build_status().port, port);
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }, 15s));
    EXPECT_EQ(rig.error(), std::nullopt);
}

// A client refusing the PC's certificate is checking its own pin, not
// guessing: however often it tries, the PC does not shut its address out.
TEST_F(RealPcTest, HandshakesRefusedForTheCertificateAreNoFailedAttempts) {
    const auto local = *phone::IpAddress::parse("127.0.0.1");
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(connect_now("127.0.0.1", port, std::string(64, 'c')).error(), std::string(kCertificateChanged)) << i;
    EXPECT_TRUE(shared->fails.admit(local));
    EXPECT_TRUE(connect_now("127.0.0.1", port, shared->identity.fingerprint).ok());
}

// Another program answered on the paired PC's address with a certificate
// of its own: the window is told that the PC's identity changed, the client
// knocks again at its slowest pace, and once the PC is back on its address
// it reconnects with the pairing it has, without a restart.
TEST_F(RealPcTest, AfterAForeignCertificateTheClientKeepsKnockingAndFindsThePcBack) {
    RemoteRig rig({}, true);
    rig.paired_with(shared->identity.fingerprint, {"127.0.0.1"}, port);
    const std::string device_key = *export_public_key(rig.link->state.lock()->keys->device);
    shared->devices.lock()->push_back(phone::Device{"dev1", "Desk", device_key, 1, {}, {}, {}});
    pc->stop_server();
    auto foreign_id = phone::create_identity();
    ASSERT_TRUE(foreign_id.ok());
    phone::PhoneLinkOptions o = shared->options;
    auto foreign_shared = std::make_shared<phone::PhoneShared>(pc_dir.path() / "other", *foreign_id,
                                                               std::vector<phone::Device>{}, o, nullptr);
    auto foreign = *phone::PhoneLink::create(foreign_shared, pc_dir.path());
    foreign->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
    ASSERT_EQ(foreign->build_status().port, port);

    // The pause after the refused round waits (in real time) until the PC is back.
    std::atomic<bool> back{false};
    rig.fake->hold = [&] { return back.load(); };
    rig.fake->set_horizon(1'000'000 + 60'000);
    rig.start();
    const auto identity_changed = [&] {
        for (const auto& l : rig.host->of_kind("link"))
            if (l.contains("identityChanged") && l["identityChanged"] == true) return true;
        return false;
    };
    ASSERT_TRUE(eventually(identity_changed));
    EXPECT_EQ(rig.error(), "Can't reach Studio (" + std::string(kCertificateChanged) + ")");
    EXPECT_EQ(rig.phase(), LinkPhase::offline);

    foreign.reset();
    pc->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled": true})")));
    ASSERT_EQ(pc->build_status().port, port);
    back = true;
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }, 20s));
    ASSERT_FALSE(rig.fake->sleeps().empty());
    EXPECT_EQ(rig.fake->sleeps()[0], 60'000u) << "the slowest pace after a foreign certificate";
    EXPECT_FALSE((*json::parse(remote_status_json(*rig.link))).contains("identityChanged"));
    EXPECT_EQ(rig.link->state.lock()->config->fingerprint, shared->identity.fingerprint);
}

// A fresh pairing that fails while an earlier one is saved: the client goes
// back to the saved PC, and the sentence saying why the pairing failed stays
// in the status until the person pairs again.
TEST_F(RealPcTest, AFailedFreshPairingKeepsItsSentenceWhileTheSavedPairingReconnects) {
    RemoteRig rig;
    rig.start();
    ASSERT_TRUE(remote_pair(*rig.link, zk1()));
    ASSERT_TRUE(request_pending());
    ASSERT_TRUE(phone::phone_pair_decide(*pc, true).ok());
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }));

    const std::string stale = zk1();
    ASSERT_TRUE(phone::phone_pair_cancel(*pc).ok());
    ASSERT_TRUE(remote_pair(*rig.link, stale));
    const std::string refused = "That pairing code has expired. Copy a new one on the PC.";
    // The window's sentence, not the link's last error: the saved pairing
    // may be online again, with its own error cleared, before a look here.
    auto shown_error = [&] {
        auto status = json::parse(remote_status_json(*rig.link));
        return status.ok() ? (*status)["error"] : json::Value(nullptr);
    };
    ASSERT_TRUE(eventually([&] { return shown_error() == refused; }));
    ASSERT_TRUE(eventually([&] { return rig.phase() == LinkPhase::online; }));
    auto status = json::parse(remote_status_json(*rig.link));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["error"], refused);
    EXPECT_EQ((*status)["paired"], true);

    // Pairing again is acting on it.
    ASSERT_TRUE(remote_pair(*rig.link, zk1()));
    EXPECT_EQ((*json::parse(remote_status_json(*rig.link)))["error"], nullptr);
    ASSERT_TRUE(request_pending());
    ASSERT_TRUE(phone::phone_pair_decide(*pc, true).ok());
    ASSERT_TRUE(eventually(
        [&] { return rig.phase() == LinkPhase::online && rig.link->state.lock()->pending == std::nullopt; }));
    EXPECT_EQ((*json::parse(remote_status_json(*rig.link)))["error"], nullptr);
}

TEST_F(RealPcTest, ADeclinedPairingLeavesTheClientUnpaired) {
    RemoteRig rig;
    rig.start();
    ASSERT_TRUE(remote_pair(*rig.link, zk1()));
    ASSERT_TRUE(request_pending());
    ASSERT_TRUE(phone::phone_pair_decide(*pc, false).ok());
    ASSERT_TRUE(eventually([&] { return rig.error() == "Pairing was declined (or timed out) on the PC."; }));
    EXPECT_EQ(rig.phase(), LinkPhase::unpaired);
    EXPECT_FALSE(fs::exists(rig.dir.path() / "remote" / "remote.json"));
}

}  // namespace
}  // namespace tallyhand::app::remote
