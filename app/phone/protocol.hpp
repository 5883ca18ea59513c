#pragma once
// Texts that the PC and every device of the phone link must agree on byte for
// byte. A device (the phone app, another PC's remote client, the tests' own
// client in tests/phone/) that uses other values cannot authenticate, so these
// never change once devices have paired.
#include <cstdint>
#include <string_view>

namespace tallyhand::app::phone {

// First line of the text a device signs to authenticate ("auth", "pair").
inline constexpr std::string_view kAuthLabel = "tallyhand-phone-auth-v1";  // 23 bytes
// First line of the text an action key signs ("act").
inline constexpr std::string_view kActLabel = "tallyhand-phone-act-v1";  // 22 bytes
// First line of the text a talk-mode key signs ("act" with talk set).
inline constexpr std::string_view kTalkLabel = "tallyhand-phone-talk-v1";  // 23 bytes

// The certificate's one DNS name, and the server name a device's TLS client
// gives. Devices trust the certificate through its fingerprint, not this name.
inline constexpr std::string_view kCertHostName = "tallyhand-link.local";
// The certificate's subject and issuer common name.
inline constexpr std::string_view kCertCommonName = "Tallyhand";

// The data-protection label that seals the link's private key in identity.json.
inline constexpr std::string_view kIdentityProtectionLabel = "tallyhand phone link identity key";

// The pairing code text: this prefix, then base64url of a compact JSON object.
inline constexpr std::string_view kPairingCodePrefix = "zk1:";

inline constexpr std::uint16_t kDefaultPort = 47821;

}  // namespace tallyhand::app::phone
