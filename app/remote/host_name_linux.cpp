/*
 * Reads the host name into a zeroed buffer whose last byte is never offered to the call, so even a
 * cut name stays terminated.
 */
#include <unistd.h>

#include "app/remote/host.hpp"

namespace tallyhand::app::remote {

std::string this_host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace tallyhand::app::remote
