#pragma once
// Who holds a TCP port of the loopback interface: the account that owns the
// socket bound there, as the system's socket table tells it. A program that
// finds its own port taken says whose hands it is in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyhand::platform {

struct PortHolder {
    std::uint32_t uid = 0;
    // The account's name; empty when the system does not know it.
    std::string user;
    // Someone other than the user this program runs as.
    bool other_user = false;
    bool operator==(const PortHolder&) const = default;
};

// The holder of `port` on 127.0.0.1 (a socket on that address, or on every
// address, listening first); none when no socket holds it or the table
// cannot be read.
std::optional<PortHolder> loopback_port_holder(std::uint16_t port);

// The owner (uid) of the socket in one socket table of the kernel's text form
// (/proc/net/tcp, or /proc/net/tcp6 with `ipv6`) bound to `port` on an
// address that takes 127.0.0.1: a listening socket before any other; none
// when there is none.
std::optional<std::uint32_t> socket_table_owner(std::string_view table, std::uint16_t port, bool ipv6);

}  // namespace tallyhand::platform
