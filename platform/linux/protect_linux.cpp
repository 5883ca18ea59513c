/*
 * Seals data into a blob under a per-user key and opens it again. Both directions fetch the key
 * through load_or_create_key, which makes the key file when there is none, and both wipe their
 * copy of it on return. The label goes into the cipher's authentication, so a blob opens only with
 * the key and the label it was sealed with. No key stays in memory between calls; the file is the
 * shared state and is read afresh each time.
 */
#include "platform/linux/protect_linux.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/files.hpp"

namespace tallyhand::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
constexpr std::uint64_t kMaxInput = 0xFFFFFFFFull;  // the same 4 GiB bound as the Windows call
constexpr const char* kKeyFile = "user.key";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Holds a reference, so it must be declared after the key it wipes: it is then destroyed first, on
// every return path.
struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

}  // namespace

KeyFileProtection::KeyFileProtection(fs::path key_dir, RandomSource& random)
    : key_dir_(std::move(key_dir)), random_(random) {}

Result<Bytes> KeyFileProtection::load_or_create_key() {
    fs::path path = key_dir_ / kKeyFile;
    // The first pass may find no file and create one; the second reads it back, so a new key
    // passes the same checks as an old one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            // One byte more than a key, so that an overlong file shows: a 40-byte file reads as 33
            // bytes, not 32, and is refused as damaged.
            Bytes key(kKeyLen + 1);
            bool ok_stat = ::fstat(fd, &st) == 0;
            ssize_t n = ok_stat ? ::read(fd, key.data(), key.size()) : -1;
            ::close(fd);
            if (!ok_stat || n < 0) return err(files::errno_text("could not read the protection key"));
            // Checked on the open descriptor, so the answer is about the very file that was read.
            // Mode 0600 gives 0 under the mask; 0640 gives 040 and is refused.
            if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode))
                return err("The protection key " + path.string() +
                           " is readable by others or not ours; it is not used.");
            if (n != static_cast<ssize_t>(kKeyLen)) {
                OPENSSL_cleanse(key.data(), key.size());
                return err("The protection key " + path.string() + " is damaged.");
            }
            key.resize(kKeyLen);
            return key;
        }
        // Only a missing file leads to a new key. Any other failure, such as a link refused by
        // O_NOFOLLOW, stops here and leaves what exists alone.
        if (errno != ENOENT) return err(files::errno_text("could not open the protection key"));
        if (auto d = files::ensure_private_dir(key_dir_); !d) return err(d.error());
        auto fresh = random_bytes(random_, kKeyLen);
        if (!fresh) return err(fresh.error());
        std::string_view bytes(reinterpret_cast<const char*>(fresh->data()), fresh->size());
        auto created = files::create_private_exclusive(path, bytes);
        OPENSSL_cleanse(fresh->data(), fresh->size());
        if (!created) return err(created.error());
        // Created, or another process created it first: read whichever won.
    }
    return err("could not create the protection key " + path.string());
}

Result<Bytes> KeyFileProtection::protect(std::span<const std::uint8_t> plain, std::string_view label) {
    if (plain.size() >= kMaxInput || label.size() >= kMaxInput) return err("The data is too large to protect.");
    auto key = load_or_create_key();
    if (!key) return err(key.error());
    Wipe wipe{*key};
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one and stores it
    // in the blob.
    auto nonce = random_bytes(random_, kNonceLen);
    if (!nonce) return err(nonce.error());

    // Five bytes of input give 1 + 12 + 5 + 16 = 34 bytes.
    Bytes out(1 + kNonceLen + plain.size() + kTagLen);
    out[0] = kVersion;
    std::copy(nonce->begin(), nonce->end(), out.begin() + 1);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t* ct = out.data() + 1 + kNonceLen;
    // The order is fixed by GCM: the label goes in first, with a null output because it is
    // authenticated but not encrypted, then the data, and the tag exists only after the final
    // step.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce->data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), ct, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) == 1;
    if (!ok) return err("could not protect the data");
    return out;
}

Result<Bytes> KeyFileProtection::unprotect(std::span<const std::uint8_t> blob, std::string_view label) {
    if (blob.size() >= kMaxInput || label.size() >= kMaxInput) return err("The data is too large to unprotect.");
    // The shortest valid blob is 29 bytes, an empty input; the check also keeps the subtraction
    // below from wrapping.
    if (blob.size() < 1 + kNonceLen + kTagLen || blob[0] != kVersion) return err("The protected data is not readable.");
    auto key = load_or_create_key();
    if (!key) return err(key.error());
    Wipe wipe{*key};
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* ct = nonce + kNonceLen;
    std::size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
    // OpenSSL takes the tag through a non-const pointer, hence a copy of the read-only blob's end.
    Bytes tag(ct + ct_len, ct + ct_len + kTagLen);
    Bytes out(ct_len);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
    if (!ok) {
        // Decryption writes its output before the tag is compared in the final step, so a failed
        // call has unauthenticated bytes here.
        OPENSSL_cleanse(out.data(), out.size());
        return err("The protected data could not be opened with this user's key.");
    }
    return out;
}

Result<fs::path> default_protection_key_dir(const Environment& env) {
    auto absolute = [&](const char* name) -> std::optional<std::string> {
        auto v = env.get(name);
        if (!v || v->empty() || v->front() != '/') return std::nullopt;
        return v;
    };
    if (auto x = absolute("XDG_DATA_HOME")) return fs::path(*x) / "tallyhand-keyring";
    if (auto h = absolute("HOME")) return fs::path(*h) / ".local" / "share" / "tallyhand-keyring";
    return err("The home folder is not known, so there is no place for the protection key.");
}

}  // namespace tallyhand::platform
