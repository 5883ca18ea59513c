/*
 * Holds the phone link's encodings, digests, keys and signatures against fixed vectors, OpenSSL
 * and Node. A signature's path runs through most of it: fields are joined into a signing text, the
 * text is signed into r and s, these are packed as DER and written in base64, and verification
 * takes that together with the key as base64 SPKI. The tests share one fixed key and the small
 * helpers, and do not depend on each other's order. The last one needs `node` on the path.
 */
#include "app/phone/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

#include "app/phone/protocol.hpp"

using namespace tallyhand::app::phone;

namespace {

// Reads two digits at a time, so a lone last digit is ignored, and a pair that does not start with
// a hex digit makes std::stoi throw.
Bytes unhex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The RFC prints its values in upper case while hex_encode writes lower case. The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string upper_hex(const Bytes& b) {
    std::string s = hex_encode(b);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Returns what the command printed on standard output. The exit status is dropped and a failed
// start gives an empty string, so callers judge by the text. The command passes through a shell,
// so its arguments must need no quoting.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Built from the source folder, so the script is found whatever directory the tests run in.
const std::string kInterop = std::string(TALLYHAND_SOURCE_DIR) + "/tests/phone/sig_interop.mjs";

// RFC 6979, appendix A.2.5: the P-256 key.
const P256PrivateKey kRfcKey{unhex("C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744")};

// The form in which verification takes a device's key: SPKI in standard base64. Both results are
// dereferenced unchecked, so the key must be a valid one.
std::string key_text(const P256PrivateKey& k) {
    auto point = k.public_point();
    return base64_encode(*export_p256_spki(*point));
}

}  // namespace

TEST(PhoneBase64, StandardAndUrlAlphabetsRoundTripAndDecodeStrictly) {
    struct Case {
        std::string bytes, std, url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    // The last row is the one that tells the alphabets apart: its 24 bits split into 62, 63, 62,
    // 63, which are the two characters that differ. The empty row must decode to empty bytes, not
    // to a refusal.
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.std);
        EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.url);
        EXPECT_EQ(base64_decode(c.std), Bytes(c.bytes.begin(), c.bytes.end())) << c.std;
        EXPECT_EQ(base64url_decode(c.url), Bytes(c.bytes.begin(), c.bytes.end())) << c.url;
    }
    // Missing or extra padding, padding inside, non-zero trailing bits, white
    // space, the other alphabet: all refused.
    for (const char* bad :
         {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zg==Zg==", " Zg==", "Zg==\n", "-_-_", "Zm 9", "====", "Z"}) {
        // In "Zh==" the last character carries a set bit beyond the single byte. Ignoring it would
        // decode to "f" just as "Zg==" does, giving two texts for the same bytes.
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
    for (const char* bad : {"Zg==", "Zh", "Zm9", "+/+/", "Z", "Zm9vZ", "Zm8 "}) {
        // "Zg==" is good standard base64 but padding is refused here. "Zm9vZ" ends in a lone
        // character, whose 6 bits cannot fill a byte.
        EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
    }
}

TEST(PhoneDigests, HexAndSha256) {
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(hex_encode(Bytes{}), "");
    EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PhoneSigningTexts, AreTheLabelThenOneFieldPerLineWithoutATrailingLineFeed) {
    EXPECT_EQ(kAuthLabel.size(), 23u);
    EXPECT_EQ(kActLabel.size(), 22u);
    EXPECT_EQ(kTalkLabel.size(), 23u);
    // The auth and talk labels have the same length, so the sizes cannot tell them apart. If they
    // were equal, a signature made for one purpose could pass for the other.
    EXPECT_NE(kAuthLabel, kTalkLabel);
    EXPECT_EQ(auth_signing_text("N", "F"), "tallyhand-phone-auth-v1\nN\nF");
    EXPECT_EQ(act_signing_text("N", "F", 7, "{\"do\":\"open\"}"), "tallyhand-phone-act-v1\nN\nF\n7\n{\"do\":\"open\"}");
    // An empty body still gets its separator, so the text ends in the line feed after the number.
    EXPECT_EQ(act_signing_text("N", "F", 0, ""), "tallyhand-phone-act-v1\nN\nF\n0\n");
    // The largest 64-bit value must be written unsigned. The body may hold line feeds of its own
    // because it comes last and no field follows it.
    EXPECT_EQ(talk_signing_text("N", "F", 18446744073709551615u, "b\nc"),
              "tallyhand-phone-talk-v1\nN\nF\n18446744073709551615\nb\nc");
}

TEST(PhoneKeys, SpkiParseAndExportAgreeAndRefuseOtherKeys) {
    auto key = generate_p256_key();
    ASSERT_TRUE(key.ok());
    auto point = key->public_point();
    ASSERT_TRUE(point.ok());
    auto spki = export_p256_spki(*point);
    ASSERT_TRUE(spki.has_value());
    // For P-256 this is a fixed header of 26 bytes and the uncompressed point of 65: the byte 04,
    // then x and y of 32 bytes each.
    EXPECT_EQ(spki->size(), 91u);
    EXPECT_EQ(parse_p256_spki(*spki), *point);
    EXPECT_TRUE(is_valid_public_key(base64_encode(*spki)));

    // OpenSSL's own encoding of the same key parses to the same point.
    auto pkcs8 = private_key_to_pkcs8(*key);
    ASSERT_TRUE(pkcs8.ok());
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy and not the buffer's
    // own.
    const unsigned char* p = pkcs8->data();
    EVP_PKEY* pk = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8->size()));
    ASSERT_NE(pk, nullptr);
    // A null pointer makes i2d_PUBKEY allocate the buffer, which then has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(pk, &der);
    EXPECT_EQ(Bytes(der, der + len), *spki);
    OPENSSL_free(der);
    EVP_PKEY_free(pk);
    EXPECT_EQ(private_key_from_pkcs8(*pkcs8)->scalar, key->scalar);

    // A P-384 key, a point off the curve, a trailing byte, a cut key, junk.
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    der = nullptr;
    len = i2d_PUBKEY(p384, &der);
    Bytes other(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(p384);
    Bytes off_curve = *spki;
    // Changes the last byte of y. An x has just two matching y values, so the result keeps its
    // shape but no longer lies on the curve.
    off_curve.back() ^= 0x01;
    Bytes trailing = *spki;
    trailing.push_back(0);
    Bytes cut(spki->begin(), spki->end() - 1);
    for (const Bytes& bad : {other, off_curve, trailing, cut, Bytes{0x30, 0x00}}) {
        EXPECT_FALSE(parse_p256_spki(bad).has_value());
        EXPECT_FALSE(is_valid_public_key(base64_encode(bad)));
    }
    EXPECT_FALSE(is_valid_public_key(base64url_encode(*spki) + "?"));
    EXPECT_FALSE(export_p256_spki(off_curve).has_value());
}

TEST(PhoneSignatures, DeterministicSigningMatchesTheRfcVectors) {
    EXPECT_EQ(upper_hex(*kRfcKey.public_point()),
              "04"
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    struct Case {
        const char* message;
        const char* k;
        const char* r;
        const char* s;
    } cases[] = {
        {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& c : cases) {
        // The nonce comes from the key and the message hash alone, which is what makes r and s
        // comparable with fixed values. Checking it first shows whether a mismatch starts in the
        // nonce or in the signing.
        auto k = rfc6979_nonce(kRfcKey, sha256(as_bytes(c.message)));
        ASSERT_TRUE(k.ok());
        EXPECT_EQ(upper_hex(*k), c.k) << c.message;
        auto sig = sign_deterministic(kRfcKey, as_bytes(c.message));
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(upper_hex(sig->r), c.r) << c.message;
        EXPECT_EQ(upper_hex(sig->s), c.s) << c.message;
        // The high-s form of "sample" verifies too.
        EXPECT_TRUE(verify_device_signature(key_text(kRfcKey), c.message, base64_encode(signature_to_der(*sig))));
    }
}

TEST(PhoneSignatures, VerificationRefusesEverythingButAGoodDerSignature) {
    const std::string key = key_text(kRfcKey);
    const std::string text = auth_signing_text("nonce", "fp");
    auto sig = sign_deterministic(kRfcKey, as_bytes(text));
    ASSERT_TRUE(sig.ok());
    const Bytes der = signature_to_der(*sig);
    // The untouched signature has to pass first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(verify_device_signature(key, text, base64_encode(der)));

    auto other = generate_p256_key();
    // r and s simply joined, the form Web Crypto produces, which must be converted to DER before
    // it is accepted here.
    Bytes raw = sig->r;
    raw.insert(raw.end(), sig->s.begin(), sig->s.end());
    // The order of the P-256 group. Both r and s must lie between 1 and n - 1, so the cases use
    // the nearest values outside: 0 and n.
    const Bytes n = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    Bytes long_form = der;  // the same SEQUENCE with a non-minimal length
    long_form.erase(long_form.begin(), long_form.begin() + 2);
    // A length below 128 fits one byte, and DER demands that shortest form. Writing it as 81 and
    // then the length is readable BER but a second encoding of the same signature.
    long_form.insert(long_form.begin(), {0x30, 0x81, der[1]});
    struct Case {
        std::string name, key, text, sig;
    } cases[] = {
        {"trailing line feed", key, text + "\n", base64_encode(der)},
        {"another key", key_text(*other), text, base64_encode(der)},
        {"raw 64 bytes", key, text, base64_encode(raw)},
        {"r = 0", key, text, base64_encode(signature_to_der({Bytes(32, 0), sig->s}))},
        {"s = n", key, text, base64_encode(signature_to_der({sig->r, n}))},
        {"long-form length", key, text, base64_encode(long_form)},
        {"url alphabet", key, text, base64url_encode(der)},
        {"empty", key, text, ""},
        {"bad key", "AAAA", text, base64_encode(der)},
    };
    for (const auto& c : cases) EXPECT_FALSE(verify_device_signature(c.key, c.text, c.sig)) << c.name;
}

TEST(PhoneSignatures, NodeSignaturesVerifyHereAndOursVerifyInNode) {
    const std::string text = act_signing_text("bm9uY2U=", std::string(64, 'a'), 42, R"({"do":"reply","text":"héllo"})");
    // The text holds quotes, line feeds and a non-ASCII letter. In base64 it crosses the shell as
    // one plain word, and both sides sign the same UTF-8 bytes.
    const std::string text64 = base64_encode(as_bytes(text));
    const std::string from_node = run("node " + kInterop + " sign " + text64);
    auto key_at = from_node.find("\"key\":\""), sig_at = from_node.find("\"sig\":\"");
    ASSERT_NE(key_at, std::string::npos) << "node printed: " << from_node;
    // Seven is the length of the key name with its quotes, colon and opening quote; the value runs
    // from there to the next quote.
    const std::string node_key = from_node.substr(key_at + 7, from_node.find('"', key_at + 7) - key_at - 7);
    const std::string node_sig = from_node.substr(sig_at + 7, from_node.find('"', sig_at + 7) - sig_at - 7);
    EXPECT_TRUE(verify_device_signature(node_key, text, node_sig));
    EXPECT_FALSE(verify_device_signature(node_key, text + " ", node_sig));

    auto ours = generate_p256_key();
    auto sig = sign_text(*ours, text);
    ASSERT_TRUE(sig.ok());
    // The comparison is exact, so the script must print the word without a line feed.
    EXPECT_EQ(run("node " + kInterop + " verify " + key_text(*ours) + " " + *sig + " " + text64), "valid");
    EXPECT_EQ(
        run("node " + kInterop + " verify " + key_text(*ours) + " " + *sig + " " + base64_encode(as_bytes(text + "x"))),
        "invalid");
}
