/*
 * Encodes, hashes, signs and verifies what a device and this program exchange, with P-256 keys on
 * top of OpenSSL. Incoming keys and signatures pass from base64 through a strict DER parse to
 * fixed-size big-endian bytes, and outgoing ones take the reverse path. Signing derives its nonce
 * from the key and the digest, so the same key and message give the same signature. Parsers answer
 * malformed input with nullopt or false, while operations on private keys mostly report an error
 * through Result. The curve group is the one object shared between calls.
 */
#include "app/phone/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "app/phone/protocol.hpp"

namespace tallyhand::app::phone {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using XPubPtr = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, X509_PUBKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// The two alphabets differ only in their last two characters; `digit_of` mirrors that and must
// change together with them.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The DER prefix of every P-256 SubjectPublicKeyInfo with an uncompressed
// point: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66) }.
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                      0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                      0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Packs three bytes into 24 bits and emits four 6-bit digits; one or two left-over bytes give two
// or three digits, with zero bits filling the last. For example the single byte 0xFF becomes
// digits 63 and 48, which is "/w==" in the padded standard form and "_w" in the unpadded URL form.
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Gives the 6-bit value of a character, or -1 for one outside the chosen alphabet. "=" also gives
// -1, so padding anywhere but at the stripped end makes `decode` fail.
int digit_of(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Accepts just the form that `encode` writes for the same alphabet, so two different texts never
// decode to the same bytes. Empty text gives an empty result, not nullopt.
std::optional<Bytes> decode(std::string_view text, bool url) {
    std::size_t body = text.size();
    if (!url) {
        // Padded: whole quads, "=" only as the last one or two characters.
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two "=" are dropped: "/w==" shrinks from 4 to 3 to 2 characters. A third one
        // stays in the body and is refused as a bad digit.
        if (body > 0 && text[body - 1] == '=') --body;
        if (body > 0 && text[body - 1] == '=' && body == text.size() - 1) --body;
    } else if (body % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(body * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        int d = digit_of(text[i], url);
        if (d < 0) return std::nullopt;
        // High bits shifted out of `acc` belong to bytes already written, so the wrap-around does
        // no harm; just the low `bits` bits still matter.
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits must be zero, and a lone 6-bit group cannot be a byte.
    if (bits >= 6) return std::nullopt;
    // "/w==" ends with acc 4080 and 4 bits left, all zero, so it passes and gives 0xFF. "/x=="
    // would end with 4081 and is refused, because its last digit carries a stray bit.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    if (!url && body % 4 == 1) return std::nullopt;
    return out;
}

// Created on the first call and kept for the life of the process. Callers borrow the pointer and
// must not free it.
const EC_GROUP* p256() {
    static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return g;
}

// Reads the bytes as an unsigned big-endian number, so leading zero bytes do not affect the value.
BnPtr bn_from(std::span<const std::uint8_t> b) {
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Pads on the left with zeros to 32 bytes, which keeps scalars and signature halves at a fixed
// width. An empty result means that the number does not fit.
Bytes bn_to32(const BIGNUM* n) {
    Bytes out(32);
    if (BN_bn2binpad(n, out.data(), 32) != 32) return {};
    return out;
}

// Turns an encoded point into a curve point, or null if it is malformed, off the curve or the
// point at infinity. The compressed form is accepted too, since OpenSSL reads both.
PointPtr point_from(std::span<const std::uint8_t> octets) {
    const EC_GROUP* g = p256();
    if (!g) return nullptr;
    PointPtr p(EC_POINT_new(g));
    if (!p || EC_POINT_oct2point(g, p.get(), octets.data(), octets.size(), nullptr) != 1) return nullptr;
    if (EC_POINT_is_at_infinity(g, p.get()) || EC_POINT_is_on_curve(g, p.get(), nullptr) != 1) return nullptr;
    return p;
}

// Writes 0x04, then x and y with 32 bytes each, 65 in all; empty on failure, which callers have to
// check.
Bytes uncompressed(const EC_POINT* p) {
    Bytes out(65);
    if (EC_POINT_point2oct(p256(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) != 65) return {};
    return out;
}

// HMAC-SHA-256 over the parts joined without separators, the way the nonce derivation concatenates
// its inputs. The order of the parts therefore matters.
Bytes hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes msg;
    for (auto p : parts) msg.insert(msg.end(), p.begin(), p.end());
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

// Wraps the raw point in its DER form and lets OpenSSL parse that into a key object. `d2i_PUBKEY`
// advances the pointer it is given, hence the separate `p`.
PkeyPtr public_pkey(std::span<const std::uint8_t> point) {
    auto spki = export_p256_spki(point);
    if (!spki) return nullptr;
    const unsigned char* p = spki->data();
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size())));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::optional<Bytes> base64_decode(std::string_view text) { return decode(text, false); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return decode(text, true); }

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

Bytes sha256(std::span<const std::uint8_t> bytes) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

// The text a signature covers: label, nonce and fingerprint, joined by line feeds with none at the
// end. Signer and verifier must build it byte for byte alike, or the signature does not verify.
std::string auth_signing_text(std::string_view nonce, std::string_view fingerprint) {
    std::string t(kAuthLabel);
    t += '\n';
    t += nonce;
    t += '\n';
    t += fingerprint;
    return t;
}

namespace {
// Shared layout of the act and talk texts, so the label alone tells the two apart. The sequence
// number is written in decimal, and the body comes last and unchanged, so line feeds inside it
// cannot shift the fields before it.
std::string action_text(std::string_view label, std::string_view nonce, std::string_view fingerprint, std::uint64_t seq,
                        std::string_view body) {
    std::string t(label);
    for (std::string_view f : {nonce, fingerprint}) {
        t += '\n';
        t += f;
    }
    t += '\n';
    t += std::to_string(seq);
    t += '\n';
    t += body;
    return t;
}
}  // namespace

std::string act_signing_text(std::string_view nonce, std::string_view fingerprint, std::uint64_t seq,
                             std::string_view body) {
    return action_text(kActLabel, nonce, fingerprint, seq, body);
}

std::string talk_signing_text(std::string_view nonce, std::string_view fingerprint, std::uint64_t seq,
                              std::string_view body) {
    return action_text(kTalkLabel, nonce, fingerprint, seq, body);
}

// Extracts the public point from a DER SubjectPublicKeyInfo and returns it in the 65-byte
// uncompressed form, whichever point form the input used.
std::optional<Bytes> parse_p256_spki(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    XPubPtr pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // The parser leaves `p` just past what it consumed, so this comparison refuses trailing bytes
    // after a valid structure.
    if (!pub || p != der.data() + der.size()) return std::nullopt;
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_ALGOR* algor = nullptr;
    // `alg`, `key` and `algor` point into `pub`; they must not be freed and are valid only while
    // `pub` lives.
    if (X509_PUBKEY_get0_param(&alg, &key, &key_len, &algor, pub.get()) != 1) return std::nullopt;
    if (OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey) return std::nullopt;
    const ASN1_OBJECT* aoid = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&aoid, &ptype, &pval, algor);
    // Only the named curve; explicit curve parameters are not accepted.
    if (ptype != V_ASN1_OBJECT || OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) != NID_X9_62_prime256v1)
        return std::nullopt;
    auto point = point_from({key, static_cast<std::size_t>(key_len)});
    if (!point) return std::nullopt;
    Bytes out = uncompressed(point.get());
    if (out.empty()) return std::nullopt;
    return out;
}

// The fixed prefix fits only a 65-byte point that starts with 0x04, so a compressed point is
// refused here. The result is 26 + 65 = 91 bytes.
std::optional<Bytes> export_p256_spki(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || point[0] != 0x04 || !point_from(point)) return std::nullopt;
    Bytes out(kSpkiPrefix.begin(), kSpkiPrefix.end());
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

// Expects padded standard base64 of the DER structure, not of the bare point.
bool is_valid_public_key(std::string_view key) {
    auto der = base64_decode(key);
    return der && parse_p256_spki(*der).has_value();
}

// Splits a DER signature into r and s of 32 bytes each, refusing trailing bytes, non-canonical
// encodings and values outside 1 to n-1.
std::optional<EcdsaSignature> signature_from_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) return std::nullopt;
    // Only the one DER form: re-encoding must give the same bytes.
    unsigned char* again = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &again);
    bool same = len == static_cast<int>(der.size()) && CRYPTO_memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) return std::nullopt;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // Both values must lie below the group order n, which itself fits in 256 bits, so the 32-byte
    // conversion below has room for them.
    const BIGNUM* n = EC_GROUP_get0_order(p256());
    for (const BIGNUM* v : {r, s}) {
        if (BN_is_negative(v) || BN_is_zero(v) || BN_cmp(v, n) >= 0) return std::nullopt;
    }
    return EcdsaSignature{bn_to32(r), bn_to32(s)};
}

// DER integers have no fixed width: leading zeros of r and s are dropped and a zero byte is put in
// front when the top bit is set, so the output length varies. Empty on failure.
Bytes signature_to_der(const EcdsaSignature& sig) {
    SigPtr s(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(sig.r.data(), static_cast<int>(sig.r.size()), nullptr);
    BIGNUM* ss = BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), nullptr);
    // On success `ECDSA_SIG_set0` takes ownership of both numbers and they are freed with `s`. On
    // failure they still belong to this function, which is why they are freed by hand.
    if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
        BN_free(r);
        BN_free(ss);
        return {};
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(s.get(), &der);
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Takes the key and the signature as padded base64 of DER and the text as raw bytes; hashing with
// SHA-256 happens inside the verify call. Any malformed input counts as a failed verification.
bool verify_device_signature(std::string_view key, std::string_view text, std::string_view sig) {
    auto key_der = base64_decode(key);
    if (!key_der) return false;
    auto point = parse_p256_spki(*key_der);
    if (!point) return false;
    auto sig_der = base64_decode(sig);
    // The parsed r and s are not used further; this call enforces the strict form before OpenSSL
    // sees the same DER bytes.
    if (!sig_der || !signature_from_der(*sig_der)) return false;
    auto pkey = public_pkey(*point);
    if (!pkey) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value on error, so
    // the result has to be compared with 1 and not used as a truth value.
    return EVP_DigestVerify(md.get(), sig_der->data(), sig_der->size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Multiplies the curve's generator by the scalar. A zero scalar would give the point at infinity,
// which has no 65-byte encoding, so it ends in the error below.
Result<Bytes> P256PrivateKey::public_point() const {
    BnPtr d = bn_from(scalar);
    PointPtr q(EC_POINT_new(p256()));
    if (!d || !q || EC_POINT_mul(p256(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1)
        return err("could not compute the public key");
    Bytes out = uncompressed(q.get());
    if (out.empty()) return err("could not compute the public key");
    return out;
}

// Derives the signing nonce from key and digest with the HMAC construction of RFC 6979, without a
// random source. `attempt` selects among the usable candidates: 0 returns the first, 1 the second.
// Each call starts the sequence anew, so the result depends only on the arguments.
Result<Bytes> rfc6979_nonce(const P256PrivateKey& key, std::span<const std::uint8_t> digest, unsigned attempt) {
    const BIGNUM* n = EC_GROUP_get0_order(p256());
    if (key.scalar.size() != 32 || digest.size() != 32) return err("a P-256 key and a SHA-256 digest are needed");
    // bits2octets(h1): the digest as an integer, reduced once modulo n.
    BnPtr h = bn_from(digest);
    // One subtraction is enough: the digest is below 2^256 and n is above 2^255, so the difference
    // is already below n.
    if (BN_cmp(h.get(), n) >= 0) BN_sub(h.get(), h.get(), n);
    Bytes h_oct = bn_to32(h.get());
    const std::uint8_t zero = 0x00, one = 0x01;
    Bytes v(32, 0x01), k(32, 0x00);
    // The order of these four updates and the 0x00 and 0x01 separators are fixed by the RFC; any
    // change gives other nonces and so other signatures.
    k = hmac(k, {v, {&zero, 1}, key.scalar, h_oct});
    v = hmac(k, {v});
    k = hmac(k, {v, {&one, 1}, key.scalar, h_oct});
    v = hmac(k, {v});
    for (unsigned found = 0;;) {
        // qlen = hlen = 256: one HMAC output is one candidate.
        v = hmac(k, {v});
        BnPtr cand = bn_from(v);
        if (!BN_is_zero(cand.get()) && BN_cmp(cand.get(), n) < 0) {
            // Only candidates from 1 to n-1 are counted. With attempt 1 the first usable one
            // raises `found` to 1 and the loop goes on to the next.
            if (found++ == attempt) return Bytes(v);
        }
        k = hmac(k, {v, {&zero, 1}});
        v = hmac(k, {v});
    }
}

// Computes the ECDSA signature over the SHA-256 digest of `message`. The key must be from 1 to
// n-1. A zero r or s moves on to the next nonce candidate, up to 16 in all.
Result<EcdsaSignature> sign_deterministic(const P256PrivateKey& key, std::span<const std::uint8_t> message) {
    const EC_GROUP* g = p256();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Bytes digest = sha256(message);
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr d = bn_from(key.scalar), e = bn_from(digest);
    if (!ctx || !d || !e || BN_is_zero(d.get()) || BN_cmp(d.get(), n) >= 0) return err("the signing key is not usable");
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        auto kb = rfc6979_nonce(key, digest, attempt);
        if (!kb) return err(kb.error());
        BnPtr kn = bn_from(*kb), r(BN_new()), s(BN_new()), x(BN_new()), kinv(BN_new()), tmp(BN_new());
        PointPtr big_r(EC_POINT_new(g));
        // Whoever learns the nonce of a signature can compute the private key from it, so this
        // byte copy is wiped as soon as `kn` holds the value, before the early return below.
        OPENSSL_cleanse(kb->data(), kb->size());
        if (!kn || !r || !s || !x || !kinv || !tmp || !big_r) return err("out of memory");
        // Asks OpenSSL for constant-time code where it honours the flag, since timing that depends
        // on the nonce could reveal it.
        BN_set_flags(kn.get(), BN_FLG_CONSTTIME);
        // r is the x coordinate of k times the generator. Coordinates are taken modulo the field
        // prime, which is larger than n, so x still has to be reduced.
        if (EC_POINT_mul(g, big_r.get(), kn.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(g, big_r.get(), x.get(), nullptr, ctx.get()) != 1 ||
            BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1)
            return err("could not sign");
        // With r zero the term r d vanishes and the signature would not depend on the private key.
        if (BN_is_zero(r.get())) continue;
        // s = k^-1 (e + r d) mod n
        if (!BN_mod_inverse(kinv.get(), kn.get(), n, ctx.get()) ||
            BN_mod_mul(tmp.get(), r.get(), d.get(), n, ctx.get()) != 1 ||
            BN_mod_add(tmp.get(), tmp.get(), e.get(), n, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get()) != 1)
            return err("could not sign");
        // Verification needs the inverse of s, which zero does not have.
        if (BN_is_zero(s.get())) continue;
        return EcdsaSignature{bn_to32(r.get()), bn_to32(s.get())};
    }
    return err("could not sign");
}

// Produces the form that `verify_device_signature` takes as `sig`: base64 of the DER signature.
Result<std::string> sign_text(const P256PrivateKey& key, std::string_view text) {
    auto sig = sign_deterministic(key, as_bytes(text));
    if (!sig) return err(sig.error());
    return base64_encode(signature_to_der(*sig));
}

// Reads a PKCS#8 private key and keeps just its scalar. Trailing bytes, other key types and other
// curves give nullopt.
std::optional<P256PrivateKey> private_key_from_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != der.data() + der.size()) return std::nullopt;
    PkeyPtr pkey(EVP_PKCS82PKEY(info.get()));
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "EC")) return std::nullopt;
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
        std::string_view(group) != "prime256v1")
        return std::nullopt;
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return std::nullopt;
    // With a null pointer passed in, OpenSSL allocates the number and hands it over; `owned` frees
    // it on every return from here on.
    BnPtr owned(priv);
    P256PrivateKey key{bn_to32(priv)};
    if (key.scalar.empty()) return std::nullopt;
    return key;
}

// Rebuilds a full key pair from the scalar, because the encoder works on an OpenSSL key object.
// The public point is computed first and stored with it.
Result<Bytes> private_key_to_pkcs8(const P256PrivateKey& key) {
    auto point = key.public_point();
    if (!point) return err(point.error());
    BnPtr d = bn_from(key.scalar);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder keeps references to the number and the point instead of copies, so `d` and
    // `point` must live until `OSSL_PARAM_BLD_to_param` has run.
    if (!d || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) != 1)
        return err("could not encode the private key");
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return err("could not encode the private key");
    PkeyPtr pkey(raw);
    P8Ptr info(EVP_PKEY2PKCS8(pkey.get()));
    if (!info) return err("could not encode the private key");
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0) return err("could not encode the private key");
    Bytes out(der, der + len);
    // The buffer holds the private key, so it is overwritten before it is released. The returned
    // copy is the caller's to protect.
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    return out;
}

// Lets OpenSSL generate the pair and keeps the scalar alone; the public half can be recomputed at
// any time with `public_point`.
Result<P256PrivateKey> generate_p256_key() {
    PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pkey) return err("could not generate a P-256 key");
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        return err("could not generate a P-256 key");
    BnPtr owned(priv);
    P256PrivateKey key{bn_to32(priv)};
    if (key.scalar.empty()) return err("could not generate a P-256 key");
    return key;
}

}  // namespace tallyhand::app::phone
