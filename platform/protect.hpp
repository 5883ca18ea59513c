#pragma once
// Protecting small secrets at rest for the current user (the remote client's
// stored keys). A blob made with one label cannot be opened with another, so a
// caller keeps its label fixed once it has stored anything.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "platform/random.hpp"

namespace tallyhand::platform {

using Bytes = std::vector<std::uint8_t>;

class DataProtection {
public:
    virtual ~DataProtection() = default;
    virtual Result<Bytes> protect(std::span<const std::uint8_t> plain, std::string_view label) = 0;
    // Fails for a blob made under another key or label, or altered in any byte.
    virtual Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) = 0;
};

}  // namespace tallyhand::platform
