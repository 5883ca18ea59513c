#pragma once
// The phone link: the LAN server through which paired phones and other PCs
// follow the sessions. `PhoneShared` is the state every task of the link
// shares; `PhoneLink` is the object set-up registers with the shell, owning the
// link's own runtime (two "tallyhand-phone" threads) and the running server.
//
// The network, TLS and WebSocket machinery is the network core's
// (platform/net); this header stays free of it.
//
// Before any TLS byte the listener's `admit` gate applies the allow list,
// the lockout (5 failures in 600 s shut an address out for 900 s) and the
// address's pace; only a wrong credential or a bad request counts toward the
// lockout, so a path that connects and stalls never shuts a paired device
// out. A connection is vouched for once its device logged in, or once its
// pairing request showed the code on screen, and is then never let go for a
// newer one. A session silent for 70 s (pongs count) ends. Every timing is in
// `PhoneLinkOptions`, so tests run the link on 127.0.0.1 with short ones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/phone/command.hpp"
#include "app/phone/devices.hpp"
#include "app/phone/gates.hpp"
#include "app/phone/identity.hpp"
#include "app/phone/pairing.hpp"
#include "app/phone/protocol.hpp"
#include "core/common/clock.hpp"
#include "core/common/environment.hpp"
#include "core/common/json.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::disk {
class DiskInterface;
}
namespace tallyhand::app {
class BroadcastChannel;
class PromptAlerts;
struct PhoneFeeds;
struct Settings;
}  // namespace tallyhand::app
namespace tallyhand::platform {
class AppHandle;
class DataProtection;
class Firewall;
class NetworkInfo;
class RandomSource;
}  // namespace tallyhand::platform

namespace tallyhand::app::phone {

// How long each stage of an unauthenticated connection may take, and the
// lockout rule. The defaults are the product's; tests shorten them.
struct PhoneTimings {
    std::chrono::milliseconds tls{10'000};
    std::chrono::milliseconds websocket{10'000};
    std::chrono::milliseconds first_message{20'000};
    std::uint64_t pairing_ms = 180'000;
    LockoutPolicy lockout;
    // Connections one address may start, as a burst and a pace.
    HandshakePace pace;
    // Connections from one address still in their handshake at once; a new
    // one takes the place of the one that has waited longest.
    std::uint32_t max_pending_per_address = 16;
    // A paired connection: the WebSocket ping, and how often a followed
    // conversation is read for new lines.
    std::chrono::milliseconds keepalive{25'000};
    // A connection from which nothing (a pong included) has come for this
    // long is ended: its device is no longer listed as connected.
    std::chrono::milliseconds silence{70'000};
    std::chrono::milliseconds chat_follow{700};
};

class WatchedText;

// Everything the link takes from its surroundings.
struct PhoneLinkOptions {
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = kDefaultPort;
    PhoneTimings timings;
    const Clock* wall = nullptr;                // system clock when null
    const MonotonicClock* monotonic = nullptr;  // steady clock when null
    platform::RandomSource* random = nullptr;   // the OS source when null
    const platform::NetworkInfo* network = nullptr;
    platform::Firewall* firewall = nullptr;
    std::shared_ptr<disk::DiskInterface> disk;             // the world's disk; required
    std::shared_ptr<platform::DataProtection> protection;  // the per-user key file when null
    // As read at the program's entry: where that key file lives.
    Environment env;
    std::string pc_name = "Tallyhand";
    std::filesystem::path executable;  // named by the firewall rule
    // Where the phone app package is looked for; none: no package is offered.
    std::optional<std::filesystem::path> resource_dir;
    // The application's state and alert feeds; the link's own (which nobody
    // feeds) when null.
    std::shared_ptr<PhoneFeeds> feeds;
    // Threads of the blocking pool (transcript reads, the package, host calls).
    unsigned blocking_threads = 4;
};

// This machine's options: the PC name from COMPUTERNAME, else HOSTNAME, else
// "Tallyhand"; TALLYHAND_PHONE_LISTEN="127.x.y.z:port" moves the listener onto
// a loopback address (tests; any other value is ignored);
// TALLYHAND_RESOURCE_DIR names the resource folder instead of the program's own.
PhoneLinkOptions phone_link_options(const Environment& env);

// This machine's data protection for the link's key.
Result<std::shared_ptr<platform::DataProtection>> this_machine_protection(const Environment& env,
                                                                          platform::RandomSource& random);

// The application's services to the link. Every call but the refresh runs on
// the link's blocking pool and may block.
class PhoneHost {
public:
    virtual ~PhoneHost() = default;
    // The session's transcript file, when one is known or can be found.
    virtual std::optional<std::filesystem::path> transcript_for_session(const std::string& session_id) = 0;
    // Re-sends the phone status to the popup and rebuilds the UI state, on a
    // thread of its own; returns at once.
    virtual void refresh_phone_views() = 0;
    // Carries the action out; the failure is one sentence for the device's user.
    virtual Result<void> perform_phone_command(const PhoneCommand& cmd) = 0;
    // The history hits for a search text, as a JSON array.
    virtual json::Value phone_search_history(const std::string& query) = 0;
};

// The phone app package found at start: the manifest's facts, immutable.
struct PhoneApp {
    std::string version_name;
    std::string sha256;  // as the manifest wrote it
    std::filesystem::path path;
    std::uint64_t version_code = 0;
    std::uint64_t size = 0;
};

// A counter whose changes wake its watchers (device removed, actions turned
// on or off): every paired connection re-checks its device.
class ChangeCounter {
public:
    std::uint64_t value() const { return value_.load(); }
    void bump();
    // Bumps only when the value is still `seen`: a bump made since has
    // already done what this one was for. True when it bumped.
    bool bump_if(std::uint64_t seen);
    // The waker runs on the bumping thread, with no lock of the counter held.
    std::uint64_t watch(std::function<void()> waker);
    void unwatch(std::uint64_t id);

private:
    std::atomic<std::uint64_t> value_{0};
    std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
};

struct TalkMode {
    std::string session_id;
    std::string key;
    std::uint64_t end_mono_ms = 0;
};

struct PhoneShared {
    PhoneShared(std::filesystem::path dir, LinkIdentity identity, std::vector<Device> devices, PhoneLinkOptions options,
                std::shared_ptr<PhoneHost> host);

    const std::filesystem::path dir;  // data folder / "phone"
    const LinkIdentity identity;
    const std::string pc_name;
    const std::shared_ptr<PhoneHost> host;
    const PhoneLinkOptions options;
    const Clock& wall;
    const MonotonicClock& monotonic;
    platform::RandomSource& random;
    disk::DiskInterface& disk;

    ChangeCounter changes;
    Mutex<PairingState> pairing{"pairing", LockId::phone_pairing};
    Mutex<std::vector<Device>> devices{"devices", LockId::phone_devices};
    Mutex<std::map<std::uint64_t, std::string>> connected{"connected", LockId::phone_connected};
    std::atomic<std::uint64_t> next_connection_id{1};
    std::atomic<std::uint64_t> next_request_id{1};
    FailureLog fails;
    HandshakeRate handshakes;
    // The refusals that count for nothing are logged at a bounded rate.
    LinePace refusal_lines;
    Mutex<std::vector<AddressRange>> allow{"allow", LockId::phone_allow};
    Mutex<std::map<std::string, TalkMode>> talk{"talk", LockId::phone_talk};
    std::atomic<bool> actions{true};
    Mutex<std::shared_ptr<const PhoneApp>> app{"app", LockId::phone_app};
    phone::WatchedText& state_feed;  // of `options.feeds`
    BroadcastChannel& alerts;
    PromptAlerts& prompt_alerts;

    // Device operations (each takes `devices`, except `end_talk_mode`).
    std::optional<std::string> device_key(const std::string& id);
    // None at once while phone actions are off.
    std::optional<std::string> device_action_key(const std::string& id);
    // Stamps lastSeenMs and lastIp and saves the list, also when no device
    // matched; a save failure is ignored.
    void touch_device(const std::string& id, const std::string& ip);
    // None on success, else "unknown-device" or "save-failed".
    std::optional<std::string> set_device_action_key(const std::string& id, const std::string& key);
    void remove_device(const std::string& id);
    // Removes every device with that id and saves the list, all or nothing: on
    // a failed save the list is put back and the save's text returned;
    // otherwise talk mode ends and `changes` is bumped, so live connections
    // of the device learn it is gone.
    Result<void> unpair_device(const std::string& id);
    void end_talk_mode(const std::string& id);

    // Counts one failed attempt toward the address's lockout.
    void record_failed_attempt(const IpAddress& ip) { fails.record_failed_attempt(ip); }
};

// The running server's stop signal (defined with the server).
class ServerStop;

struct RunningServer {
    std::shared_ptr<ServerStop> shutdown;
    std::uint16_t port = 0;
};

class PhoneLink {
public:
    // Builds the runtime; fails when its threads cannot start.
    static Result<std::shared_ptr<PhoneLink>> create(std::shared_ptr<PhoneShared> shared,
                                                     std::filesystem::path data_dir);
    ~PhoneLink();  // stops the server and the runtime
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    const std::shared_ptr<PhoneShared>& shared() const { return shared_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Applies phoneEnabled, phoneActions and phoneAllow: replaces the allow
    // list, sets the actions flag, starts the server when enabled and not
    // running, stops it when not enabled. Waits for the bind; callers are
    // serialised, so two of them never bind twice. Never call it from a task
    // of the link's runtime.
    void start_server(const Settings& settings);
    // Stops a running server and clears the pairing state.
    void stop_server();
    bool server_running();
    // Connections the running server holds, in any stage (none while stopped).
    std::size_t connections();
    // The status members the link itself knows (running, port, error,
    // fingerprint, hosts, devices, pairing). Clears an expired pairing.
    PhoneStatus build_status();

private:
    struct Runtime;
    PhoneLink(std::shared_ptr<PhoneShared> shared, std::filesystem::path data_dir);
    std::shared_ptr<PhoneShared> shared_;
    std::filesystem::path data_dir_;
    std::unique_ptr<Runtime> runtime_;
    // Serialises the starts; held across the server, error and pairing locks.
    struct StartTurn {};
    Mutex<StartTurn> start_mu_{"phone start", LockId::phone_start};
    Mutex<std::optional<RunningServer>> server_{"server", LockId::phone_server};
    Mutex<std::optional<std::string>> error_{"error", LockId::phone_error};
};

// ---- the link in the application -------------------------------------------

// Set-up's step: loads identity and devices, looks for the phone app
// package, builds the runtime, applies the settings and registers the link. On failure logs "phone link unavailable
// (R-66)" and registers nothing.
void setup_phone_link(const platform::AppHandle& app, const std::filesystem::path& data_dir,
                      std::shared_ptr<PhoneHost> host, PhoneLinkOptions options);

inline constexpr std::string_view kLinkUnavailable = "The phone link isn't available.";
inline constexpr std::string_view kTurnOnFirst = "Turn on phone access first.";

Result<std::shared_ptr<PhoneLink>> phone_link_handle(const platform::AppHandle& app);
// The status of a link: settings read afresh, the firewall checked when asked.
PhoneStatus phone_status_of(PhoneLink& link, bool firewall_check);
std::optional<PhoneStatus> phone_status_snapshot(const platform::AppHandle& app, bool firewall_check);
// Sends "keelson://phone" with the status (no firewall check); nothing without a link.
void emit_phone_status(const platform::AppHandle& app);

// ---- command bodies -----------------------------------------------------------

Result<PhoneStatus> phone_pair_start(PhoneLink& link);
Result<PhoneStatus> phone_pair_cancel(PhoneLink& link);
Result<PhoneStatus> phone_pair_decide(PhoneLink& link, bool accept);
// Adds the firewall rule (through the link's firewall facility) and answers
// the status with the firewall check.
Result<PhoneStatus> phone_firewall(PhoneLink& link);
// Forgets a paired device (see `PhoneShared::unpair_device`) and answers the status.
Result<PhoneStatus> phone_unpair(PhoneLink& link, const std::string& id);
// The rule's remote addresses for an allow text: the pieces as typed when
// any is valid, else the private ranges.
std::string firewall_remote_addresses(std::string_view allow_text);

inline constexpr std::string_view kFirewallRuleName = "Tallyhand phone link";
inline constexpr std::string_view kFirewallDefaultRemote = "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,100.64.0.0/10";

}  // namespace tallyhand::app::phone
