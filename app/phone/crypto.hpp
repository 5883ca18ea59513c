#pragma once
// The phone link's encodings, digests and signatures.
//
// Base64 is RFC 4648 and decoding is strict: the standard alphabet with
// canonical "=" padding for keys, signatures, nonces and stored DER; the
// URL-safe alphabet without padding only for the pairing code. Nothing is
// skipped (no white space), and non-zero trailing bits are refused, so every
// byte string has exactly one accepted text.
//
// Keys are P-256 public keys as the base64 text of a DER SubjectPublicKeyInfo;
// signatures are DER ECDSA signatures (SHA-256) in base64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace tallyhand::app::phone {

using Bytes = std::vector<std::uint8_t>;

// Lets a std::unique_ptr free an OpenSSL object with the library's own function.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);  // no padding
std::optional<Bytes> base64url_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
Bytes sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The signing texts: the label, then each field on a line of its own, joined
// by one line feed, with none at the end.
std::string auth_signing_text(std::string_view nonce, std::string_view fingerprint);
std::string act_signing_text(std::string_view nonce, std::string_view fingerprint, std::uint64_t seq,
                             std::string_view body);
std::string talk_signing_text(std::string_view nonce, std::string_view fingerprint, std::uint64_t seq,
                              std::string_view body);

// The 65-byte uncompressed point (0x04 || X || Y) of a DER
// SubjectPublicKeyInfo whose algorithm is id-ecPublicKey on prime256v1 and
// whose point lies on the curve; none for anything else.
std::optional<Bytes> parse_p256_spki(std::span<const std::uint8_t> der);
// The DER SubjectPublicKeyInfo of an uncompressed P-256 point; none when the
// point is not on the curve.
std::optional<Bytes> export_p256_spki(std::span<const std::uint8_t> point);

// True when `key` is base64 of a P-256 SubjectPublicKeyInfo with a valid point.
bool is_valid_public_key(std::string_view key);

// True only when `key` is a valid public key, `sig` base64 of a DER ECDSA
// signature with r and s in [1, n-1], and the signature verifies over the
// bytes of `text` with SHA-256. Every failure is simply false.
bool verify_device_signature(std::string_view key, std::string_view text, std::string_view sig);

// A P-256 private key as its 32-byte scalar.
struct P256PrivateKey {
    Bytes scalar;  // big-endian, 32 bytes, in [1, n-1]
    // The uncompressed public point.
    Result<Bytes> public_point() const;
};

// The RFC 6979 nonce k for SHA-256 over P-256 (HMAC-DRBG), the `attempt`-th
// candidate in [1, n-1] (0 is the first); 32 bytes.
Result<Bytes> rfc6979_nonce(const P256PrivateKey& key, std::span<const std::uint8_t> digest, unsigned attempt = 0);

struct EcdsaSignature {
    Bytes r, s;  // 32 bytes each, big-endian
};

// Deterministic ECDSA P-256 / SHA-256 over `message` (RFC 6979).
Result<EcdsaSignature> sign_deterministic(const P256PrivateKey& key, std::span<const std::uint8_t> message);
// DER of a signature (SEQUENCE of two INTEGERs), and back.
Bytes signature_to_der(const EcdsaSignature& sig);
std::optional<EcdsaSignature> signature_from_der(std::span<const std::uint8_t> der);

// base64 of the DER signature over `text`, as devices send it.
Result<std::string> sign_text(const P256PrivateKey& key, std::string_view text);

// The private scalar of a PKCS#8 P-256 key, and a PKCS#8 DER from a scalar.
std::optional<P256PrivateKey> private_key_from_pkcs8(std::span<const std::uint8_t> der);
Result<Bytes> private_key_to_pkcs8(const P256PrivateKey& key);
// A fresh key from the operating system's random source (through OpenSSL).
Result<P256PrivateKey> generate_p256_key();

}  // namespace tallyhand::app::phone
