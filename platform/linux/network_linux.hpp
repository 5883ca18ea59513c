#pragma once
// This machine's adapter addresses (getifaddrs).
#include "platform/network.hpp"

namespace tallyhand::platform {

class LinuxNetworkInfo final : public NetworkInfo {
public:
    Result<std::vector<InterfaceAddress>> unicast_addresses() const override;
};

}  // namespace tallyhand::platform
