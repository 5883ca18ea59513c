#pragma once
// The PC's identity on the phone link: a self-signed certificate, its private
// key, and the certificate's fingerprint that devices pin.
//
// `identity.json` in the phone folder holds the certificate and the private
// key sealed with the data-protection facility:
//
//   { "cert": "<base64 DER>", "keyProtected": "<base64 sealed PKCS#8 DER>" }
//
// A file of an older build with the key in the clear ("key") is read and
// rewritten sealed. A new identity is made only when the file is missing or
// malformed; any other read failure leaves the link unavailable for the run,
// because a replaced certificate makes every paired device pair again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::disk {
class DiskInterface;
}
namespace tallyhand::platform {
class DataProtection;
}

namespace tallyhand::app::phone {

inline constexpr const char* kIdentityFile = "identity.json";

struct LinkIdentity {
    std::vector<std::uint8_t> cert_der;
    std::vector<std::uint8_t> key_der;  // PKCS#8
    std::string fingerprint;            // sha256_hex of cert_der
};

// A new key pair and its certificate: X.509 v3, self-signed, ecdsa-with-SHA256,
// common name "Tallyhand", one DNS name (the link's `.local` host), valid from
// 2025-01-01 to 2050-01-01 UTC, serial = the first 20 bytes of SHA-256 of the
// public point with the top bit cleared.
Result<LinkIdentity> create_identity();

// Reads `identity.json` in `dir`, or creates and saves a new identity when the
// file is missing or malformed (a replaced file logs a WARN). Fails when the
// file cannot be read for another reason, the key cannot be unsealed, or a new
// identity cannot be made or saved.
Result<LinkIdentity> load_or_create_identity(disk::DiskInterface& disk, const std::filesystem::path& dir,
                                             platform::DataProtection& protection);

}  // namespace tallyhand::app::phone
