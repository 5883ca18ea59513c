/*
 * Provides the phone link's certificate and private key, from disk when they can be read and newly
 * made otherwise. Reading sorts the stored file into one of four outcomes, and that outcome
 * decides whether the identity is used, an error is returned or a new one is created. Creation
 * goes from a fresh key through PKCS#8 to an OpenSSL key, then to a self-signed certificate whose
 * DER is hashed into the fingerprint. Saving seals the key under the same label that reading uses
 * to unseal it. The fingerprint is not stored but computed again from the certificate on each
 * read.
 */
#include "app/phone/identity.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "app/phone/crypto.hpp"
#include "app/phone/protocol.hpp"
#include "app/data/log_target.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/log.hpp"
#include "platform/protect.hpp"

namespace tallyhand::app::phone {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxIdentityBytes = 1 << 20;

using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Subject and issuer are the same name and the key signs its own certificate. The signature covers
// all the other fields, so signing has to stay the last step. `pkey` remains the caller's to free.
Result<X509Ptr> build_certificate(EVP_PKEY* pkey, std::span<const std::uint8_t> point) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return err("could not build the certificate");

    // The serial is the first 20 bytes of the point's SHA-256, so the same key gives the same
    // serial. Clearing the top bit (0x9C becomes 0x1C) keeps the DER integer within 20 bytes,
    // since a set top bit would need a leading zero byte.
    Bytes digest = sha256(point);
    digest.resize(20);
    digest[0] &= 0x7F;
    BnPtr serial(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return err("could not set the certificate's serial number");

    // This points into the certificate and must not be freed on its own.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn(kCertCommonName);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1)
        return err("could not name the certificate");

    // ASN1_TIME_set_string_X509 picks UTCTime before 2050 and GeneralizedTime from it on.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20250101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20500101000000Z") != 1)
        return err("could not set the certificate's validity");
    if (X509_set_pubkey(cert.get(), pkey) != 1) return err("could not set the certificate's key");

    NamesPtr names(GENERAL_NAMES_new());
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* host = ASN1_IA5STRING_new();
    if (!names || !dns || !host ||
        ASN1_STRING_set(host, kCertHostName.data(), static_cast<int>(kCertHostName.size())) != 1) {
        // Neither object has an owner yet, so both are freed by hand; the two free functions
        // accept null, whichever allocation failed.
        GENERAL_NAME_free(dns);
        ASN1_IA5STRING_free(host);
        return err("could not build the certificate's host name");
    }
    // Ownership moves in two steps: `dns` takes `host`, then `names` takes `dns`. After that
    // `names` frees all three, and freeing either by hand would free it twice. The extension added
    // below is an encoded copy, so `names` is still released here.
    GENERAL_NAME_set0_value(dns, GEN_DNS, host);
    sk_GENERAL_NAME_push(names.get(), dns);
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return err("could not add the certificate's host name");

    // X509_sign returns the signature's size on success, so the test is for a positive value and
    // not for 1.
    if (X509_sign(cert.get(), pkey, EVP_sha256()) <= 0) return err("could not sign the certificate");
    return cert;
}

// What a read of identity.json gave.
enum class ReadOutcome { usable, missing, malformed, failed };

// The outcome starts as failed, so a read error only has to fill in the text. `identity` is
// complete only when the outcome is usable.
struct ReadResult {
    ReadOutcome outcome = ReadOutcome::failed;
    LinkIdentity identity;
    bool key_in_clear = false;  // an older file: rewrite it sealed
    std::string error;
};

ReadResult read_identity(disk::DiskInterface& disk, const fs::path& path, platform::DataProtection& protection) {
    ReadResult out;
    auto text = disk.read_own(path, kMaxIdentityBytes + 1);
    if (!text) {
        // Only a file that does not exist leads to a new identity; any other read error stays
        // failed, so an existing file is not replaced because of it.
        if (text.error() == std::errc::no_such_file_or_directory) {
            out.outcome = ReadOutcome::missing;
        } else {
            out.error = "could not read " + path.string() + ": " + text.error().message();
        }
        return out;
    }
    // From here on an early return means malformed, and the caller then replaces the identity. A
    // failed unseal is the exception and sets its own outcome.
    out.outcome = ReadOutcome::malformed;
    if (text->size() > kMaxIdentityBytes) return out;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return out;
    const auto cert = doc->find("cert");
    if (cert == doc->end() || !cert->is_string()) return out;
    auto cert_der = base64_decode(cert->get_ref<const std::string&>());
    if (!cert_der) return out;

    const auto sealed = doc->find("keyProtected");
    const auto clear = doc->find("key");
    // The sealed key wins when both members are present; the clear one is looked at only when
    // "keyProtected" is absent or not a string.
    if (sealed != doc->end() && sealed->is_string()) {
        auto blob = base64_decode(sealed->get_ref<const std::string&>());
        if (!blob) return out;
        auto key = protection.unprotect(*blob, kIdentityProtectionLabel);
        if (!key) {
            // The seal may fail for a reason that passes (the protection key
            // unreadable for a moment); replacing the identity would unpair
            // every device, so the link waits for the next start instead.
            out.outcome = ReadOutcome::failed;
            out.error = "could not unseal the phone link's key: " + key.error();
            return out;
        }
        out.identity.key_der = std::move(*key);
    } else if (clear != doc->end() && clear->is_string()) {
        auto key = base64_decode(clear->get_ref<const std::string&>());
        if (!key) return out;
        out.identity.key_der = std::move(*key);
        out.key_in_clear = true;
    } else {
        return out;
    }
    // The hash must be taken before the next line moves the certificate bytes away.
    out.identity.fingerprint = sha256_hex(*cert_der);
    out.identity.cert_der = std::move(*cert_der);
    out.outcome = ReadOutcome::usable;
    return out;
}

Result<void> save_identity(disk::DiskInterface& disk, const fs::path& dir, const LinkIdentity& id,
                           platform::DataProtection& protection) {
    // Sealing comes before any disk work, so a failure here leaves the stored file as it was.
    auto sealed = protection.protect(id.key_der, kIdentityProtectionLabel);
    if (!sealed) return err("could not seal the phone link's key: " + sealed.error());
    json::Ordered doc = json::Ordered::object();
    doc["cert"] = base64_encode(id.cert_der);
    doc["keyProtected"] = base64_encode(*sealed);
    if (auto r = disk.make_dirs(dir); !r) return err("could not create " + dir.string() + ": " + r.error().message());
    if (auto r = disk.replace(dir / kIdentityFile, json::pretty(doc)); !r)
        return err("could not write " + (dir / kIdentityFile).string() + ": " + r.error().message());
    return {};
}

}  // namespace

Result<LinkIdentity> create_identity() {
    auto key = generate_p256_key();
    if (!key) return err(key.error());
    auto pkcs8 = private_key_to_pkcs8(*key);
    // Wiped before the result is checked, so the raw scalar is cleared on the error path too.
    OPENSSL_cleanse(key->scalar.data(), key->scalar.size());
    if (!pkcs8) return err(pkcs8.error());
    // d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it gets a
    // separate variable.
    const unsigned char* p = pkcs8->data();
    PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8->size())));
    if (!pkey) return err("could not load the new key");
    // Gets the public point by encoding the key's public half as a SubjectPublicKeyInfo and
    // parsing that. With a null `der`, i2d_PUBKEY allocates the buffer itself, so it is copied and
    // then released with OPENSSL_free.
    auto point = [&]() -> std::optional<Bytes> {
        unsigned char* der = nullptr;
        int len = i2d_PUBKEY(pkey.get(), &der);
        if (len <= 0) return std::nullopt;
        Bytes spki(der, der + len);
        OPENSSL_free(der);
        return parse_p256_spki(spki);
    }();
    if (!point) return err("could not read the new public key");
    auto cert = build_certificate(pkey.get(), *point);
    if (!cert) return err(cert.error());
    unsigned char* der = nullptr;
    int len = i2d_X509(cert->get(), &der);
    if (len <= 0) return err("could not encode the certificate");
    LinkIdentity id;
    id.cert_der.assign(der, der + len);
    OPENSSL_free(der);
    id.key_der = std::move(*pkcs8);
    // Hashes the same DER bytes that are saved, so a later read arrives at the same fingerprint.
    id.fingerprint = sha256_hex(id.cert_der);
    return id;
}

Result<LinkIdentity> load_or_create_identity(disk::DiskInterface& disk, const fs::path& dir,
                                             platform::DataProtection& protection) {
    const fs::path path = dir / kIdentityFile;
    ReadResult read = read_identity(disk, path, protection);
    switch (read.outcome) {
        case ReadOutcome::usable:
            if (read.key_in_clear) {
                // An older file kept the key in the clear: seal it now. The
                // identity stays the same, so a failure only keeps the old file.
                if (auto r = save_identity(disk, dir, read.identity, protection); !r) {
                    log::warn(kTarget, "phone link: could not seal the stored key", {{"error", r.error()}});
                } else {
                    log::info(kTarget, "phone link: stored key sealed");
                }
            }
            // A member of a local is not moved implicitly on return, so without std::move the key
            // and certificate would be copied.
            return std::move(read.identity);
        case ReadOutcome::failed:
            return err(read.error);
        case ReadOutcome::malformed:
            log::warn(kTarget, "phone link identity unreadable; replacing it, so paired devices must pair again",
                      {{"path", path.string()}});
            break;
        case ReadOutcome::missing:
            break;
    }
    auto fresh = create_identity();
    if (!fresh) return err(fresh.error());
    // A new identity is returned only once it is stored. Otherwise devices could pair with a
    // certificate that the next start no longer has.
    if (auto r = save_identity(disk, dir, *fresh, protection); !r) return err(r.error());
    log::info(kTarget, "phone link identity created", {{"fingerprint", fresh->fingerprint}});
    return fresh;
}

}  // namespace tallyhand::app::phone
