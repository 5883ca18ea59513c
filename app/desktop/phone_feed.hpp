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
#include <memory>
#include <optional>
#include <string>
#include <variant>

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

// An application's two feeds to its phone link: a copy of each toast shown
// and the latest state text. The shared context owns them and hands them to
// the link it starts, so two applications in one process (as tests run them)
// never see each other's.
struct PhoneFeeds {
    BroadcastChannel alerts{kPhoneFeedCapacity};
    phone::WatchedText state;
};

}  // namespace tallyhand::app
