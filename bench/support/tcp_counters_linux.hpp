#pragma once
#include <cstdint>

namespace tallyhand::bench {

// Bytes the kernel has received on a connected TCP socket, TLS and framing
// included; 0 when the counter cannot be read.
std::uint64_t tcp_bytes_received(int fd);

}  // namespace tallyhand::bench
