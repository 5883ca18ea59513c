/*
 * Lists the machine's IPv4 and IPv6 addresses as text with their adapter names, by walking the
 * list getifaddrs allocates and copying what is kept before that list is freed. One shared object
 * serves all callers.
 */
#include "platform/linux/network_linux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tallyhand::platform {

Result<std::vector<InterfaceAddress>> LinuxNetworkInfo::unicast_addresses() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return err(std::string("could not list network adapters: ") + std::strerror(errno));
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs gives a null address for an entry that has none.
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        InterfaceAddress ia;
        ia.adapter = a->ifa_name ? a->ifa_name : "";
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
            ia.ipv4 = ntohl(sin->sin_addr.s_addr);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) continue;
            if (!::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) continue;
            ia.ipv6 = true;
        } else {
            continue;
        }
        ia.text = buf;
        out.push_back(std::move(ia));
    }
    ::freeifaddrs(list);
    return out;
}

const NetworkInfo& network_info() {
    static const LinuxNetworkInfo info;
    return info;
}

}  // namespace tallyhand::platform
