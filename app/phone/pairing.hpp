#pragma once
// The one pairing in progress, the phone link's status record and the texts
// built for it: the pairing code, its QR picture and the PC's LAN addresses.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json.hpp"
#include "core/common/result.hpp"

namespace tallyhand::platform {
class NetworkInfo;
class RandomSource;
}  // namespace tallyhand::platform

namespace tallyhand::app::phone {

// A one-shot channel of one boolean from the pairing commands to the
// connection that waits for the user's decision. Dropping the sender unsent
// closes the channel, which the waiting side reads as a refusal.
class PairReply {
    struct State {
        std::mutex mu;
        std::optional<bool> value;
        bool closed = false;         // the sender went without sending
        bool receiver_gone = false;  // the waiting side stopped listening
        std::function<void()> waker;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        // False when the waiting side is gone (nothing was delivered).
        bool send(bool accept);
        // Whether somebody still waits for the value.
        bool open() const;

    private:
        std::shared_ptr<State> state_;
        bool sent_ = false;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();
        // Called (without any lock held) when a value arrives or the channel
        // closes; at once, from here, when that happened already.
        void set_waker(std::function<void()> waker);
        // The value; false once the channel closed; none while still waiting.
        std::optional<bool> poll() const;

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<std::unique_ptr<Sender>, std::unique_ptr<Receiver>> make();
};

struct PairingRequest {
    std::uint64_t id = 0;  // the connection's own request: only it may clear it
    std::string name;
    std::string ip;
    std::unique_ptr<PairReply::Sender> reply;
};

struct Pairing {
    std::string code;                  // 24 characters, base64url of 18 random bytes
    std::uint64_t expiry_mono_ms = 0;  // decides expiry
    std::uint64_t expires_ms = 0;      // wall clock, only shown
    std::optional<PairingRequest> request;
};

// None, waiting (no request) or requested.
using PairingState = std::optional<Pairing>;

// Takes the pairing out of `state` when it holds the request numbered `id`:
// a connection whose request was refused or timed out ends the pairing, but
// never a newer code or another device's request that came in since.
PairingState take_if_own_request(PairingState& state, std::uint64_t id);

// A fresh pairing code: 18 random bytes as base64url without padding.
Result<std::string> new_pairing_code(platform::RandomSource& random);

// The PC's IPv4 addresses for devices to try: loopback and 169.254/16 left
// out; 192.x.x.x first, each group in ascending numeric order; no repeats.
// An enumeration failure gives an empty list.
std::vector<std::string> lan_ipv4_hosts(const platform::NetworkInfo& network);

// "zk1:" + base64url of {"c":code,"f":fingerprint,"h":hosts,"n":name,"p":port}.
std::string pairing_code_text(std::string_view code, std::string_view fingerprint,
                              const std::vector<std::string>& hosts, std::string_view pc_name, std::uint16_t port);
// The code text as a QR code (level M, smallest version) in SVG with a quiet
// zone of 4 modules, at least 232 pixels wide; empty when it cannot be encoded.
std::string pairing_qr_svg(std::string_view text);

struct DeviceView {
    std::string id;
    std::string name;
    std::uint64_t paired_at_ms = 0;
    std::optional<std::uint64_t> last_seen_ms;
    std::optional<std::string> last_ip;
    bool connected = false;
    bool can_act = false;
};

struct PairingRequestView {
    std::string name;
    std::string ip;
};

struct PairingView {
    std::string qr_svg;
    std::string code;  // the whole code text with its prefix
    std::uint64_t expires_ms = 0;
    std::optional<PairingRequestView> request;
};

// The phone link's status for the popup's phone settings.
struct PhoneStatus {
    bool enabled = false;
    std::string allow;
    bool actions = true;
    std::optional<bool> firewall;  // only when the caller asked for the check
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> error;
    std::string fingerprint;
    std::vector<std::string> hosts;
    std::vector<DeviceView> devices;
    std::optional<PairingView> pairing;
};

// Keys in the declared order, absent optional members left out.
json::Ordered to_json(const PhoneStatus& status);

}  // namespace tallyhand::app::phone
