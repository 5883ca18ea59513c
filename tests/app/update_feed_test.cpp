#include "app/desktop/update_feed.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "core/common/environment.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

// ---- versions, feed fields, links and names ----

TEST(UpdateVersions, ParseAndCompare) {
    const std::pair<const char*, std::vector<std::uint64_t>> parsed[] = {
        {"0.1.170", {0, 1, 170}},
        {"0.1.170.0", {0, 1, 170, 0}},
        {"0.1.170-beta+7", {0, 1, 170}},
        {"1.2+build", {1, 2}},
        {" 2 . x .3", {2, 0, 3}},
        {"99999999999999999999.1", {0, 1}},
        {"", {0}},
    };
    for (const auto& [text, want] : parsed) EXPECT_EQ(parse_version(text), want) << text;

    const std::pair<const char*, bool> newer[] = {
        {"0.1.170", false}, {"0.1.170.0", false}, {"0.1.170-beta+7", false}, {"0.1.169", false},
        {"0.1.171", true},  {"1.2", true},        {"0.1.170.1", true},       {"garbage", false},
    };
    for (const auto& [offered, want] : newer) EXPECT_EQ(is_newer_version(offered, "0.1.170"), want) << offered;
}

TEST(UpdateFeed, FieldsByTheFeedRules) {
    const std::string sha(64, 'A');
    auto info = update_info_from_feed("{\"version\": \" 0.2.0 \", \"url\": \"u\", \"sha256\": \"" + sha +
                                      "\", \"size\": 12, \"notes\": \"n\", \"other\": 1}");
    EXPECT_EQ(info, (UpdateInfo{"0.2.0", "u", std::string(64, 'a'), "n", 12}));

    const std::pair<const char*, std::uint64_t> sizes[] = {{"0", 0}, {"-1", 0}, {"1.5", 0}, {"\"12\"", 0}, {"7", 7}};
    for (const auto& [size, want] : sizes) {
        EXPECT_EQ(update_info_from_feed(std::string("{\"size\": ") + size + "}").size, want) << size;
    }
    EXPECT_EQ(update_info_from_feed("[1, 2]"), UpdateInfo{});
    EXPECT_EQ(update_info_from_feed("{\"version\": 1}").version, "");

    EXPECT_EQ(feed_text("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(feed_text("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(UpdateFeed, LoopbackOverrideIsParsedNotPrefixed) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/latest.json", true},
        {"http://127.0.0.1:80@evil.example/latest.json", false},
        {"http://127.0.0.1:8080@evil.example/", false},
        {"http://127.0.0.10:8080/latest.json", false},
        {"http://127.0.0.1:/latest.json", false},
        {"https://127.0.0.1:8080/latest.json", false},
        {"http://localhost:8080/latest.json", false},
        {"http://127.0.0.1:8080 /x", false},
        {"", false},
    };
    for (const auto& [value, accepted] : cases) {
        EXPECT_EQ(update_feed_override(Environment{{kUpdateFeedEnv, value}}).has_value(), accepted) << value;
    }
    EXPECT_FALSE(update_feed_override(Environment{}));
}

TEST(UpdateFeed, InstallerLinksMustBeOnTheSite) {
    const std::string site = "https://download.mossfield.com/tallyhand/";
    const std::tuple<const char*, bool, bool> cases[] = {
        {"https://download.mossfield.com/tallyhand/tallyhand-0.2.0-setup.exe", false, true},
        {"https://DOWNLOAD.mossfield.com/tallyhand/x.exe", false, true},
        {"https://download.mossfield.com:443/tallyhand/x.exe", false, true},
        {"https://download.mossfield.com.evil.example/tallyhand/x.exe", false, false},
        {"https://download.mossfield.com@evil.example/tallyhand/x.exe", false, false},
        {"https://user:pw@download.mossfield.com/tallyhand/x.exe", false, false},
        {"http://download.mossfield.com/tallyhand/x.exe", false, false},
        {"https://download.mossfield.com:8443/tallyhand/x.exe", false, false},
        {"https://download.mossfield.com/other/x.exe", false, false},
        {"https://download.mossfield.com/tallyhand/../other/x.exe", false, false},
        {"", false, false},
        {"http://127.0.0.1:9/x.exe", false, false},
        {"http://127.0.0.1:9/x.exe", true, true},
        {"http://u@127.0.0.1:9/x.exe", true, false},
        {"http://127.0.0.1:9@evil.example/x.exe", true, false},
    };
    for (const auto& [url, loopback, ok] : cases) {
        EXPECT_EQ(is_allowed_update_link(url, site, loopback), ok) << url << " loopback=" << loopback;
    }
}

TEST(UpdateInstaller, FileNameOnlyFromPlainVersions) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0.1.171", "tallyhand-0.1.171-setup.exe"},
        {"1.0.0-rc.1+b7", "tallyhand-1.0.0-rc.1+b7-setup.exe"},
        {"../../evil", std::nullopt},
        {"1..2", std::nullopt},
        {"1/2", std::nullopt},
        {"1\\2", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {std::string(64, '1'), "tallyhand-" + std::string(64, '1') + "-setup.exe"},
        {std::string(65, '1'), std::nullopt},
    };
    for (const auto& [version, want] : cases) EXPECT_EQ(installer_file_name(version), want) << version;
}

TEST(UpdateInstaller, ProgressStepsOfFiveCappedAt99) {
    auto publish = [](std::uint64_t size, std::uint64_t chunk) {
        DownloadProgress p(size);
        std::vector<int> out;
        for (std::uint64_t got = chunk; got < size + chunk; got += chunk) {
            if (auto v = p.on_received(std::min(got, size))) out.push_back(*v);
        }
        return out;
    };
    EXPECT_EQ(publish(1000, 100), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 99}));
    auto fine = publish(1000, 1);
    // From 95 the cap of 99 never gets 5 higher: 5, 10, ..., 95.
    EXPECT_EQ(fine.size(), 19u);
    EXPECT_EQ(fine.front(), 5);
    EXPECT_EQ(fine.back(), 95);
    EXPECT_EQ(publish(1000, 30).front(), 6) << "published when at least 5 above the last";
    DownloadProgress huge(UINT64_MAX);
    EXPECT_EQ(huge.on_received(UINT64_MAX), std::optional<std::uint8_t>(99)) << "no overflow";
}
