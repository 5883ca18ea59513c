#pragma once
// The latest phone "state" text, watched by every paired connection.
//
// Only the newest text is kept, shared read-only by all connections. A text
// equal byte for byte to the current one is dropped and wakes nobody; any
// other replaces it, advances the version and wakes every watcher once. A slow
// watcher therefore skips intermediate texts. A new watcher starts with the
// current version counted as seen and reads the current text itself. While
// nobody watches, publishers build nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tallyhand::app::phone {

class WatchedText {
    struct State;

public:
    using Text = std::shared_ptr<const std::string>;

    class Watcher {
    public:
        Watcher(Watcher&&) noexcept = default;
        Watcher& operator=(Watcher&&) noexcept = default;
        ~Watcher();
        // The current text (none before the first publication).
        Text current() const;
        // Whether a version newer than the last one taken was published.
        bool changed() const;
        // The current text, marking its version as seen.
        Text take();
        // Called on the publishing thread, no lock held, once per new version.
        void set_waker(std::function<void()> waker);

    private:
        friend class WatchedText;
        Watcher(std::shared_ptr<State> s, std::uint64_t id, std::uint64_t seen)
            : state_(std::move(s)), id_(id), seen_(seen) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
        std::uint64_t seen_ = 0;
    };

    WatchedText();
    Watcher watch();
    std::size_t watcher_count() const;
    std::uint64_t version() const;
    Text current() const;
    // Replaces the text unless it is equal to the current one; true when replaced.
    bool publish(std::string text);
    // `build` runs only while somebody watches; true when its text replaced the current one.
    bool publish_if_watched(const std::function<std::string()>& build);

private:
    std::shared_ptr<State> state_;
};

}  // namespace tallyhand::app::phone
