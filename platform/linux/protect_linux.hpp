#pragma once
// Data protection on this machine: a per-user key file.
#include <filesystem>

#include "core/common/environment.hpp"
#include "platform/protect.hpp"

namespace tallyhand::platform {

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

// $XDG_DATA_HOME/tallyhand-keyring, else ~/.local/share/tallyhand-keyring (each
// only when absolute), from the environment read at the program's entry.
Result<std::filesystem::path> default_protection_key_dir(const Environment& env);

}  // namespace tallyhand::platform
