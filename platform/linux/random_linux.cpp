/*
 * Fills buffers from the kernel's random source and hands out one process-wide instance of it.
 */
#include "platform/linux/random_linux.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallyhand::platform {

Result<void> OsRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
    // is already filled.
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::string("the system's random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

RandomSource& os_random() {
    static OsRandom source;
    return source;
}

}  // namespace tallyhand::platform
