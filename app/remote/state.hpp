#pragma once
// The remote PC client's shared record: what this computer knows about the
// other PC it follows, the link's phase, the saved pairing (`remote.json`) and
// the status message the remote window and the popup read.
//
// One `RemoteLink` exists per process. The link task, the message handler and
// the remote window's commands share it; its mutex is held only for short
// steps, never across a network wait, a timer, a file write or a question to
// the user.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/log_target.hpp"
#include "app/phone/crypto.hpp"
#include "app/phone/link.hpp"
#include "core/common/clock.hpp"
#include "core/common/json_fwd.hpp"
#include "core/common/result.hpp"
#include "core/common/sync.hpp"

namespace tallyhand::disk {
class DiskInterface;
}
namespace tallyhand::platform {
class RandomSource;
}

namespace tallyhand::app::remote {

using phone::Bytes;

inline constexpr std::string_view kRemoteUnavailable = "Remote mode isn't available.";
inline constexpr std::string_view kDefaultReplyLock = "2m";
inline constexpr std::string_view kConfigFileName = "remote.json";

enum class LinkPhase : std::uint8_t { unpaired = 0, pairing = 1, connecting = 2, online = 3, offline = 4 };
std::string_view phase_word(LinkPhase phase);

// Seconds one confirmation of the user covers: "2m" 120, "30m" 1800, "off" 0;
// nothing for any other text (letter case and blanks count).
std::optional<std::uint64_t> parse_reply_lock(std::string_view text);
// The period that applies to a stored choice: 120 s when it is not valid.
std::uint64_t reply_lock_period(const std::optional<std::string>& stored);

// The content of remote.json, in the file's key order.
struct RemoteConfig {
    std::string pc;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string device_id;
    std::string device_key;  // base64 of the protected 32-byte scalar, or empty
    std::string action_key;
    std::string policy{kDefaultReplyLock};
    bool operator==(const RemoteConfig&) const = default;
};

// Pretty JSON, two-space indent, no newline at the end.
std::string serialize_remote_config(const RemoteConfig& config);
// None for text that is not a usable file: a missing key (but `policy`), a key
// given twice, a wrong type, a port outside 0..65535, text after the object.
std::optional<RemoteConfig> parse_remote_config(std::string_view text);

// A P-256 secret key whose scalar is overwritten when it is dropped or moved from.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(phone::P256PrivateKey key) : key_(std::move(key)) {}
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey& o);
    SecretKey(SecretKey&& o) noexcept;
    SecretKey& operator=(SecretKey&& o) noexcept;
    ~SecretKey() { wipe(); }
    const phone::P256PrivateKey& key() const { return key_; }
    void wipe();

private:
    phone::P256PrivateKey key_;
};

struct KeyPair {
    SecretKey device;  // proves this computer in "auth" and "pair"
    SecretKey action;  // signs acts
};

// A 32-byte big-endian scalar in [1, n-1] (24 to 31 bytes read as left-padded).
std::optional<SecretKey> secret_key_from_scalar(std::span<const std::uint8_t> bytes);
// 32 bytes from `random` drawn again until they make a valid key.
Result<SecretKey> draw_secret_key(platform::RandomSource& random);

struct PendingPairing {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string code;
    std::string name;
    KeyPair keys;
};

// The sending end of one connection's queue of outgoing text frames.
class Outbox {
public:
    // False once the connection's writer is gone.
    bool send(std::string text);
    // The writer's side.
    std::optional<std::string> take();
    void set_waker(std::function<void()> waker);
    void close();

private:
    std::mutex mu_;
    std::deque<std::string> queue_;
    std::function<void()> waker_;
    bool closed_ = false;
};

struct LiveConnection {
    std::string nonce;
    std::string fingerprint;
    std::shared_ptr<Outbox> outbox;
    std::map<std::uint64_t, std::string> acts;  // act number -> the window's reference
    std::uint64_t last_seq = 0;
};

struct LinkState {
    LinkPhase phase = LinkPhase::unpaired;
    std::optional<KeyPair> keys;
    std::optional<RemoteConfig> config;
    std::optional<PendingPairing> pending;
    bool can_act = false;
    std::optional<std::uint64_t> confirmed_at_ms;  // monotonic
    std::optional<std::string> last_error;
    // Why a fresh pairing failed while an earlier one stays saved: the status
    // shows it in place of what the retries of the saved pairing say, until
    // the person pairs again or unpairs.
    std::optional<std::string> pairing_error;
    // No address of the saved pairing reached the paired PC in the last
    // round, and one answered with another certificate: the window says
    // that the PC's identity changed and offers to pair again. Cleared once
    // the PC answers again, or the person pairs or unpairs.
    bool identity_changed = false;
    std::optional<std::string> last_state;
    std::optional<std::string> open_chat;
    std::optional<std::string> focus;
    std::optional<LiveConnection> live;
};

// The application and the operating system as the remote client sees them.
class RemoteHost {
public:
    virtual ~RemoteHost() = default;
    // To the remote window as "remote://msg"; a link message also to every
    // window as "remote://link". Never fails, callable from any thread.
    virtual void emit_remote_message(const std::string& text) = 0;
    virtual void remote_alert_toast(const std::string& pc, const json::Value& alert) = 0;
    // Blocks until the user answers; success or a sentence for the user.
    virtual Result<void> verify_user_presence(const std::string& prompt) = 0;
    // False on a computer with no presence facility: the reply lock then
    // reads "off" and nothing asks for a check.
    virtual bool presence_available() = 0;
    virtual std::string computer_name() = 0;
    virtual std::optional<Bytes> dpapi_protect(std::span<const std::uint8_t> plain) = 0;
    virtual std::optional<Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) = 0;
};

// How long the link task waits; the defaults are the product's.
struct RemoteTimings {
    std::chrono::milliseconds connect{8'000};
    std::chrono::milliseconds ping{30'000};
    std::chrono::milliseconds silence{70'000};
    std::chrono::milliseconds first_delay{2'000};
    std::chrono::milliseconds max_delay{60'000};
    std::chrono::milliseconds lost_pause{2'000};
    std::chrono::milliseconds unpair_delay{400};
};

struct RemoteLinkOptions {
    RemoteTimings timings;
    const MonotonicClock* monotonic = nullptr;  // steady clock when null
    platform::RandomSource* random = nullptr;   // the OS source when null
    std::shared_ptr<disk::DiskInterface> disk;  // the world's disk; required
};

struct RemoteLink {
    RemoteLink(std::filesystem::path folder, std::shared_ptr<RemoteHost> host, RemoteLinkOptions options);

    const std::filesystem::path folder;  // <data folder>/remote
    const std::shared_ptr<RemoteHost> host;
    const RemoteTimings timings;
    const MonotonicClock& monotonic;
    platform::RandomSource& random;
    const std::shared_ptr<disk::DiskInterface> disk;

    phone::ChangeCounter restart;
    Mutex<LinkState> state{"remote", LockId::remote};
    // One save at a time: two threads saving at once would race on the file.
    std::mutex save_mu;
    // Whatever runs the link task (kept alive with the record).
    std::shared_ptr<void> runtime;
};

// {"t":"link",...}: the status message, keys in ascending order.
std::string remote_status_json(RemoteLink& link);
void push_remote_status(RemoteLink& link);
void set_link_phase(RemoteLink& link, LinkPhase phase, std::optional<std::string> error);
// {"t":"acted","ref":..,"ok":false,"error":..} to the remote window.
void remote_acted_message(RemoteHost& host, const std::string& reference, const std::string& error);
std::string acted_ok_message(const std::string& reference);

Result<void> save_remote_config(RemoteLink& link, const RemoteConfig& config);
// None when the text is not padded standard base64 of a blob the host can
// open into a valid scalar.
std::optional<SecretKey> unprotect_stored_key(RemoteHost& host, std::string_view text);
// Base64 of the protected scalar; empty when protecting fails.
std::string protect_key(RemoteHost& host, const SecretKey& key);

// Forgets the pairing; `message` becomes the error the status shows.
void unpair_remote(RemoteLink& link, std::optional<std::string> message);
void clear_remote_keys(std::optional<PendingPairing>& pending);

// Reads remote.json into a fresh record (unpaired when it is missing or not
// usable); the caller starts the link task.
std::shared_ptr<RemoteLink> load_remote_link(const std::filesystem::path& data_dir, std::shared_ptr<RemoteHost> host,
                                             RemoteLinkOptions options);

// Moves every entry equal to `host` to the front, keeping the others' order.
void put_host_first(std::vector<std::string>& hosts, const std::string& host);

}  // namespace tallyhand::app::remote
