/*
 * Fans texts out to independent receivers and remembers which alerts each device has yet to hear.
 * A sent text gets a sequence number and goes into one bounded buffer; each receiver holds just
 * its position there, so reading never removes a text for the others. The channel and its
 * receivers share one state object and its mutex, so a receiver can outlive the channel. The alert
 * bookkeeping is separate, under its own mutex: alerts are raised, settle replaces the picture of
 * what still waits, and unreceived and received work per device against it.
 */
#include "app/desktop/phone_feed.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app/desktop/notify.hpp"

namespace tallyhand::app {

struct BroadcastChannel::State {
    // A capacity of 0 becomes 1, so the text just sent is always kept.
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
        // Numbers in the buffer are consecutive, so a position minus the oldest number is an
        // index. With capacity 64 and 70 texts sent, the front is number 6: a receiver still at 0
        // gets Lagged 6, moves to 6, and reads that text on its next call.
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
    // Starting at the next number to be given out skips whatever the buffer still holds for
    // earlier subscribers.
    state_->subs.emplace(id, State::Sub{state_->next_seq, nullptr});
    return Receiver(state_, id);
}

std::size_t BroadcastChannel::receiver_count() const {
    std::lock_guard lk(state_->mu);
    return state_->subs.size();
}

std::size_t BroadcastChannel::capacity() const { return state_->capacity; }

std::size_t BroadcastChannel::send(std::string text) {
    // Shared pointers keep each function alive if its receiver replaces it or unsubscribes before
    // the call below. A waker may therefore still run just after its receiver is gone, and must
    // not depend on it.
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
        // The old subscription moves into a temporary whose destructor ends it on leaving this
        // block; overwriting state_ directly would leave it registered and counted.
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
    // The predicate itself takes the item, under the lock. It runs before the first wait, so a
    // pending item returns at once, and it is not run again after it succeeds, so no item is lost.
    // A Lagged notice ends the wait as well.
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

namespace {
constexpr std::string_view kWaitingAlertPrefix = "waits-";
constexpr const char* kWaitingAlertBody = "Still waiting for you in its terminal.";
}  // namespace

std::string waiting_alert_key(std::string_view session) {
    return std::string(kWaitingAlertPrefix) + std::string(session);
}

void PromptAlerts::raised(std::string key, std::string text) {
    std::lock_guard lk(mu_);
    std::optional<std::string> session;
    // Until the first settle there is no list to check against, and every prompt is accepted.
    if (pending_) {
        auto it = pending_->find(key);
        if (it == pending_->end()) return;
        session = it->second;
    }
    // Replacing the entry also drops its set of devices, so the newer alert is due again to all of
    // them, and it moves to the end of the order.
    std::erase_if(entries_, [&](const Entry& e) { return e.alert.key == key; });
    entries_.push_back(Entry{Alert{std::move(key), std::move(text)}, std::move(session), {}});
    if (entries_.size() > kMaxKept) entries_.erase(entries_.begin());
}

void PromptAlerts::session_alerted(std::string session, std::string text) {
    std::lock_guard lk(mu_);
    auto [it, added] = waits_.try_emplace(std::move(session));
    it->second.text = std::move(text);
    // Raised before the state that shows the wait may be built: kept through
    // one settle that does not list it.
    if (added) it->second.settled = false;
    if (waits_.size() > kMaxKept) {
        // A session that the last settle listed as waiting is given up only when all of them are.
        auto gone = std::find_if(waits_.begin(), waits_.end(), [](const auto& w) { return !w.second.waiting; });
        waits_.erase(gone != waits_.end() ? gone : waits_.begin());
    }
}

void PromptAlerts::settle(const std::map<std::string, std::optional<std::string>>& prompts,
                          const std::map<std::string, std::string>& waiting) {
    std::lock_guard lk(mu_);
    pending_ = prompts;
    // A prompt that left while its session still waits: the devices that had
    // its alert know of the wait.
    std::erase_if(entries_, [&](Entry& e) {
        auto p = prompts.find(e.alert.key);
        if (p != prompts.end()) {
            // A session once learned is kept even if a later list no longer names it.
            if (p->second) e.session = p->second;
            return false;
        }
        if (e.session && waiting.count(*e.session)) {
            // This may create the wait. The loop below then fills in its name and waiting flag, so
            // it has to run after this pass.
            Wait& w = waits_[*e.session];
            w.devices.insert(e.devices.begin(), e.devices.end());
            w.settled = true;
        }
        return true;
    });
    for (auto at = waits_.begin(); at != waits_.end();) {
        Wait& w = at->second;
        auto it = waiting.find(at->first);
        w.waiting = it != waiting.end();
        if (w.waiting) w.name = it->second;
        // Reads settled before the next line sets it. A session alerted just before a settle that
        // omits it survives that one and is erased by the second.
        const bool went_on = !w.waiting && w.settled;
        w.settled = true;
        at = went_on ? waits_.erase(at) : std::next(at);
    }
}

std::vector<PromptAlerts::Alert> PromptAlerts::unreceived(const std::string& device, std::uint64_t now_ms) const {
    std::lock_guard lk(mu_);
    std::vector<Alert> out;
    std::set<std::string_view> told;  // sessions a kept prompt tells of
    for (const auto& e : entries_) {
        // Counts even when this device already has the prompt's alert, so the session is not
        // announced twice.
        if (e.session) told.insert(*e.session);
        if (!e.devices.count(device)) out.push_back(e.alert);
    }
    for (const auto& [session, w] : waits_) {
        if (!w.waiting || w.devices.count(device) || told.count(session)) continue;
        const std::string name = w.name.empty() ? std::string("A session") : w.name;
        out.push_back(
            Alert{waiting_alert_key(session),
                  phone_alert_text(ToastKind::Attention, session, name + " needs you", kWaitingAlertBody, now_ms)});
    }
    return out;
}

std::optional<std::string> PromptAlerts::key_of(const std::string& text) const {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
        if (e.alert.text == text) return e.alert.key;
    // Waits created by settle have no text of their own; without the check for empty, an empty
    // text would match them.
    for (const auto& [session, w] : waits_)
        if (!w.text.empty() && w.text == text) return session;
    return std::nullopt;
}

void PromptAlerts::received(const std::string& device, const std::string& key, const std::string& text) {
    std::lock_guard lk(mu_);
    auto heard_of = [&](const std::string& session) {
        if (auto w = waits_.find(session); w != waits_.end()) w->second.devices.insert(device);
    };
    for (auto& e : entries_) {
        // The text must match too: a late receipt for an older alert of this prompt must not mark
        // the newer one as heard.
        if (e.alert.key != key || e.alert.text != text) continue;
        e.devices.insert(device);
        if (e.session) heard_of(*e.session);
    }
    // The key waits-ab12 marks session ab12. Other keys are tried as session ids, and one that
    // names no wait, such as a prompt's, changes nothing because heard_of never creates an entry.
    if (key.starts_with(kWaitingAlertPrefix)) {
        heard_of(key.substr(kWaitingAlertPrefix.size()));
    } else {
        heard_of(key);
    }
}

}  // namespace tallyhand::app
