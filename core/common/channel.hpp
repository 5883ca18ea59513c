#pragma once
// Channels between threads.
//
// `make_channel` gives an unbounded many-to-one queue: any number of senders
// (copies of one `Sender`), one `Receiver`. The receiver learns that the
// channel is closed once every sender is gone and the queue is empty; a sender
// learns that nobody listens once the receiver is gone.
//
// `make_oneshot` carries at most one value. Its receiver can tell three states
// apart: a value arrived, the sender went away without sending (closed), or
// nothing yet (pending). A waker lets code that cannot block (an asynchronous
// task) be told when the state leaves pending.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tallyhand {

enum class RecvStatus : unsigned char { value, timeout, closed };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::timeout;
    std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Set by a nudge: the receiver's wait ends early, with nothing received.
    bool nudged = false;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard lk(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return s_->receiver_alive;
    }
    void reset() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard lk(s_->mu);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Blocks until a value arrives; none once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop(lk);
    }
    // Waits at most `limit`; a nudge ends the wait as a timeout would.
    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lk(s_->mu);
        s_->cv.wait_for(lk, limit, [&] { return !s_->queue.empty() || s_->senders == 0 || s_->nudged; });
        s_->nudged = false;
        if (s_->queue.empty() && s_->senders != 0) return {RecvStatus::timeout, std::nullopt};
        auto v = pop(lk);
        return v ? Received<T>{RecvStatus::value, std::move(v)} : Received<T>{RecvStatus::closed, std::nullopt};
    }
    Received<T> try_recv() { return recv_for(std::chrono::milliseconds(0)); }
    // Ends the receiver's current or next wait early. It is no sender: the
    // channel still closes when the last sender goes, whoever holds this.
    std::function<void()> nudger() const {
        return [weak = std::weak_ptr<detail::ChannelState<T>>(s_)] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard lk(s->mu);
                s->nudged = true;
            }
            s->cv.notify_one();
        };
    }

    void reset() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---- one value ---------------------------------------------------------------

enum class OneshotState : unsigned char { pending, ready, closed };

template <class T>
struct OneshotPoll {
    OneshotState state = OneshotState::pending;
    std::optional<T> value;
};

namespace detail {
template <class T>
struct OneshotShared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
    std::function<void()> waker;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Hands the value over; false (the value dropped) when the receiver is
    // gone or a value was sent already.
    bool send(T value) {
        if (!s_) return false;
        std::function<void()> wake;
        {
            std::lock_guard lk(s_->mu);
            if (s_->receiver_gone || s_->value || s_->taken) return false;
            s_->value = std::move(value);
            wake = s_->waker;
        }
        s_->cv.notify_all();
        if (wake) wake();
        s_.reset();
        return true;
    }
    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return !s_->receiver_gone;
    }
    // Whether the receiver has asked to be woken: a task that cannot block
    // is waiting on it.
    bool receiver_listening() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return !s_->receiver_gone && s_->waker != nullptr;
    }

private:
    void drop() {
        if (!s_) return;
        std::function<void()> wake;
        {
            std::lock_guard lk(s_->mu);
            s_->sender_gone = true;
            wake = s_->waker;
        }
        s_->cv.notify_all();
        if (wake) wake();
        s_.reset();
    }
    std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value once (later calls after a take answer closed), closed when
    // the sender went away without sending, else pending.
    OneshotPoll<T> try_take() {
        std::lock_guard lk(s_->mu);
        return take_locked();
    }
    template <class Rep, class Period>
    OneshotPoll<T> wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lk(s_->mu);
        s_->cv.wait_for(lk, limit, [&] { return s_->value || s_->sender_gone || s_->taken; });
        return take_locked();
    }
    OneshotPoll<T> wait() {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return s_->value || s_->sender_gone || s_->taken; });
        return take_locked();
    }
    // Called (on the sending thread) when the state leaves pending; at once
    // when it has left already. Replaces an earlier waker.
    void set_waker(std::function<void()> waker) {
        bool now = false;
        {
            std::lock_guard lk(s_->mu);
            s_->waker = waker;
            now = s_->value || s_->sender_gone || s_->taken;
        }
        if (now && waker) waker();
    }

private:
    OneshotPoll<T> take_locked() {
        if (s_->value) {
            OneshotPoll<T> out{OneshotState::ready, std::move(s_->value)};
            s_->value.reset();
            s_->taken = true;
            return out;
        }
        if (s_->sender_gone || s_->taken) return {OneshotState::closed, std::nullopt};
        return {OneshotState::pending, std::nullopt};
    }
    void drop() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_gone = true;
            s_->waker = nullptr;
        }
        s_.reset();
    }
    std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<detail::OneshotShared<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tallyhand
