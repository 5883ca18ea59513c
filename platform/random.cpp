/*
 * Fills a new buffer of the asked size from the source, and passes its error on unchanged.
 */
#include "platform/random.hpp"

namespace tallyhand::platform {

Result<std::vector<std::uint8_t>> random_bytes(RandomSource& source, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (auto r = source.fill(out); !r) return err(r.error());
    return out;
}

}  // namespace tallyhand::platform
