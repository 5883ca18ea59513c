#pragma once
// `PushPump` runs the UI-state push on a thread of its own. A push rebuilds
// the whole state, which takes tens of milliseconds with thousands of
// sessions, and the engine, the watches and the tallies each ask for one
// after every change. Run on the asker's thread, a burst of hook events would
// queue a full build behind every event and reach the windows seconds late.
// Here asking never waits: every request made while a push runs folds into
// the single push that follows it, which reads the tables as they are by then,
// so the last change is always shown and no state is built twice for nothing.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tallyhand::app {

class PushPump {
public:
    explicit PushPump(std::function<void()> push) : push_(std::move(push)) {}
    PushPump(const PushPump&) = delete;
    PushPump& operator=(const PushPump&) = delete;

    // Asks for a push that sees every change made before this call; returns at once.
    void request();
    // The pump's thread body: runs the pushes asked for until `stop()`.
    void run();
    // Makes `run()` return once the push under way, if any, is done.
    void stop();

private:
    std::function<void()> push_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool wanted_ = false;
    bool stopping_ = false;
};

}  // namespace tallyhand::app
