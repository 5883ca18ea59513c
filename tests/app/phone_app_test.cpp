// The phone app package beside the program: which manifest wins, what a
// manifest must hold, and the description devices are told.
#include "app/phone/app_package.hpp"

#include <gtest/gtest.h>

#include "core/common/json.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;

namespace {

// Round brackets matter: with braces this would be a two-character string. The value isn't the
// hash of the test files, so finding a package checks the form of the hash and not the content.
const std::string kHash(64, 'a');

// Joins raw text without escaping, so a case can put in broken values. A backslash in the file
// name must already be escaped for JSON, and extra has to begin with its own comma.
std::string manifest(const std::string& file, std::uint64_t size, const std::string& sha = kHash,
                     const std::string& extra = "") {
    return R"({"versionCode":7,"versionName":"1.2.0","file":")" + file + R"(","size":)" + std::to_string(size) +
           R"(,"sha256":")" + sha + "\"" + extra + "}";
}

}  // namespace

// The "_up_" folder is tried before the plain one, and a candidate that fails its checks is passed
// over without ending the search.
TEST(PhoneApp, FirstUsableCandidateWins) {
    test::MemoryDisk disk;
    disk.add_file("/res/_up_/mobile/dist/remote.json", manifest("up.apk", 10));
    disk.add_file("/res/_up_/mobile/dist/up.apk", std::string(10, 'u'));
    disk.add_file("/res/mobile/dist/remote.json", manifest("app.apk", 5));
    disk.add_file("/res/mobile/dist/app.apk", std::string(5, 'm'));
    test::LogCapture logs;
    auto app = find_phone_app(disk, std::filesystem::path("/res"));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->path, "/res/_up_/mobile/dist/up.apk");
    EXPECT_TRUE(logs.contains({"phone app ready to hand out (R-66.10)", "version=7", "name=1.2.0"}));

    // The first no longer matches its size: the second is used.
    disk.add_file("/res/_up_/mobile/dist/up.apk", std::string(11, 'u'));
    app = find_phone_app(disk, std::filesystem::path("/res"));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->path, "/res/mobile/dist/app.apk");
    EXPECT_EQ(app->size, 5u);
    EXPECT_FALSE(find_phone_app(disk, std::nullopt).has_value());
    EXPECT_FALSE(find_phone_app(disk, std::filesystem::path("/elsewhere")).has_value());
}

TEST(PhoneApp, ManifestRules) {
    test::MemoryDisk disk;
    // Both files exist with the size the manifests give, so the refusal of ".hidden" comes from
    // its name.
    disk.add_file("/d/app.apk", std::string(1000, 'x'));
    disk.add_file("/d/.hidden", std::string(1000, 'x'));
    struct Case {
        std::string text;
        bool usable;
    };
    // A hash may be in capitals and unknown members are ignored, but each required member must be
    // there with the right type. "../d/app.apk" would lead back to the real file and is refused
    // for its path. The size must match exactly (999 against 1000 fails), and a repeated key makes
    // the manifest unusable.
    const std::vector<Case> cases = {
        {manifest("app.apk", 1000), true},
        {manifest("app.apk", 1000, std::string(64, 'F')), true},
        {manifest("app.apk", 1000, kHash, R"(,"channel":"beta")"), true},
        {manifest("app.apk", 999), false},
        {manifest("app.apk", 0), false},
        {manifest("../d/app.apk", 1000), false},
        {manifest("a\\\\pp.apk", 1000), false},
        {manifest(".hidden", 1000), false},
        {manifest("", 1000), false},
        {manifest("app.apk", 1000, std::string(63, 'a')), false},
        {manifest("app.apk", 1000, std::string(63, 'a') + "g"), false},
        {R"({"versionCode":7,"versionName":"1.2.0","file":"app.apk","size":1000})", false},
        {R"({"versionCode":"7","versionName":"1.2.0","file":"app.apk","size":1000,"sha256":")" + kHash + "\"}", false},
        {R"({"versionCode":-7,"versionName":"1.2.0","file":"app.apk","size":1000,"sha256":")" + kHash + "\"}", false},
        {R"({"versionCode":7,"versionCode":8,"versionName":"1.2.0","file":"app.apk","size":1000,"sha256":")" + kHash +
             "\"}",
         false},
        {"[]", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(phone_app_in(disk, "/d", c.text).has_value(), c.usable) << c.text;

    // The size limit is 200 MiB, checked before the file is looked at.
    EXPECT_FALSE(phone_app_in(disk, "/d", manifest("app.apk", 209'715'201)).has_value());
}

TEST(PhoneApp, DescriptionKeysInOrderWithTheHashAsWritten) {
    // The hash mixes capitals and small letters, so any change of case would show in the result.
    PhoneApp app{"1.2.0", std::string(32, 'A') + std::string(32, 'b'), "/d/secret-name.apk", 7, 1000};
    // Compares text and not values, so the key order counts. The path stays out, which keeps the
    // PC's file name from the devices.
    EXPECT_EQ(json::compact(phone_app_manifest_json(app)),
              R"({"sha256":")" + app.sha256 + R"(","size":1000,"versionCode":7,"versionName":"1.2.0"})");
}
