/*
 * Carries the user's yes or no from a pairing request to the connection waiting for it, and builds
 * the texts shown around it: the code, its QR picture, the LAN addresses and the status JSON. Both
 * ends of a reply channel share one mutex-guarded state, so either may be destroyed first.
 * Sending, or dropping the sender unsent, settles the channel and runs the stored waker; the
 * waiting side then polls for the outcome. The remaining functions keep no state of their own and
 * work only on what they are passed.
 */
#include "app/phone/pairing.hpp"

#include <qrencode.h>

#include <algorithm>

#include "app/phone/crypto.hpp"
#include "app/phone/protocol.hpp"
#include "platform/network.hpp"
#include "platform/random.hpp"

namespace tallyhand::app::phone {

PairReply::Sender::~Sender() {
    if (!state_ || sent_) return;
    // Copied under the lock but called after it is released: a waker that polled the receiver
    // directly would otherwise block on the mutex this thread still holds.
    std::function<void()> waker;
    {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
        waker = state_->waker;
    }
    if (waker) waker();
}

bool PairReply::Sender::send(bool accept) {
    // One value per sender: a second call returns false and leaves the first answer in place.
    if (!state_ || sent_) return false;
    std::function<void()> waker;
    {
        std::lock_guard lk(state_->mu);
        if (state_->receiver_gone) return false;
        state_->value = accept;
        sent_ = true;
        waker = state_->waker;
    }
    if (waker) waker();
    return true;
}

bool PairReply::Sender::open() const {
    if (!state_ || sent_) return false;
    std::lock_guard lk(state_->mu);
    return !state_->receiver_gone;
}

PairReply::Receiver::~Receiver() {
    if (!state_) return;
    // Clearing the waker also frees what it captured. A sender that copied it just before can
    // still call it after this destructor ends, so a waker must cope with a receiver that is gone.
    std::lock_guard lk(state_->mu);
    state_->receiver_gone = true;
    state_->waker = nullptr;
}

void PairReply::Receiver::set_waker(std::function<void()> waker) {
    bool settled = false;
    {
        std::lock_guard lk(state_->mu);
        state_->waker = waker;
        settled = state_->value.has_value() || state_->closed;
    }
    // The request is visible to the person before the waiting side gets here:
    // an answer given in between would otherwise wake nobody.
    if (settled && waker) waker();
}

std::optional<bool> PairReply::Receiver::poll() const {
    std::lock_guard lk(state_->mu);
    if (state_->value) return state_->value;
    if (state_->closed) return false;
    return std::nullopt;
}

std::pair<std::unique_ptr<PairReply::Sender>, std::unique_ptr<PairReply::Receiver>> PairReply::make() {
    auto s = std::make_shared<State>();
    return {std::make_unique<Sender>(s), std::make_unique<Receiver>(s)};
}

PairingState take_if_own_request(PairingState& state, std::uint64_t id) {
    // A pairing that still waits for a device has no request, so it matches no id and stays.
    if (!state || !state->request || state->request->id != id) return std::nullopt;
    // Moved out rather than reset here, so the caller can destroy it after releasing the pairing
    // lock: destroying an unsent reply takes the channel's mutex and runs its waker.
    return std::exchange(state, std::nullopt);
}

Result<std::string> new_pairing_code(platform::RandomSource& random) {
    auto bytes = platform::random_bytes(random, 18);
    if (!bytes) return err(bytes.error());
    return base64url_encode(*bytes);
}

std::vector<std::string> lan_ipv4_hosts(const platform::NetworkInfo& network) {
    auto addrs = network.unicast_addresses();
    if (!addrs) return {};
    std::vector<std::uint32_t> v4;
    for (const auto& a : *addrs) {
        if (a.ipv6) continue;
        const std::uint32_t ip = a.ipv4;
        if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
        v4.push_back(ip);
    }
    std::sort(v4.begin(), v4.end(), [](std::uint32_t a, std::uint32_t b) {
        const bool a192 = (a >> 24) == 192, b192 = (b >> 24) == 192;
        if (a192 != b192) return a192;
        return a < b;
    });
    v4.erase(std::unique(v4.begin(), v4.end()), v4.end());
    std::vector<std::string> out;
    for (auto ip : v4) {
        out.push_back(std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
                      std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255));
    }
    return out;
}

std::string pairing_code_text(std::string_view code, std::string_view fingerprint,
                              const std::vector<std::string>& hosts, std::string_view pc_name, std::uint16_t port) {
    json::Value o = json::Value::object();  // keys in ascending order: c, f, h, n, p
    o["c"] = std::string(code);
    o["f"] = std::string(fingerprint);
    o["h"] = hosts;
    o["n"] = std::string(pc_name);
    o["p"] = port;
    return std::string(kPairingCodePrefix) + base64url_encode(as_bytes(json::compact(o)));
}

std::string pairing_qr_svg(std::string_view text) {
    const std::string s(text);
    // Version 0 lets the library pick the size; the final 1 keeps letter case, which base64url
    // depends on.
    QRcode* qr = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!qr) return {};
    const int n = qr->width;
    const int side = n + 8;
    // Rounds up to whole pixels per module so that edges stay sharp: a 57-module code has side 65,
    // u = 296 / 65 = 4 and a width of 260.
    const int u = std::max(1, (232 + side - 1) / side);
    const int w = u * side;
    const std::string W = std::to_string(w), U = std::to_string(u);
    std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
    svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + W + R"(" height=")" + W +
           R"(" viewBox="0 0 )" + W + " " + W + R"(" shape-rendering="crispEdges">)";
    svg += R"(<rect x="0" y="0" width=")" + W + R"(" height=")" + W + R"(" fill="#fff"/>)";
    svg += R"(<path fill="#000" d=")";
    for (int row = 0; row < n; ++row) {
        for (int col = 0; col < n; ++col) {
            // Only the lowest bit tells dark from light; the library uses the others for the
            // module's role.
            if ((qr->data[row * n + col] & 1) == 0) continue;
            const std::string x = std::to_string((col + 4) * u), y = std::to_string((row + 4) * u);
            // One closed square per dark module, with H and V going back to absolute positions: at
            // u = 4 the top left one is M16 16h4v4H16V16.
            svg += "M" + x + " " + y + "h" + U + "v" + U + "H" + x + "V" + y;
        }
    }
    svg += R"("/></svg>)";
    QRcode_free(qr);
    return svg;
}

json::Ordered to_json(const PhoneStatus& s) {
    json::Ordered o = json::Ordered::object();
    o["enabled"] = s.enabled;
    o["allow"] = s.allow;
    o["actions"] = s.actions;
    if (s.firewall) o["firewall"] = *s.firewall;
    o["running"] = s.running;
    o["port"] = s.port;
    if (s.error) o["error"] = *s.error;
    o["fingerprint"] = s.fingerprint;
    o["hosts"] = s.hosts;
    json::Ordered devices = json::Ordered::array();
    for (const auto& d : s.devices) {
        json::Ordered v = json::Ordered::object();
        v["id"] = d.id;
        v["name"] = d.name;
        v["pairedAtMs"] = d.paired_at_ms;
        if (d.last_seen_ms) v["lastSeenMs"] = *d.last_seen_ms;
        if (d.last_ip) v["lastIp"] = *d.last_ip;
        v["connected"] = d.connected;
        v["canAct"] = d.can_act;
        devices.push_back(std::move(v));
    }
    o["devices"] = std::move(devices);
    // No "pairing" key means none is in progress; one without "request" means the code is still
    // waiting for a device.
    if (s.pairing) {
        json::Ordered p = json::Ordered::object();
        p["qrSvg"] = s.pairing->qr_svg;
        p["code"] = s.pairing->code;
        p["expiresMs"] = s.pairing->expires_ms;
        if (s.pairing->request) {
            json::Ordered r = json::Ordered::object();
            r["name"] = s.pairing->request->name;
            r["ip"] = s.pairing->request->ip;
            p["request"] = std::move(r);
        }
        o["pairing"] = std::move(p);
    }
    return o;
}

}  // namespace tallyhand::app::phone
