#pragma once
// The paired session of one connection, apart from its transport: what goes
// out on start, on each client message, state publication, alert, device
// change and timer tick. The server's loop (phone/server.cpp) waits for those
// events and runs each handler on the link's blocking pool, one at a time;
// tests drive the handlers directly.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/phone/gates.hpp"
#include "app/desktop/state_feed.hpp"
#include "app/desktop/phone_feed.hpp"
#include "core/common/json_fwd.hpp"

namespace tallyhand::app::phone {

struct PhoneShared;
struct PhoneApp;

// Package bytes go out in binary frames of this size, the last one shorter.
inline constexpr std::size_t kAppFrameBytes = 262'144;
inline constexpr std::size_t kSearchMaxChars = 200;
inline constexpr std::size_t kPromptIdsMax = 40;

struct OutFrame {
    enum class Kind { text, binary, ping };
    Kind kind = Kind::text;
    std::shared_ptr<const std::string> data;  // shared by the frames of one package
    std::size_t offset = 0;
    std::size_t size = 0;

    static OutFrame text_frame(std::string s);
    std::string_view bytes() const;
};

struct Outgoing {
    std::vector<OutFrame> frames;
    bool end = false;
    // Lines logged once every frame went out ("phone app sent").
    std::function<void()> after_sent;
};

struct ChatFollow {
    std::string id;
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::string pending;
};

class PhoneSession {
public:
    // Subscribes to the state, the alerts and the device changes, and takes
    // the package reference.
    PhoneSession(std::shared_ptr<PhoneShared> shared, std::string device_id, std::string nonce, IpAddress ip);
    ~PhoneSession();
    PhoneSession(const PhoneSession&) = delete;
    PhoneSession& operator=(const PhoneSession&) = delete;

    // Called on the publishing thread, without locks held, when the state,
    // the alerts or the device list changed; the transport then calls
    // `on_state`, `on_alerts` or `on_changes`.
    void set_wakers(std::function<void()> state, std::function<void()> alert, std::function<void()> changes);

    // "ready", the refresh of the phone views, the current state if any, then
    // the alerts of waiting prompts that this device has not received.
    Outgoing start();
    Outgoing on_text(std::string_view text);
    Outgoing on_state();
    Outgoing on_alerts();
    Outgoing on_changes();
    Outgoing on_follow_tick();
    Outgoing on_keepalive();
    // The device answered a ping: the prompt alerts sent before the ping this
    // pong answers have reached it.
    Outgoing on_pong(std::string_view payload);

    const std::optional<ChatFollow>& follow() const { return follow_; }
    std::uint64_t last_seq() const { return last_seq_; }
    bool can_act() const { return can_act_; }

private:
    Outgoing open(const json::Value& msg);
    Outgoing more(const json::Value& msg);
    Outgoing search(const json::Value& msg);
    Outgoing prompts(const json::Value& msg);
    Outgoing get_app();
    // Follows prompt alerts just queued in `out` with a ping of their own, so
    // that its pong shows they arrived.
    void ask_receipt(Outgoing& out, std::vector<PromptAlerts::Alert> sent);

    std::shared_ptr<PhoneShared> shared_;
    std::string device_id_;
    std::string nonce_;
    IpAddress ip_;
    WatchedText::Watcher state_;
    BroadcastChannel::Receiver alerts_;
    std::uint64_t changes_watch_ = 0;
    std::shared_ptr<const PhoneApp> app_;
    std::optional<ChatFollow> follow_;
    std::uint64_t last_seq_ = 0;
    bool can_act_ = false;
    // Prompt alerts sent and not yet shown to have arrived, by the number of
    // the ping that followed them.
    std::deque<std::pair<std::uint64_t, std::vector<PromptAlerts::Alert>>> awaiting_;
    std::uint64_t pings_ = 0;
    // Alerts sent at the start that the live feed may still bring.
    std::set<std::string> replayed_;
};

}  // namespace tallyhand::app::phone
