#pragma once
// The random source on this machine: getrandom(2).
#include "platform/random.hpp"

namespace tallyhand::platform {

// getrandom(2): blocks only until the kernel's pool is first seeded.
class OsRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override;
};

}  // namespace tallyhand::platform
