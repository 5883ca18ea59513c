/*
 * Holds the newest text behind one mutex and hands out watchers, each with its own mark of the
 * last version it has seen. A publication swaps the text and raises the version under the lock,
 * then calls the wakers once the lock is released. A waker carries no data; the text is fetched
 * through the watcher, and take() moves its mark forward.
 */
#include "app/desktop/state_feed.hpp"

#include <vector>

namespace tallyhand::app::phone {

// Shared by the feed and its watchers, so a watcher that outlives the WatchedText still has a
// valid mutex and map.
struct WatchedText::State {
    mutable std::mutex mu;
    Text text;
    std::uint64_t version = 0;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers;  // id -> waker (may be empty)
};

WatchedText::WatchedText() : state_(std::make_shared<State>()) {}

WatchedText::Watcher WatchedText::watch() {
    std::lock_guard lk(state_->mu);
    const std::uint64_t id = state_->next_id++;
    state_->watchers.emplace(id, nullptr);
    return Watcher(state_, id, state_->version);
}

std::size_t WatchedText::watcher_count() const {
    std::lock_guard lk(state_->mu);
    return state_->watchers.size();
}

std::uint64_t WatchedText::version() const {
    std::lock_guard lk(state_->mu);
    return state_->version;
}

WatchedText::Text WatchedText::current() const {
    std::lock_guard lk(state_->mu);
    return state_->text;
}

bool WatchedText::publish(std::string text) {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    {
        std::lock_guard lk(state_->mu);
        if (state_->text && *state_->text == text) return false;
        state_->text = std::make_shared<const std::string>(std::move(text));
        ++state_->version;
        for (auto& [id, w] : state_->watchers)
            if (w) wake.push_back(w);
    }
    // Works on shared copies gathered under the lock, so a waker may call take() without deadlock;
    // one already collected can still run just after its watcher is gone.
    for (auto& w : wake) (*w)();
    return true;
}

bool WatchedText::publish_if_watched(const std::function<std::string()>& build) {
    if (watcher_count() == 0) return false;
    return publish(build());
}

WatchedText::Watcher::~Watcher() {
    // A moved-from watcher has an empty state_ and must not unregister the id that its successor
    // now holds.
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->watchers.erase(id_);
}

WatchedText::Text WatchedText::Watcher::current() const {
    std::lock_guard lk(state_->mu);
    return state_->text;
}

bool WatchedText::Watcher::changed() const {
    std::lock_guard lk(state_->mu);
    return state_->version > seen_;
}

WatchedText::Text WatchedText::Watcher::take() {
    std::lock_guard lk(state_->mu);
    seen_ = state_->version;
    return state_->text;
}

void WatchedText::Watcher::set_waker(std::function<void()> waker) {
    std::lock_guard lk(state_->mu);
    auto it = state_->watchers.find(id_);
    if (it != state_->watchers.end())
        it->second = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
}

}  // namespace tallyhand::app::phone
