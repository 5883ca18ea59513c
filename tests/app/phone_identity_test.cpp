/*
 * Exercises the phone link's stored identity, a self-signed certificate with its private key, and
 * the paired-device list kept beside it. One test uses a real temporary folder to see permission
 * bits, and another has the openssl tool read the certificate independently. The other tests that
 * need a disk use MemoryDisk, where a chosen operation can be made to fail. Through the identity
 * tests, an unchanged fingerprint means the stored identity was kept and a changed one means it
 * was replaced.
 */
#include "app/phone/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/phone/crypto.hpp"
#include "app/phone/devices.hpp"
#include "app/phone/protocol.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "tests/support/memory_disk.hpp"
#include "platform/fake/fake_services.hpp"
#include "platform/linux/protect_linux.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;
namespace fs = std::filesystem;
using tallyhand::test::LogCapture;
using tallyhand::test::MemoryDisk;
using tallyhand::test::TempDir;

namespace {

// Collects standard output only and drops the exit status. If the shell or the command fails, the
// result may simply be empty, so a caller that compares two outputs must also check that they hold
// something.
std::string run_openssl(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The mask drops the file type bits and keeps the permissions. The struct starts zeroed, so a path
// that can't be read gives 0, which matches neither expected mode.
unsigned identity_mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Used only with MemoryDisk, so nothing is written to this path on the real machine.
const fs::path kDir = "/data/phone";

}  // namespace

TEST(PhoneIdentity, ANewIdentityIsSavedOwnerOnlyWithItsKeySealed) {
    TempDir tmp;
    disk::RealDisk disk;
    platform::KeyFileProtection protection(tmp / "keyring");
    const fs::path dir = tmp / "data" / "phone";
    auto id = load_or_create_identity(disk, dir, protection);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->fingerprint, sha256_hex(id->cert_der));
    EXPECT_EQ(identity_mode_of(dir), 0700u);
    EXPECT_EQ(identity_mode_of(dir / "identity.json"), 0600u);

    auto doc = json::parse(*test::read_file(dir / "identity.json"));
    ASSERT_TRUE(doc.ok());
    // The exact count, just "cert" and "keyProtected", also catches a key leaked under some other
    // name.
    EXPECT_EQ(doc->size(), 2u);
    EXPECT_FALSE(doc->contains("key"));  // the clear key is never written
    auto blob = base64_decode((*doc)["keyProtected"].get<std::string>());
    ASSERT_TRUE(blob.has_value());
    // Unseals by hand with the label constant, which pins the sealed content to the bare PKCS#8
    // bytes rather than some wrapper around them.
    EXPECT_EQ(*protection.unprotect(*blob, kIdentityProtectionLabel), id->key_der);
    EXPECT_EQ(base64_decode((*doc)["cert"].get<std::string>()), id->cert_der);

    // A second load gives the same identity.
    auto again = load_or_create_identity(disk, dir, protection);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->fingerprint, id->fingerprint);
    EXPECT_EQ(again->key_der, id->key_der);
}

TEST(PhoneIdentity, OpensslReadsTheCertificate) {
    auto id = create_identity();
    ASSERT_TRUE(id.ok()) << id.error();
    TempDir tmp;
    test::write_file(tmp / "cert.der", std::string(id->cert_der.begin(), id->cert_der.end()));
    test::write_file(tmp / "key.der", std::string(id->key_der.begin(), id->key_der.end()));
    const std::string cert = (tmp / "cert.der").string();
    const std::string text =
        run_openssl("openssl x509 -inform DER -in " + cert + " -noout -subject -issuer -dates -serial -ext subjectAltName");
    // These strings follow openssl's own print format, down to the spaces around the equals sign
    // and the padded day, so they depend on the installed tool as well as on the certificate.
    EXPECT_NE(text.find("subject=CN = Tallyhand"), std::string::npos) << text;
    EXPECT_NE(text.find("issuer=CN = Tallyhand"), std::string::npos) << text;
    EXPECT_NE(text.find("notBefore=Jan  1 00:00:00 2025 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("notAfter=Jan  1 00:00:00 2050 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:" + std::string(kCertHostName)), std::string::npos) << text;
    EXPECT_EQ(kCertHostName.substr(kCertHostName.size() - 6), ".local");

    // Serial: the first 20 bytes of SHA-256 of the public point, top bit cleared.
    auto point = private_key_from_pkcs8(id->key_der)->public_point();
    // SHA-256 gives 32 bytes, of which 20 are kept. DER integers are signed: with the top bit set,
    // a positive serial would need an extra zero byte and grow to 21, past the 20 that X.509
    // allows. For example, a first byte of 0x9C becomes 0x1C.
    Bytes serial = sha256(*point);
    serial.resize(20);
    serial[0] &= 0x7F;
    std::string want = hex_encode(serial);
    // openssl prints the serial in upper case. The inner cast matters because toupper is undefined
    // for negative char values.
    for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(text.find("serial=" + want), std::string::npos) << text;

    // Self-signed: its signature verifies with its own key, which is the stored key.
    const unsigned char* p = id->cert_der.data();
    // d2i_X509 moves the pointer it is given, so it gets a separate variable and not the vector's
    // own data pointer.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(id->cert_der.size()));
    ASSERT_NE(x, nullptr);
    // Only 1 means a valid signature; errors are negative and would pass a plain truth test. The
    // key is borrowed from the certificate, so only the certificate is freed.
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    X509_free(x);
    const std::string from_cert = run_openssl("openssl x509 -inform DER -in " + cert + " -noout -pubkey");
    const std::string from_key = run_openssl("openssl pkey -inform DER -in " + (tmp / "key.der").string() + " -pubout");
    // Two failed commands would both give empty text and compare equal.
    EXPECT_FALSE(from_cert.empty());
    EXPECT_EQ(from_cert, from_key);
    EXPECT_NE(run_openssl("openssl x509 -inform DER -in " + cert + " -noout -text").find("ecdsa-with-SHA256"),
              std::string::npos);
}

TEST(PhoneIdentity, ReplacesOnlyAMissingOrMalformedFile) {
    platform::fake::FakeDataProtection protection;
    MemoryDisk disk;
    auto first = load_or_create_identity(disk, kDir, protection);
    ASSERT_TRUE(first.ok());
    const std::string good = *disk.contents(kDir / "identity.json");

    // Unknown keys are ignored.
    auto doc = *json::parse(good);
    doc["extra"] = 1;
    disk.add_file(kDir / "identity.json", json::pretty(doc));
    EXPECT_EQ(load_or_create_identity(disk, kDir, protection)->fingerprint, first->fingerprint);

    // The cases break at different depths: text that doesn't parse, JSON of the wrong shape, a
    // missing or mistyped field, and a string that isn't base64.
    struct Case {
        const char* name;
        std::string text;
    } malformed[] = {
        {"cert not base64", R"({"cert":"not base64!","keyProtected":"AAAA"})"},
        {"no key", R"({"cert":"AAAA"})"},
        {"not an object", "[]"},
        {"not JSON", "{"},
        {"cert not a string", R"({"cert":1,"keyProtected":"AAAA"})"},
    };
    for (const auto& c : malformed) {
        // A fresh capture for each case, so a warning logged by an earlier one can't satisfy this
        // check.
        LogCapture logs;
        disk.add_file(kDir / "identity.json", c.text);
        auto id = load_or_create_identity(disk, kDir, protection);
        ASSERT_TRUE(id.ok()) << c.name;
        EXPECT_NE(id->fingerprint, first->fingerprint) << c.name;
        EXPECT_TRUE(logs.contains({"WARN", "phone link identity unreadable; replacing it"})) << c.name;
        EXPECT_NE(*disk.contents(kDir / "identity.json"), c.text) << c.name;
    }
}

TEST(PhoneIdentity, AReadFailureLeavesTheFileAndFailsTheLoad) {
    platform::fake::FakeDataProtection protection;
    MemoryDisk disk;
    auto first = load_or_create_identity(disk, kDir, protection);
    ASSERT_TRUE(first.ok());
    const std::string good = *disk.contents(kDir / "identity.json");

    for (std::errc e : {std::errc::permission_denied, std::errc::io_error, std::errc::too_many_files_open}) {
        disk.fail(MemoryDisk::Op::open, kDir / "identity.json", e);
        auto id = load_or_create_identity(disk, kDir, protection);
        EXPECT_FALSE(id.ok());
        EXPECT_EQ(*disk.contents(kDir / "identity.json"), good);
        // Needed after the last round too: otherwise the next load would stop at the open and
        // never reach the unsealing step.
        disk.clear_failures();
    }
    // A key that cannot be unsealed is not a reason to unpair every device.
    protection.unprotect_error = "the protection key is unreadable";
    auto sealed = load_or_create_identity(disk, kDir, protection);
    ASSERT_FALSE(sealed.ok());
    EXPECT_NE(sealed.error().find("the protection key is unreadable"), std::string::npos);
    EXPECT_EQ(*disk.contents(kDir / "identity.json"), good);
    protection.unprotect_error.reset();
    // The same file loads once the protection works again, so the failed attempts did no lasting
    // harm.
    EXPECT_EQ(load_or_create_identity(disk, kDir, protection)->fingerprint, first->fingerprint);

    // A write that fails when an identity must be made fails the load.
    MemoryDisk empty;
    empty.fail(MemoryDisk::Op::replace, kDir / "identity.json", std::errc::no_space_on_device);
    EXPECT_FALSE(load_or_create_identity(empty, kDir, protection).ok());
}

TEST(PhoneIdentity, AClearKeyFromAnOlderFileIsKeptAndRewrittenSealed) {
    platform::fake::FakeDataProtection protection;
    MemoryDisk disk;
    auto id = create_identity();
    ASSERT_TRUE(id.ok());
    json::Ordered old = json::Ordered::object();
    old["cert"] = base64_encode(id->cert_der);
    old["key"] = base64_encode(id->key_der);
    disk.add_file(kDir / "identity.json", json::pretty(old));

    auto loaded = load_or_create_identity(disk, kDir, protection);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->fingerprint, id->fingerprint);
    EXPECT_EQ(loaded->key_der, id->key_der);
    // Read straight after the first load, which shows that loading itself rewrites the file. The
    // load below then has only the sealed key to work from.
    auto doc = *json::parse(*disk.contents(kDir / "identity.json"));
    EXPECT_FALSE(doc.contains("key"));
    ASSERT_TRUE(doc.contains("keyProtected"));
    EXPECT_EQ(load_or_create_identity(disk, kDir, protection)->key_der, id->key_der);
}

TEST(PhoneDevices, FileFormatAndReadingRules) {
    // The three empty values are last_seen_ms, last_ip and action_key. Encoding leaves them out
    // instead of writing null.
    Device bare{"0011223344556677", "Pixel", "KEY", 1700000000000, {}, {}, {}};
    EXPECT_EQ(encode_devices({}), "[]");
    EXPECT_EQ(encode_devices({bare}),
              "[\n  {\n    \"id\": \"0011223344556677\",\n    \"name\": \"Pixel\",\n    \"key\": \"KEY\",\n"
              "    \"pairedAtMs\": 1700000000000\n  }\n]");
    Device full = bare;
    full.last_seen_ms = 5;
    full.last_ip = "192.168.1.9";
    full.action_key = "AKEY";
    auto back = parse_devices(encode_devices({full, bare}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, (std::vector<Device>{full, bare}));

    // Null counts as absent for an optional field, while the list below shows that a null
    // pairedAtMs is refused.
    auto nulls = parse_devices(R"([{"id":"a","name":"n","key":"k","pairedAtMs":1,"lastIp":null,"other":true}])");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE((*nulls)[0].last_ip.has_value());
    for (const char* bad :
         {R"([{"id":"a","name":"n","key":"k"}])", R"([{"id":"a","name":"n","key":"k","pairedAtMs":null}])",
          R"({"id":"a"})", R"([1])", R"([{"id":2,"name":"n","key":"k","pairedAtMs":1}])"}) {
        EXPECT_FALSE(parse_devices(bad).ok()) << bad;
    }
    MemoryDisk disk;
    disk.add_file(kDir / "devices.json", R"([{"id":"a","name":"n","key":"k"}])");
    // Unlike parse_devices, loading reports no error for a malformed file and gives an empty list;
    // the save that follows overwrites that file.
    EXPECT_TRUE(load_devices(disk, kDir).empty());
    ASSERT_TRUE(save_devices(disk, kDir, {bare}).ok());
    EXPECT_EQ(load_devices(disk, kDir), std::vector<Device>{bare});
    disk.fail(MemoryDisk::Op::replace, kDir / "devices.json", std::errc::read_only_file_system);
    EXPECT_FALSE(save_devices(disk, kDir, {}).ok());
}

TEST(PhoneDevices, NamesLoseControlAndDirectionCharacters) {
    // The limit is 40 characters, not bytes: 39 letters and two accented ones keep the first
    // accented letter, giving 40 characters in 41 bytes. Unwanted characters are removed, not
    // replaced by spaces. The literal after \x85 is split because "caf" would otherwise be read as
    // more hex digits.
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string(50, 'a'), std::string(40, 'a')},
        {"Ann\t's\nphone", "Ann'sphone"},
        {"", ""},
        {"\x01\x7f", ""},
        {"\u202Eenohp\u202C lla\u2066x\u2069", "enohp llax"},
        {"\xc2\x85"
         "caf\xc3\xa9 \xf0\x9f\x93\xb1",
         "caf\xc3\xa9 \xf0\x9f\x93\xb1"},
        {std::string(39, 'a') + "\xc3\xa9\xc3\xa9", std::string(39, 'a') + "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
}
