#pragma once
// A private session bus for tests: its own dbus-daemon, and a connection of
// the stand-in service on it that owns one well-known name.
#include <dbus/dbus.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/common/result.hpp"

namespace tallyhand::platform::fake {

struct PrivateBus {
    pid_t daemon = -1;
    std::string address;
    DBusConnection* conn = nullptr;  // the stand-in's own connection

    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Stops serving, closes the connection, then ends the daemon (every
    // client sees the bus go).
    ~PrivateBus();

    // Starts the daemon and joins it as the owner of `name`.
    Result<void> start(const char* name);
    // Hands every message that reaches the stand-in to `handle`, on a thread
    // of its own, until the bus is destroyed.
    void serve(std::function<void(DBusMessage*)> handle);

private:
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

}  // namespace tallyhand::platform::fake
