// Ten paired devices on the running phone link over 127.0.0.1, each following
// one of 50 sessions' conversations, with a state of 50 session rows: the CPU
// the link spends while nothing happens (the 0.7 s follows and the pings),
// and the bytes one state change puts on the wire per device (TLS included,
// from the clients' TCP counters) against the state text itself.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/data/settings.hpp"
#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/desktop/phone_feed.hpp"
#include "app/state/phone_view.hpp"
#include "bench/support/tcp_counters_linux.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "platform/fake/fake_services.hpp"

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

// Runs a real phone link in this process and connects blocking TLS WebSocket clients to it, one
// per key pair made at the start. Each client signs the server's nonce, then opens one session,
// and its replies are read off before measuring starts, so the next message it reads belongs to a
// published change. Each iteration first measures process CPU over a quiet wait, then publishes a
// new state text through the feed shared with the link and compares socket counters taken before
// and after.
constexpr int kDevices = 10;
// The clients open sessions 0, 5 and so on up to 45, so this must stay above 45 for each of them
// to have a transcript file.
constexpr int kSessions = 50;

class TranscriptHost final : public PhoneHost {
public:
    fs::path dir;
    // The name must match the files the benchmark writes into dir before the link starts.
    std::optional<fs::path> transcript_for_session(const std::string& id) override { return dir / (id + ".jsonl"); }
    void refresh_phone_views() override {}
    Result<void> perform_phone_command(const PhoneCommand&) override { return {}; }
    json::Value phone_search_history(const std::string&) override { return json::Value::array(); }
};

// Constructing one generates a new key, so a vector of ten holds ten different pairs. Inside this
// namespace the name hides app::phone::Device, which is why the link's own type is spelled out
// below.
struct Device {
    P256PrivateKey key = *generate_p256_key();
    std::string pub() const { return base64_encode(*export_p256_spki(*key.public_point())); }
};

// The stream is built from io and tls, so both must be declared before it and are destroyed after
// it.
struct Client {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    websocket::stream<ssl::stream<tcp::socket>> ws{io, tls};
    // Blocks until one whole message has arrived and throws if the connection fails.
    std::string read() {
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
    // Asks the TCP socket beneath TLS. The figure is a running total for the connection, so
    // callers subtract an earlier reading.
    std::uint64_t wire_bytes_received() {
        return tallyhand::bench::tcp_bytes_received(beast::get_lowest_layer(ws).native_handle());
    }
};

// Exactly one row is Working, the one at generation % 50: generation 1 marks row 1, and so does
// 51. Two successive generations differ only in the status of two rows, the one that stops and the
// one that starts.
app::UiState state_of(int generation) {
    app::UiState s;
    for (int i = 0; i < kSessions; ++i) {
        app::SessionRow r;
        r.id = "session-" + std::to_string(i);
        r.project = "project-" + std::to_string(i % 7);
        r.title = "Work on feature number " + std::to_string(i);
        r.cwd = "/home/ann/code/project-" + std::to_string(i % 7);
        r.status = i == generation % kSessions ? core::Status::Working : core::Status::Idle;
        r.since_ms = 1000;
        r.pid = 4000 + i;
        r.last_prompt = "Please make the tests pass for part " + std::to_string(i);
        s.sessions.push_back(r);
    }
    return s;
}

// User plus system time of all threads in the process, so the link's threads count as well as the
// caller's. The microsecond parts are summed before scaling: 1 s with 400,000 and 250,000 µs gives
// 1.65.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_TenDevicesFiftySessions(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "tallyhand-phone-devices-bench";
    // Leftovers of an earlier, interrupted run would otherwise be mixed into this one.
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    auto host = std::make_shared<TranscriptHost>();
    host->dir = dir;
    for (int i = 0; i < kSessions; ++i) {
        std::ofstream(dir / ("session-" + std::to_string(i) + ".jsonl"))
            << R"({"type":"user","message":{"content":"hello"}})"
            << "\n";
    }
    auto feeds = std::make_shared<app::PhoneFeeds>();
    // The link gets the same feeds object through its options, so a publish on this reference
    // reaches it.
    WatchedText& feed = feeds->state;
    platform::fake::FakeNetworkInfo network;
    platform::fake::FakeFirewall firewall;
    PhoneLinkOptions o;
    o.bind_address = "127.0.0.1";
    // Port 0 lets the system pick a free one; the real number is read from the link's status after
    // the start.
    o.port = 0;
    o.feeds = feeds;
    // The options keep plain pointers to these two locals. They are declared before the link, so
    // they outlive it.
    o.network = &network;
    o.firewall = &firewall;
    o.disk = std::make_shared<disk::RealDisk>();
    std::vector<Device> keys(kDevices);
    std::vector<app::phone::Device> devices;
    for (int i = 0; i < kDevices; ++i) {
        app::phone::Device d;
        // Adding 10 keeps the suffix at two digits, 10 to 19, so all ids have the same length.
        d.id = "00000000000000" + std::to_string(10 + i);
        d.name = "Phone " + std::to_string(i);
        d.key = keys[i].pub();
        d.paired_at_ms = 1;
        devices.push_back(d);
    }
    auto shared = std::make_shared<PhoneShared>(dir / "data" / "phone", *create_identity(), devices, o, host);
    auto link = *PhoneLink::create(shared, dir / "data");
    link->start_server(app::settings_from_json(*json::parse(R"({"phoneEnabled":true})")));
    const std::uint16_t port = link->build_status().port;

    // Published before any client connects, so there is a current state to send to each one after
    // it signs in.
    feed.publish(app::phone_state_text(state_of(0), 1'700'000'000'000));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kDevices; ++i) {
        auto c = std::make_unique<Client>();
        beast::get_lowest_layer(c->ws).connect({asio::ip::make_address("127.0.0.1"), port});
        // The server name travels in the first TLS handshake message, so it has to be set before
        // the handshake.
        SSL_set_tlsext_host_name(c->ws.next_layer().native_handle(), std::string(kCertHostName).c_str());
        c->ws.next_layer().handshake(ssl::stream_base::client);
        c->ws.handshake(std::string(kCertHostName), "/");
        // The server speaks first. The signature covers its nonce and its identity fingerprint,
        // and is made with the private half of the key registered for this device.
        auto hello = *json::parse(c->read());
        json::Value auth =
            json::Value::object({{"t", "auth"},
                                 {"device", devices[i].id},
                                 {"sig", *sign_text(keys[i].key, auth_signing_text(hello["nonce"].get<std::string>(),
                                                                                   shared->identity.fingerprint))}});
        c->ws.write(asio::buffer(json::compact(auth)));
        // These replies must be taken off in order; one left unread would be mistaken for the
        // state change in the loop below.
        c->read();  // ready
        c->read();  // the current state
        c->ws.write(asio::buffer(R"({"t":"open","id":"session-)" + std::to_string(i * 5) + "\"}"));
        c->read();  // chat
        clients.push_back(std::move(c));
    }

    double idle_cpu = 0;
    double idle_wall = 0;
    std::uint64_t wire = 0;
    std::uint64_t payload = 0;
    std::uint64_t changes = 0;
    for (auto _ : state) {
        // Idle: follows tick on every connection, nothing is sent.
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        // Five seconds span about seven of the 0.7 s follows. The clients have no threads of their
        // own, so they add no work here.
        std::this_thread::sleep_for(5s);
        idle_cpu += cpu_seconds() - c0;
        idle_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        // One state change: a session starts working.
        std::vector<std::uint64_t> before;
        // Taken after the wait and before the publish, so pings from the quiet period are left out
        // and no byte of the change is missed.
        for (auto& c : clients) before.push_back(c->wire_bytes_received());
        // Generation 0 is already out, so counting starts at 1 and each text differs from the one
        // before. The fixed time keeps the clock from altering it.
        const std::string text = app::phone_state_text(state_of(static_cast<int>(++changes)), 1'700'000'000'000);
        feed.publish(text);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // The read blocks until this device has its message, so the counter on the next line
            // already includes it.
            payload += clients[i]->read().size();
            wire += clients[i]->wire_bytes_received() - before[i];
        }
    }
    // Percent of one core: 0.1 s of CPU over 10 s of waiting gives 1.
    state.counters["idle_cpu_percent"] = 100.0 * idle_cpu / idle_wall;
    state.counters["state_text_bytes"] = static_cast<double>(payload) / changes / kDevices;
    state.counters["wire_bytes_per_device_per_change"] = static_cast<double>(wire) / changes / kDevices;
    state.counters["wire_bytes_per_change_all_devices"] = static_cast<double>(wire) / changes;
    for (auto& c : clients) {
        // With an error code, a failed close does not throw and the clean-up below still runs.
        beast::error_code ec;
        c->ws.close(websocket::close_code::normal, ec);
    }
    link->stop_server();
    fs::remove_all(dir);
}
// Mostly sleep, so real time is the meaningful clock, and the fixed count keeps the run to about
// ten seconds of waiting.
BENCHMARK(BM_TenDevicesFiftySessions)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
