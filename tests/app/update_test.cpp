/*
 * Runs the updater against recording doubles: a fake HTTP client serves the feed and the
 * installer, a fake launcher records starts, and sleeps, exits and UI refreshes are written down
 * instead of happening. The fixture lays out an installed copy in a temporary folder and wires the
 * doubles into one updater. An install works on the offer left by an earlier successful check, so
 * install tests first publish a valid offer, then change or hold the download and compare the
 * error, the state and the recorded events.
 */
#include "app/desktop/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/data/world.hpp"
#include "platform/fake/fake_http.hpp"
#include "platform/fake/fake_process.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::LogCapture;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// ---- recording doubles ----

std::string sha256_of(std::string_view bytes) {
    unsigned char d[32];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", d[i]);
        out += hex;
    }
    return out;
}

// The values are pasted in unescaped, so a quote in an argument would break the JSON. The size
// goes in without quotes, which lets a test send 0, -1 or 1.5 as a number.
std::string feed_doc(const std::string& version, const std::string& url, const std::string& sha,
                     const std::string& size, const std::string& notes = "Fixes.") {
    return "{\"version\": \"" + version + "\", \"url\": \"" + url + "\", \"sha256\": \"" + sha +
           "\", \"size\": " + size + ", \"notes\": \"" + notes + "\"}";
}

// The loopback feed the fixture points the updater at; requests to it reach
// the recording client, never the network.
const std::string kFeedBase = "http://127.0.0.1:47999";
std::string url(const std::string& path) { return kFeedBase + path; }

// An installed copy, a loopback feed and recording doubles.
class UpdateFixture : public testing::Test {
protected:
    UpdateFixture() {
        write_file(tmp / "app" / "tallyhand.exe", "");
        // The uninstaller beside the program marks an installed copy; when
        // OnlyAnInstalledCopyChecks removes it, the updater refuses to check.
        write_file(tmp / "app" / "uninstall.exe", "");
        system.exe = tmp / "app" / "tallyhand.exe";
        UpdateDeps d;
        d.system = &system;
        d.launcher = &launcher;
        d.http = server;
        // The state is read before mu is taken, so this callback never holds mu while calling the
        // updater. It reaches the updater through the member, which is set last, so it must not
        // run before then.
        d.refresh_ui = [this] {
            auto s = updater->snapshot();
            std::lock_guard lk(mu);
            refreshes.emplace_back(std::string(s.state), s.progress);
        };
        // The number of starts made so far goes into the text, so "exit 0 after 1" proves that the
        // installer was started before the exit was asked for.
        d.exit_app = [this](int code) {
            std::lock_guard lk(mu);
            events.push_back("exit " + std::to_string(code) + " after " + std::to_string(launcher.calls().size()));
        };
        d.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard lk(mu);
            events.push_back("sleep " + std::to_string(ms.count()) + " after " +
                             std::to_string(launcher.calls().size()));
        };
        d.download_dir = [this] { return tmp / "private" / "tallyhand-update"; };
        d.site = std::string(kDownloadSite);
        d.default_feed = d.site + "latest.json";
        d.feed_override = update_feed_override(Environment{{kUpdateFeedEnv, url("/latest.json")}});
        // Kept so that a test can change one dependency and build a second updater; the copied
        // callbacks still point at this fixture.
        deps = d;
        updater = std::make_unique<Updater>(d);
    }

    // Offers `installer` as version 0.1.171 and checks, so an install can start.
    void offer(const std::string& installer, const std::string& version = "0.1.171") {
        server->route(url("/setup.exe"), {200, installer, 100});
        // Size and hash come from the bytes given here, so the offer is valid. A test that wants a
        // bad download routes /setup.exe again after this call and leaves the feed alone.
        server->route(url("/latest.json"), {200, feed_doc(version, url("/setup.exe"), sha256_of(installer),
                                                          std::to_string(installer.size()))});
        auto r = updater->check_for_update();
        // A failed ASSERT leaves only this helper; the test that called it goes on, without a
        // usable offer.
        ASSERT_TRUE(r.ok()) << r.error();
        refreshes.clear();
    }

    TempDir tmp;
    std::shared_ptr<platform::fake::FakeHttpClient> server = std::make_shared<platform::fake::FakeHttpClient>();
    UpdateDeps deps;  // as the updater was built
    platform::fake::FakeSystemInfo system;
    platform::fake::FakeLauncher launcher;
    std::mutex mu;
    std::vector<std::pair<std::string, int>> refreshes;
    std::vector<std::string> events;  // sleeps and exit requests, with the starts made before them
    // Declared last and so destroyed first: its dependencies hold plain pointers to system and
    // launcher, and callbacks that use mu and the vectors.
    std::unique_ptr<Updater> updater;
};

}  // namespace

// ---- checks against the loopback feed (a recording client) ----

TEST_F(UpdateFixture, OnlyAnInstalledCopyChecks) {
    fs::remove(tmp / "app" / "uninstall.exe");
    auto r = updater->check_for_update();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "this copy can't update itself; update it the way you installed it");
    EXPECT_EQ(server->hits(url("/latest.json")), 0);
    // The test program has no uninstall.exe beside it either.
    EXPECT_FALSE(start_update_thread(std::make_shared<Updater>(default_update_deps(World(Environment{}, tmp.path())))));
}

TEST_F(UpdateFixture, FeedValidationTexts) {
    const std::string sha(64, 'a');
    const std::string setup_url = url("/setup.exe");
    const std::string no_valid = "the update has no valid size or SHA-256";
    const std::string off_site = "the update link is not on the download site";
    // The first rows keep a good link and spoil the hash or the size: 63 digits, a 64th character
    // that is no hex digit, a size that is zero, negative or fractional. The array has no link and
    // no hash, yet gets the link error, so the link is judged first. In the row with an @, the
    // loopback address is only user information; the host is what follows.
    const std::pair<std::string, std::string> cases[] = {
        {feed_doc("0.1.171", setup_url, std::string(63, 'a'), "10"), no_valid},
        {feed_doc("0.1.171", setup_url, std::string(63, 'a') + "g", "10"), no_valid},
        {feed_doc("0.1.171", setup_url, sha, "0"), no_valid},
        {feed_doc("0.1.171", setup_url, sha, "-1"), no_valid},
        {feed_doc("0.1.171", setup_url, sha, "1.5"), no_valid},
        {feed_doc("0.1.170", setup_url, sha, "0"), no_valid},  // checked before the versions
        {"[1, 2, 3]", off_site},
        {feed_doc("0.1.171", "https://evil.example/tallyhand/x.exe", sha, "10"), off_site},
        {feed_doc("0.1.171", "http://127.0.0.1:1@evil.example/x.exe", sha, "10"), off_site},
        {feed_doc("0.1.171", "http://localhost:1/x.exe", sha, "10"), off_site},
    };
    for (const auto& [body, want] : cases) {
        server->route(url("/latest.json"), {200, body});
        auto r = updater->check_for_update();
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error(), want) << body;
        EXPECT_EQ(updater->update_view(), std::nullopt);
    }

    server->route(url("/latest.json"), {200, "{\"version\": "});
    auto bad_json = updater->check_for_update();
    ASSERT_FALSE(bad_json.ok());
    EXPECT_THAT(bad_json.error(), HasSubstr("line 1"));

    // The padding alone is 10 MiB, or 10485760 bytes, and the JSON around it adds 11 more, so the
    // body is just over the limit for a feed.
    server->route(url("/latest.json"), {200, "{\"pad\": \"" + std::string(10u * 1024 * 1024, 'x') + "\"}"});
    auto big = updater->check_for_update();
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "response too big for into_string");

    server->route(url("/latest.json"), {404, "gone"});
    auto missing = updater->check_for_update();
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("404"));
    EXPECT_TRUE(refreshes.empty()) << "failed checks change nothing";
}

TEST_F(UpdateFixture, OfferLifecycle) {
    LogCapture logs;
    const std::string setup_url = url("/setup.exe");
    const std::string sha(64, 'B');
    // The feed starts with a UTF-8 byte order mark, which must not upset the parser. The hash
    // arrives in capitals and is stored in lower case.
    server->route(url("/latest.json"), {200, "\xEF\xBB\xBF" + feed_doc("0.1.171", setup_url, sha, "10")});
    auto first = updater->check_for_update();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, std::optional<std::string>("0.1.171"));
    EXPECT_EQ(updater->update_view(), (UpdateStatus{"0.1.171", "Fixes.", 10, "available", 0, std::nullopt}));
    EXPECT_EQ(updater->snapshot().info->sha256, std::string(64, 'b'));
    EXPECT_TRUE(logs.contains({"update available (R-71)", "0.1.171"}));

    // The same version again: only the offer's fields change, a failure stays.
    updater->set_update_state("failed", 0, "earlier failure");
    server->route(url("/latest.json"), {200, feed_doc("0.1.171", setup_url, sha, "10", "Better notes.")});
    ASSERT_TRUE(updater->check_for_update().ok());
    EXPECT_EQ(updater->update_view(),
              (UpdateStatus{"0.1.171", "Better notes.", 10, "failed", 0, std::string("earlier failure")}));

    // Another version resets the state.
    server->route(url("/latest.json"), {200, feed_doc("0.1.172", setup_url, sha, "10")});
    ASSERT_TRUE(updater->check_for_update().ok());
    EXPECT_EQ(updater->update_view(), (UpdateStatus{"0.1.172", "Fixes.", 10, "available", 0, std::nullopt}));

    // Nothing newer: the offer disappears.
    for (const char* v : {"0.1.170", "0.1.170.0"}) {
        server->route(url("/latest.json"), {200, feed_doc(v, setup_url, sha, "10")});
        auto none = updater->check_for_update();
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(*none, std::nullopt) << v;
        EXPECT_EQ(updater->update_view(), std::nullopt) << v;
    }
    EXPECT_TRUE(logs.contains({"up to date (R-71)", "0.1.170"}));
    EXPECT_EQ(refreshes.size(), 5u) << "every finished check refreshes the UI";
}

TEST_F(UpdateFixture, PeriodicChecksWaitAndLogFailures) {
    LogCapture logs;
    server->route(url("/latest.json"), {500, "broken"});
    std::vector<long> waits;
    // The callback stands in for the waiting, so no time passes. The loop waits, checks and waits
    // again until the callback returns false: the third wait ends it, after two checks. A failed
    // check neither stops the loop nor shortens the next wait of 21600 seconds, six hours.
    updater->run_checks([&](std::chrono::seconds s) {
        waits.push_back(static_cast<long>(s.count()));
        return waits.size() < 3;
    });
    EXPECT_EQ(waits, (std::vector<long>{5, 21600, 21600}));
    EXPECT_EQ(server->hits(url("/latest.json")), 2);
    EXPECT_TRUE(logs.contains({"update check failed (R-71)", "500"}));

    // A feed elsewhere than on the loopback address is no override.
    deps.feed_override = update_feed_override(Environment{{kUpdateFeedEnv, "http://elsewhere.example:1/latest.json"}});
    Updater elsewhere(deps);
    waits.clear();
    // Returning false at the first wait ends the loop before a check, so the default feed is not
    // asked. Without an override that wait is 60 seconds, not 5.
    elsewhere.run_checks([&](std::chrono::seconds s) {
        waits.push_back(static_cast<long>(s.count()));
        return false;
    });
    EXPECT_EQ(waits, (std::vector<long>{60}));
}

// ---- installing ----

TEST_F(UpdateFixture, InstallDownloadsVerifiesStartsAndExits) {
    LogCapture logs;
    std::string installer(1000, '\0');
    // As 7 and 256 share no factor, every byte value occurs, zero and line ends included, so a
    // text conversion on the way to the disk would show in the comparison.
    for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7);
    offer(installer);

    auto r = updater->update_install();
    ASSERT_TRUE(r.ok()) << r.error();

    const fs::path file = tmp / "private" / "tallyhand-update" / "tallyhand-0.1.171-setup.exe";
    EXPECT_EQ(read_file(file), installer);
    auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, platform::fake::FakeLauncher::Call::detached);
    EXPECT_EQ(calls[0].job.program, file.string());
    EXPECT_EQ(calls[0].job.args, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
    // Both texts end in 1: the start comes first, then a pause of 300 ms, then the exit with code
    // 0.
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 300 after 1", "exit 0 after 1"}));
    // The feed within 30 s and 10 MiB; the installer without a time limit and
    // one byte beyond its size, so a longer one shows. Plain http only because
    // the feed is on the loopback address.
    auto requests = server->calls();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, url("/latest.json"));
    EXPECT_EQ(requests[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(requests[0].max_body, 10u * 1024 * 1024);
    EXPECT_EQ(requests[1].url, url("/setup.exe"));
    EXPECT_EQ(requests[1].timeout, std::chrono::seconds(0));
    EXPECT_EQ(requests[1].max_body, installer.size() + 1);
    for (const auto& r : requests) EXPECT_TRUE(r.allow_plain_http) << r.url;
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(logs.contains({"update checked; running the installer (R-71)", "0.1.171"}));

    // "downloading" from 0, rising in steps of at least 5 up to at most 99,
    // then "installing" at 100.
    ASSERT_GE(refreshes.size(), 3u);
    EXPECT_EQ(refreshes.front(), (std::pair<std::string, int>{"downloading", 0}));
    EXPECT_EQ(refreshes.back(), (std::pair<std::string, int>{"installing", 100}));
    // Covers the refreshes between the first and the last. Progress of 0, 50, 99, 100 would pass;
    // 95 followed by 99 would not, as that step is only 4.
    for (std::size_t i = 1; i + 1 < refreshes.size(); ++i) {
        EXPECT_EQ(refreshes[i].first, "downloading");
        EXPECT_GE(refreshes[i].second, refreshes[i - 1].second + 5);
        EXPECT_LE(refreshes[i].second, 99);
    }
    EXPECT_EQ(refreshes[refreshes.size() - 2].second, 99);
}

TEST_F(UpdateFixture, InstallFailuresAreReportedThreeWays) {
    const std::string installer(1000, 'i');
    std::string one_off = installer;
    one_off[500] = 'j';
    struct Case {
        std::string served;
        std::string version;
        bool launcher_fails;
        std::string error;
    };
    // The 6000-byte body is reported as 1001 bytes because reading stops one byte past the
    // promised 1000, enough to show that it is too long. The changed byte keeps the length, so
    // only the hash can tell. The version with slashes is accepted as an offer and refused only
    // when a file name is made from it. In the last row just the start fails.
    const Case cases[] = {
        {installer + "x", "0.1.171", false, "the download has the wrong size (1001 bytes, expected 1000)"},
        {installer + std::string(5000, 'x'), "0.1.171", false,
         "the download has the wrong size (1001 bytes, expected 1000)"},
        {installer.substr(0, 999), "0.1.171", false, "the download has the wrong size (999 bytes, expected 1000)"},
        {one_off, "0.1.171", false, "the download doesn't match its SHA-256"},
        {installer, "1.0/../../x", false, "the offered version can't be used as an installer file name"},
        {installer, "0.1.171", true, "could not start the installer: No such file or directory"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // The rows share one updater. A check for the same version keeps the failed state of the
        // row before, and the install must start all the same, so a failure can be retried.
        offer(installer, c.version);
        const fs::path file = tmp / "private" / "tallyhand-update" / "tallyhand-0.1.171-setup.exe";
        if (c.launcher_fails) launcher.script(file.string(), err(std::string("No such file or directory")));
        const auto starts_before = launcher.calls().size();
        server->route(url("/setup.exe"), {200, c.served, 100});
        auto r = updater->update_install();
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(updater->update_view(), (UpdateStatus{c.version, "Fixes.", 1000, "failed", 0, c.error}));
        EXPECT_EQ(refreshes.back(), (std::pair<std::string, int>{"failed", 0}));
        EXPECT_TRUE(logs.contains({"update failed (R-71)", c.error}));
        // A failed start comes after size and hash have passed, so for that row neither the starts
        // nor the file are checked.
        if (!c.launcher_fails) {
            EXPECT_EQ(launcher.calls().size(), starts_before);
            EXPECT_FALSE(fs::exists(file)) << "nothing unverified is kept";
        }
        EXPECT_TRUE(events.empty()) << "no exit after a failure";
    }
}

TEST_F(UpdateFixture, NoOfferNoInstall) {
    auto r = updater->update_install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no update to install");
    // The state is "available" even with no offer, so the state alone doesn't tell whether there
    // is something to install.
    EXPECT_EQ(updater->snapshot().state, "available");
    EXPECT_TRUE(refreshes.empty());
}

// Two installs at once: the second sees the first in progress and does
// nothing; a check meanwhile answers from memory.
TEST_F(UpdateFixture, ConcurrentInstallRunsOnce) {
    const std::string installer(1000, 'z');
    offer(installer);
    std::promise<void> release;
    // The future holds the response back until release is set, which keeps one install in the
    // middle of its download while the others are watched.
    server->route(url("/setup.exe"), {200, installer, 0, {}, release.get_future().share()});

    std::vector<std::thread> racers;
    std::vector<Result<void>> results(4, Result<void>{});
    std::atomic<int> returned{0};
    for (int i = 0; i < 4; ++i)
        racers.emplace_back([&, i] {
            results[i] = updater->update_install();
            ++returned;
        });
    EXPECT_TRUE(test::eventually([&] { return server->hits(url("/setup.exe")) > 0; }));
    // Everyone but the downloader returns while the download is held.
    EXPECT_TRUE(test::eventually([&] { return returned.load() == 3; }));
    // The offer has already fetched the feed, so the test compares with the count so far, not with
    // zero.
    int feed_hits = server->hits(url("/latest.json"));
    auto pending = updater->check_for_update();
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(*pending, std::optional<std::string>("0.1.171"));
    EXPECT_EQ(server->hits(url("/latest.json")), feed_hits) << "no request while installing";
    // Must come before the joins: the downloading thread can't return until its response is
    // released.
    release.set_value();
    for (auto& t : racers) t.join();

    for (const auto& r : results) EXPECT_TRUE(r.ok());
    EXPECT_EQ(server->hits(url("/setup.exe")), 1);
    EXPECT_EQ(launcher.calls().size(), 1u);
}
