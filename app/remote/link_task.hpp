#pragma once
// The remote client's link task: one thread for the whole run that keeps a
// connection to the paired PC through the network core's WebSocket client,
// and waits on a bell and on pauses of a clock tests replace.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/remote/client.hpp"
#include "core/common/result.hpp"
#include "platform/net/ws_client.hpp"

namespace tallyhand::app::remote {

// A wake-up any thread may ring; the task's waits end at the next ring (also
// one that came before the wait), and every wait ends for good once stopped.
class Bell {
public:
    // Wakes the next `wait`, `wait_for` or `wait_until`.
    void ring();
    // Wakes a `wait_until` only: a completion that is looked for, not a turn.
    void notify();
    // Ends every wait for good, this bell's and its children's.
    void stop();
    bool stopped();
    void wait();
    // True when rung or stopped before `d` passed.
    bool wait_for(std::chrono::milliseconds d);
    // Until `done` holds (checked at every ring and notify); false when
    // stopped first.
    bool wait_until(const std::function<bool()>& done);
    // `child` is stopped with this bell.
    void pass_stop_to(std::weak_ptr<Bell> child);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
    bool stopped_ = false;
    std::vector<std::weak_ptr<Bell>> children_;
};

// The pauses and limits of the link task, on a clock tests replace.
class LinkTimers {
public:
    virtual ~LinkTimers() = default;
    virtual std::uint64_t now_ms() = 0;
    // Returns after `d`, or earlier at a ring of `bell`.
    virtual void sleep(std::chrono::milliseconds d, Bell& bell) = 0;
};

// The steady clock.
class SteadyLinkTimers final : public LinkTimers {
public:
    std::uint64_t now_ms() override;
    void sleep(std::chrono::milliseconds d, Bell& bell) override;
};

// TCP, TLS with the pinned certificate, the WebSocket handshake; within
// `limit` ("timed out"), or until `abandon` holds at a ring of `bell`
// ("abandoned"). The reason text of every failure otherwise.
Result<std::shared_ptr<platform::net::WsConnection>> connect_remote(
    platform::net::WsClient& client, const std::string& host, std::uint16_t port, const std::string& fingerprint,
    std::chrono::milliseconds limit, platform::net::WsEvents events, const std::shared_ptr<Bell>& bell,
    const std::function<bool()>& abandon);

// The link task and the network client it drives, running until this goes.
class LinkRuntime {
public:
    static Result<std::shared_ptr<LinkRuntime>> start(std::shared_ptr<RemoteLink> link,
                                                      std::shared_ptr<LinkTimers> timers);
    // Stops the task (any wait ends, a connection is cut), then the client.
    ~LinkRuntime();
    LinkRuntime(const LinkRuntime&) = delete;
    LinkRuntime& operator=(const LinkRuntime&) = delete;

private:
    LinkRuntime() = default;
    std::unique_ptr<platform::net::WsClient> client_;
    std::shared_ptr<Bell> bell_ = std::make_shared<Bell>();
    std::thread thread_;
};

}  // namespace tallyhand::app::remote
