#pragma once
// A private session bus for tests: its own dbus-daemon, and a connection of
// the stand-in service on it that owns one well-known name.
#include <dbus/dbus.h>
#include <sys/types.h>

#include <string>

#include "core/common/result.hpp"

namespace tallyhand::platform::fake {

struct PrivateBus {
    pid_t daemon = -1;
    std::string address;
    DBusConnection* conn = nullptr;  // the stand-in's own connection

    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Closes the connection, then ends the daemon (every client sees the bus go).
    ~PrivateBus();

    // Starts the daemon and joins it as the owner of `name`.
    Result<void> start(const char* name);
};

}  // namespace tallyhand::platform::fake
