#include "app/desktop/phone_feed.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tallyhand::app {

struct BroadcastChannel::State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    struct Sub {
        std::uint64_t next = 0;  // sequence number of the next text to hand out
        std::shared_ptr<std::function<void()>> waker;
    };

    const std::size_t capacity;
    mutable std::mutex mu;
    std::condition_variable cv;
    // Texts are shared, not copied, between the receivers that still have to read them.
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> buf;
    std::uint64_t next_seq = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Sub> subs;

    // Caller holds `mu`.
    std::optional<Item> take(std::uint64_t id) {
        auto it = subs.find(id);
        if (it == subs.end()) return std::nullopt;
        Sub& s = it->second;
        std::uint64_t oldest = buf.empty() ? next_seq : buf.front().first;
        if (s.next < oldest) {
            Lagged l{oldest - s.next};
            s.next = oldest;
            return Item(l);
        }
        if (s.next >= next_seq) return std::nullopt;
        const auto& text = *buf[static_cast<std::size_t>(s.next - oldest)].second;
        ++s.next;
        return Item(text);
    }
};

BroadcastChannel::BroadcastChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
BroadcastChannel::~BroadcastChannel() = default;

BroadcastChannel::Receiver BroadcastChannel::subscribe() {
    std::lock_guard lk(state_->mu);
    std::uint64_t id = state_->next_id++;
    state_->subs.emplace(id, State::Sub{state_->next_seq, nullptr});
    return Receiver(state_, id);
}

std::size_t BroadcastChannel::receiver_count() const {
    std::lock_guard lk(state_->mu);
    return state_->subs.size();
}

std::size_t BroadcastChannel::capacity() const { return state_->capacity; }

std::size_t BroadcastChannel::send(std::string text) {
    std::vector<std::shared_ptr<std::function<void()>>> wakers;
    std::size_t reached = 0;
    {
        std::lock_guard lk(state_->mu);
        reached = state_->subs.size();
        if (reached == 0) return 0;
        state_->buf.emplace_back(state_->next_seq++, std::make_shared<const std::string>(std::move(text)));
        while (state_->buf.size() > state_->capacity) state_->buf.pop_front();
        for (auto& [id, sub] : state_->subs) {
            if (sub.waker) wakers.push_back(sub.waker);
        }
    }
    state_->cv.notify_all();
    // Outside the lock: a waker may well call back into the channel.
    for (auto& w : wakers) (*w)();
    return reached;
}

BroadcastChannel::Receiver::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}

BroadcastChannel::Receiver& BroadcastChannel::Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        Receiver gone(std::move(*this));
        state_ = std::move(o.state_);
        id_ = o.id_;
    }
    return *this;
}

BroadcastChannel::Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->subs.erase(id_);
}

std::optional<BroadcastChannel::Item> BroadcastChannel::Receiver::try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mu);
    return state_->take(id_);
}

std::optional<BroadcastChannel::Item> BroadcastChannel::Receiver::recv_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lk(state_->mu);
    std::optional<Item> got;
    state_->cv.wait_for(lk, timeout, [&] {
        got = state_->take(id_);
        return got.has_value();
    });
    return got;
}

void BroadcastChannel::Receiver::set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    auto it = state_->subs.find(id_);
    if (it == state_->subs.end()) return;
    it->second.waker = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
}

// ---- prompt alerts ---------------------------------------------------------

void PromptAlerts::raised(std::string key, std::string text) {
    std::lock_guard lk(mu_);
    if (pending_ && !pending_->count(key)) return;
    std::erase_if(entries_, [&](const Entry& e) { return e.alert.key == key; });
    entries_.push_back(Entry{Alert{std::move(key), std::move(text)}, {}});
    if (entries_.size() > kMaxKept) entries_.erase(entries_.begin());
}

void PromptAlerts::settle(const std::set<std::string>& pending) {
    std::lock_guard lk(mu_);
    pending_ = pending;
    std::erase_if(entries_, [&](const Entry& e) { return !pending.count(e.alert.key); });
}

std::vector<PromptAlerts::Alert> PromptAlerts::unreceived(const std::string& device) const {
    std::lock_guard lk(mu_);
    std::vector<Alert> out;
    for (const auto& e : entries_)
        if (!e.devices.count(device)) out.push_back(e.alert);
    return out;
}

std::optional<std::string> PromptAlerts::key_of(const std::string& text) const {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
        if (e.alert.text == text) return e.alert.key;
    return std::nullopt;
}

void PromptAlerts::received(const std::string& device, const std::string& key, const std::string& text) {
    std::lock_guard lk(mu_);
    for (auto& e : entries_)
        if (e.alert.key == key && e.alert.text == text) e.devices.insert(device);
}

}  // namespace tallyhand::app
