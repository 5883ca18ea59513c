/*
 * Checks the Linux versions of key-file encryption, the random source, the user-presence check and
 * the network address list against the real file system and machine. The encryption tests each
 * work in their own temporary home, where a blob made by protect must come back from unprotect
 * only with the same key file, label and bytes. Results are tested with ok() before they are
 * dereferenced, so a failure ends the test with its error text.
 */
#include "platform/linux/protect_linux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/linux/network_linux.hpp"
#include "platform/linux/presence_linux.hpp"
#include "tests/platform/platform_test_util.hpp"

namespace tallyhand::platform {
namespace {
using testing::file_mode;
using testing::TempDir;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
constexpr std::string_view kLabel = "tallyhand-remote-keys-v01";

TEST(DataProtection, RoundTripsUnderTheSameKeyAndLabel) {
    TempDir home;
    KeyFileProtection a(home.path() / "keys");
    for (std::string_view plain :
         {std::string_view(""), std::string_view("k"), std::string_view("32-byte secret scalar goes here!")}) {
        auto blob = a.protect(bytes(plain), kLabel);
        ASSERT_TRUE(blob.ok()) << blob.error();
        // Overhead is fixed at 1 + 12 + 16 = 29 bytes, so the empty text gives a 29-byte blob and
        // the 32-byte one gives 61.
        EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
        // A second instance (the next start) reads the same key file.
        KeyFileProtection b(home.path() / "keys");
        auto back = b.unprotect(*blob, kLabel);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, bytes(plain));
    }
    EXPECT_EQ(file_mode(home.path() / "keys"), 0700u);
    EXPECT_EQ(file_mode(home.path() / "keys" / "user.key"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(home.path() / "keys" / "user.key"), 32u);
}

TEST(DataProtection, RefusesAnotherLabelAnotherKeyAndEveryAlteredByte) {
    TempDir home;
    KeyFileProtection p(home.path() / "keys");
    auto blob = p.protect(bytes("secret"), kLabel);
    ASSERT_TRUE(blob.ok());
    EXPECT_FALSE(p.unprotect(*blob, "tallyhand-remote-keys-v02").ok());
    EXPECT_FALSE(p.unprotect(*blob, "").ok());
    KeyFileProtection other(home.path() / "other-user");
    EXPECT_FALSE(other.unprotect(*blob, kLabel).ok());

    // Flipping the lowest bit of each of the 35 bytes in turn shows that no position, the first
    // byte included, can change unnoticed.
    for (std::size_t i = 0; i < blob->size(); ++i) {
        Bytes bad = *blob;
        bad[i] ^= 0x01;
        EXPECT_FALSE(p.unprotect(bad, kLabel).ok()) << "byte " << i;
    }
    // 28 is one short of the 29 bytes that even an empty text needs; blob->size() - 1 loses just
    // the last byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{28}, blob->size() - 1}) {
        Bytes cut(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(p.unprotect(cut, kLabel).ok()) << "length " << keep;
    }
}

TEST(DataProtection, NeverTrustsAKeyFileOthersCanRead) {
    TempDir home;
    KeyFileProtection p(home.path() / "keys");
    auto blob = p.protect(bytes("secret"), kLabel);
    ASSERT_TRUE(blob.ok());
    // The mode is loosened after p has already used the key, so the refusals below must come from
    // a check at use, not only at creation.
    ASSERT_EQ(::chmod((home.path() / "keys" / "user.key").c_str(), 0644), 0);
    auto r = p.unprotect(*blob, kLabel);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("readable by others"), std::string::npos);
    EXPECT_FALSE(p.protect(bytes("x"), kLabel).ok());
}

TEST(RandomSource, GivesTheAskedLengthAndDifferentBytes) {
    std::set<Bytes> seen;
    for (std::size_t n : {0u, 1u, 8u, 18u, 32u, 300u, 70000u}) {
        auto r = random_bytes(os_random(), n);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), n);
        if (n >= 8) {
            EXPECT_TRUE(seen.insert(*r).second);
        }
        // One random byte is zero once in 256 draws, so short results are left out; 32 zero bytes
        // by chance are practically impossible.
        if (n >= 32) {
            EXPECT_FALSE(std::all_of(r->begin(), r->end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}

TEST(UserPresence, ThisMachineReportsNoVerifierWithTheUsersSentence) {
    auto r = user_presence().verify("Reply to Tallyhand on DESK");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kPresenceNotSetUp);
    // size() counts bytes, so any rewording of the sentence that changes its length must change
    // this number too.
    EXPECT_EQ(r.error().size(), 161u);
}

TEST(NetworkInfo, ListsTheLoopbackAddressWithItsNumber) {
    auto list = network_info().unicast_addresses();
    ASSERT_TRUE(list.ok()) << list.error();
    auto it = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) { return a.text == "127.0.0.1"; });
    ASSERT_NE(it, list->end());
    EXPECT_FALSE(it->ipv6);
    // The number holds the first octet in its highest byte: 127 is 0x7F and the final 1 is 0x01,
    // whatever the machine's byte order.
    EXPECT_EQ(it->ipv4, 0x7F000001u);
    EXPECT_FALSE(it->adapter.empty());
}

}  // namespace
}  // namespace tallyhand::platform
