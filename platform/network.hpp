#pragma once
// The machine's own addresses, for telling paired devices where to connect.
// Every adapter counts, up or down, virtual or VPN: the caller filters.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

struct InterfaceAddress {
    std::string adapter;  // "eth0"
    bool ipv6 = false;
    std::string text;        // "192.168.1.10", "fe80::1"
    std::uint32_t ipv4 = 0;  // IPv4 only: the address as a number (192.168.1.10 = 0xC0A8010A)
    bool operator==(const InterfaceAddress&) const = default;
};

class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;
    // Unicast addresses of every adapter, in the order the OS lists them.
    virtual Result<std::vector<InterfaceAddress>> unicast_addresses() const = 0;
};

const NetworkInfo& network_info();

}  // namespace tallyhand::platform
