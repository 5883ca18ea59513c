#pragma once
// The operating system's random source: pairing codes, nonces, device ids and
// keys all draw from it. Tests inject a deterministic source instead.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::platform {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

RandomSource& os_random();

// `n` bytes from `source`.
Result<std::vector<std::uint8_t>> random_bytes(RandomSource& source, std::size_t n);

}  // namespace tallyhand::platform
