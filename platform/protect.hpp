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

// AES-256-GCM under a random per-user key in a file of its own (0600, in a 0700
// folder) outside the data folder, so copying the data folder elsewhere does not
// carry the key with it. The label is the additional authenticated data. The key
// is made on first use; a key file that others can read or that belongs to
// someone else is refused rather than trusted.
//
// Blob: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
class KeyFileProtection final : public DataProtection {
public:
    explicit KeyFileProtection(std::filesystem::path key_dir, RandomSource& random = os_random());
    Result<Bytes> protect(std::span<const std::uint8_t> plain, std::string_view label) override;
    Result<Bytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) override;

private:
    Result<Bytes> load_or_create_key();
    std::filesystem::path key_dir_;
    RandomSource& random_;
};

// $XDG_DATA_HOME/tallyhand-keyring, else ~/.local/share/tallyhand-keyring.
Result<std::filesystem::path> default_protection_key_dir();

}  // namespace tallyhand::platform
