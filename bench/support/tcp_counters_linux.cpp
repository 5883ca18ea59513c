// The byte counters of TCP_INFO exist only in the kernel's own struct; glibc's
// <netinet/tcp.h> (which Asio pulls in) stops before them, and the two headers
// cannot meet in one file, so this stays a file of its own.
#include "bench/support/tcp_counters_linux.hpp"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace tallyhand::bench {

std::uint64_t tcp_bytes_received(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_received;
}

}  // namespace tallyhand::bench
