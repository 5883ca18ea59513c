#pragma once
// The phone feeds: the broadcast channel of texts through which the toast path
// hands a copy of every shown toast to the paired phones, and beside it the
// latest state text (app/desktop/state_feed.hpp).
//
// Broadcast semantics: every text sent reaches every receiver subscribed at
// that moment. The channel keeps only the newest `capacity` texts; a receiver
// that falls further behind skips the oldest ones and is told how many it
// missed, so one slow phone never holds back the others or the sender.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/desktop/state_feed.hpp"

namespace tallyhand::app {

class BroadcastChannel {
    struct State;

public:
    // What a receiver gets: a text, or the number of texts it missed by
    // falling more than `capacity` behind (the next call goes on from the
    // oldest text still kept).
    struct Lagged {
        std::uint64_t missed = 0;
        bool operator==(const Lagged&) const = default;
    };
    using Item = std::variant<std::string, Lagged>;

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept;
        Receiver& operator=(Receiver&&) noexcept;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();  // unsubscribes

        // The next item without waiting; none when nothing new was sent.
        std::optional<Item> try_recv();
        // The next item, waiting at most `timeout` for one.
        std::optional<Item> recv_for(std::chrono::milliseconds timeout);
        // Called (on the sender's thread, without any lock held) after each
        // text sent while subscribed; lets an event loop wake up and drain the
        // receiver with try_recv. Replaces an earlier waker.
        void set_waker(std::function<void()> waker);

    private:
        friend class BroadcastChannel;
        Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit BroadcastChannel(std::size_t capacity);
    ~BroadcastChannel();
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    // A new receiver that sees the texts sent from now on.
    Receiver subscribe();
    std::size_t receiver_count() const;
    std::size_t capacity() const;
    // Sends to every current receiver and returns how many there were. With
    // none the text is dropped (nothing is kept for later subscribers).
    std::size_t send(std::string text);

private:
    std::shared_ptr<State> state_;
};

inline constexpr std::size_t kPhoneFeedCapacity = 64;

// What waits for the person, kept for the paired devices that did not hear of
// it: a link that was down, or silent while this PC still took it for live.
// Once a device's connection is ready it is sent, once:
// - the alert of each prompt still waiting (permission prompt or agent
//   question) that the device has not been shown to receive; only the
//   prompt's latest alert is kept, and it goes once its prompt is settled;
// - for each session that still waits for the person (its row needs them)
//   and of which the device received no alert while it waited, one alert
//   saying that it waits in its terminal: a permission prompt leaves after
//   its life while its session goes on waiting there, and a session's own
//   attention alert is not kept, so a device away longer than that would
//   never hear of it. A session with a prompt still kept is told of by that
//   prompt's alert.
// An alert counts as received once the device's connection answered a ping
// sent after it.
class PromptAlerts {
public:
    struct Alert {
        std::string key;  // an ask's id; "perm-" and a permission prompt's id; a session's id
        std::string text;
    };

    // The alert text the live path sent (or, with no device listening, would
    // have sent) for a prompt. Dropped when the prompts last reported as
    // waiting leave this one out: it was settled before its toast went out.
    void raised(std::string key, std::string text);
    // The attention alert the live path sent (or would have) that a session,
    // `session` its key, needs the person.
    void session_alerted(std::string session, std::string text);
    // What waits now: the prompts (key -> the session each belongs to, when
    // one is known) and the sessions that wait for the person (id -> the name
    // their alerts give them). The alerts of all other prompts are forgotten;
    // those of sessions that went on, once the state has shown it.
    void settle(const std::map<std::string, std::optional<std::string>>& prompts,
                const std::map<std::string, std::string>& waiting);
    // What `device` has not heard of: the kept prompts' alerts, oldest first,
    // then one alert (made at `now_ms`) per waiting session it missed.
    std::vector<Alert> unreceived(const std::string& device, std::uint64_t now_ms) const;
    // The key of a kept alert sent as exactly this text; none for any other
    // text (the alerts that are not kept).
    std::optional<std::string> key_of(const std::string& text) const;
    // `device` received the alert of `key` as `text` (a newer alert of the same
    // prompt is still to be received; any alert of a session tells it that the
    // session waits).
    void received(const std::string& device, const std::string& key, const std::string& text);

private:
    struct Entry {
        Alert alert;
        std::optional<std::string> session;
        std::set<std::string> devices;  // that received it
    };
    // A session that waits (or, before the state showed it, was alerted as
    // waiting) and the devices that heard of it.
    struct Wait {
        std::string name;
        std::string text;               // its latest attention alert, if any
        std::set<std::string> devices;  // that received an alert of it
        bool waiting = false;           // the last settle listed it
        bool settled = false;           // a settle has seen it since it was alerted
    };
    // Plenty for the prompts and sessions a person has waiting; the oldest goes first.
    static constexpr std::size_t kMaxKept = 256;
    mutable std::mutex mu_;  // taken alone
    std::vector<Entry> entries_;
    std::map<std::string, Wait> waits_;
    std::optional<std::map<std::string, std::optional<std::string>>> pending_;
};

// The key of the alert that tells a device that `session` waits in its terminal.
std::string waiting_alert_key(std::string_view session);

// An application's two feeds to its phone link: a copy of each toast shown
// and the latest state text. The shared context owns them and hands them to
// the link it starts, so two applications in one process (as tests run them)
// never see each other's.
struct PhoneFeeds {
    BroadcastChannel alerts{kPhoneFeedCapacity};
    phone::WatchedText state;
    PromptAlerts prompt_alerts;
};

}  // namespace tallyhand::app
