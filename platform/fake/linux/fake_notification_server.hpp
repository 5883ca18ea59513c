#pragma once
// A stand-in desktop notification service for tests: a private session bus
// (dbus-daemon) with a server that owns org.freedesktop.Notifications, records
// every Notify call and can report a click back as ActionInvoked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform::fake {

class FakeNotificationServer {
public:
    struct Shown {
        std::uint32_t id = 0;
        std::string app, icon, summary, body;
        std::vector<std::string> actions;
        std::string sender;
    };

    static Result<std::unique_ptr<FakeNotificationServer>> start(bool body_markup);
    ~FakeNotificationServer();

    const std::string& bus_address() const;
    // Waits up to 5 s for at least `n` notifications.
    std::vector<Shown> wait_for(std::size_t n);
    // Emits ActionInvoked(id, action) to the notification's sender.
    void click(std::uint32_t id, const std::string& action);
    void close(std::uint32_t id);
    // Waits up to 5 s for the clients to have withdrawn `n` notifications
    // (CloseNotification); their ids in order.
    std::vector<std::uint32_t> wait_withdrawn(std::size_t n);

    struct State;

private:
    explicit FakeNotificationServer(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace tallyhand::platform::fake
