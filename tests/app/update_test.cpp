#include "app/update.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "platform/fake/fake_process.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::EnvGuard;
using tallyhand::test::LogCapture;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// ---- a feed served on the loopback interface by the test itself ----

class LoopbackHttp {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::size_t chunk = 0;                      // send the body in pieces of this size
        std::chrono::milliseconds pause{0};          // between pieces
        std::shared_future<void> gate;              // wait for it before answering
    };

    LoopbackHttp() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttp() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void route(const std::string& path, Reply r) {
        std::lock_guard lk(mu_);
        routes_[path] = std::move(r);
    }
    int hits(const std::string& path) {
        std::lock_guard lk(mu_);
        return hits_[path];
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    static void send_all(int c, std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply r{404, "not here"};
        {
            std::lock_guard lk(mu_);
            ++hits_[path];
            if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
        }
        if (r.gate.valid()) r.gate.wait();
        send_all(c, "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n\r\n");
        std::size_t step = r.chunk ? r.chunk : r.body.size();
        for (std::size_t at = 0; at < r.body.size(); at += step) {
            send_all(c, std::string_view(r.body).substr(at, step));
            if (r.pause.count()) std::this_thread::sleep_for(r.pause);
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, int> hits_;
};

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

std::string feed_doc(const std::string& version, const std::string& url, const std::string& sha,
                     const std::string& size, const std::string& notes = "Fixes.") {
    return "{\"version\": \"" + version + "\", \"url\": \"" + url + "\", \"sha256\": \"" + sha +
           "\", \"size\": " + size + ", \"notes\": \"" + notes + "\"}";
}

// An installed copy, a loopback feed and recording doubles.
class UpdateFixture : public testing::Test {
protected:
    UpdateFixture() : feed_env(kUpdateFeedEnv, server.url("/latest.json")) {
        write_file(tmp / "app" / "tallyhand.exe", "");
        write_file(tmp / "app" / "uninstall.exe", "");
        system.exe = tmp / "app" / "tallyhand.exe";
        UpdateDeps d;
        d.system = &system;
        d.launcher = &launcher;
        d.refresh_ui = [this] {
            auto s = updater->snapshot();
            std::lock_guard lk(mu);
            refreshes.emplace_back(std::string(s.state), s.progress);
        };
        d.exit_app = [this](int code) {
            std::lock_guard lk(mu);
            events.push_back("exit " + std::to_string(code) + " after " + std::to_string(launcher.calls().size()));
        };
        d.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard lk(mu);
            events.push_back("sleep " + std::to_string(ms.count()) + " after " + std::to_string(launcher.calls().size()));
        };
        d.download_dir = [this] { return tmp / "private" / "tallyhand-update"; };
        d.site = std::string(kDownloadSite);
        d.default_feed = d.site + "latest.json";
        updater = std::make_unique<Updater>(d);
    }

    // Offers `installer` as version 0.1.171 and checks, so an install can start.
    void offer(const std::string& installer, const std::string& version = "0.1.171") {
        server.route("/setup.exe", {200, installer, 100, std::chrono::milliseconds(2)});
        server.route("/latest.json", {200, feed_doc(version, server.url("/setup.exe"), sha256_of(installer),
                                                    std::to_string(installer.size()))});
        auto r = updater->check_for_update();
        ASSERT_TRUE(r.ok()) << r.error();
        refreshes.clear();
    }

    TempDir tmp;
    LoopbackHttp server;
    EnvGuard feed_env;
    platform::fake::FakeSystemInfo system;
    platform::fake::FakeLauncher launcher;
    std::mutex mu;
    std::vector<std::pair<std::string, int>> refreshes;
    std::vector<std::string> events;  // sleeps and exit requests, with the starts made before them
    std::unique_ptr<Updater> updater;
};

}  // namespace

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
    EXPECT_EQ(feed_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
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
        EnvGuard env(kUpdateFeedEnv, value);
        EXPECT_EQ(update_feed_override().has_value(), accepted) << value;
    }
    EnvGuard unset(kUpdateFeedEnv, std::nullopt);
    EXPECT_FALSE(update_feed_override());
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

// ---- checks against the loopback feed ----

TEST_F(UpdateFixture, OnlyAnInstalledCopyChecks) {
    fs::remove(tmp / "app" / "uninstall.exe");
    auto r = updater->check_for_update();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "this copy wasn't installed with Setup, so it can't update itself");
    EXPECT_EQ(server.hits("/latest.json"), 0);
    // The test program has no uninstall.exe beside it either.
    EXPECT_FALSE(start_update_thread());
}

TEST_F(UpdateFixture, FeedValidationTexts) {
    const std::string sha(64, 'a');
    const std::string url = server.url("/setup.exe");
    const std::string no_valid = "the update has no valid size or SHA-256";
    const std::string off_site = "the update link is not on the download site";
    const std::pair<std::string, std::string> cases[] = {
        {feed_doc("0.1.171", url, std::string(63, 'a'), "10"), no_valid},
        {feed_doc("0.1.171", url, std::string(63, 'a') + "g", "10"), no_valid},
        {feed_doc("0.1.171", url, sha, "0"), no_valid},
        {feed_doc("0.1.171", url, sha, "-1"), no_valid},
        {feed_doc("0.1.171", url, sha, "1.5"), no_valid},
        {feed_doc("0.1.170", url, sha, "0"), no_valid},  // checked before the versions
        {"[1, 2, 3]", off_site},
        {feed_doc("0.1.171", "https://evil.example/tallyhand/x.exe", sha, "10"), off_site},
        {feed_doc("0.1.171", "http://127.0.0.1:1@evil.example/x.exe", sha, "10"), off_site},
        {feed_doc("0.1.171", "http://localhost:1/x.exe", sha, "10"), off_site},
    };
    for (const auto& [body, want] : cases) {
        server.route("/latest.json", {200, body});
        auto r = updater->check_for_update();
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error(), want) << body;
        EXPECT_EQ(updater->update_view(), std::nullopt);
    }

    server.route("/latest.json", {200, "{\"version\": "});
    auto bad_json = updater->check_for_update();
    ASSERT_FALSE(bad_json.ok());
    EXPECT_THAT(bad_json.error(), HasSubstr("line 1"));

    server.route("/latest.json", {200, "{\"pad\": \"" + std::string(10u * 1024 * 1024, 'x') + "\"}"});
    auto big = updater->check_for_update();
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "response too big for into_string");

    server.route("/latest.json", {404, "gone"});
    auto missing = updater->check_for_update();
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("404"));
    EXPECT_TRUE(refreshes.empty()) << "failed checks change nothing";
}

TEST_F(UpdateFixture, OfferLifecycle) {
    LogCapture logs;
    const std::string url = server.url("/setup.exe");
    const std::string sha(64, 'B');
    server.route("/latest.json", {200, "\xEF\xBB\xBF" + feed_doc("0.1.171", url, sha, "10")});
    auto first = updater->check_for_update();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, std::optional<std::string>("0.1.171"));
    EXPECT_EQ(updater->update_view(), (UpdateStatus{"0.1.171", "Fixes.", 10, "available", 0, std::nullopt}));
    EXPECT_EQ(updater->snapshot().info->sha256, std::string(64, 'b'));
    EXPECT_TRUE(logs.contains({"update available (R-71)", "0.1.171"}));

    // The same version again: only the offer's fields change, a failure stays.
    updater->set_update_state("failed", 0, "earlier failure");
    server.route("/latest.json", {200, feed_doc("0.1.171", url, sha, "10", "Better notes.")});
    ASSERT_TRUE(updater->check_for_update().ok());
    EXPECT_EQ(updater->update_view(),
              (UpdateStatus{"0.1.171", "Better notes.", 10, "failed", 0, std::string("earlier failure")}));

    // Another version resets the state.
    server.route("/latest.json", {200, feed_doc("0.1.172", url, sha, "10")});
    ASSERT_TRUE(updater->check_for_update().ok());
    EXPECT_EQ(updater->update_view(), (UpdateStatus{"0.1.172", "Fixes.", 10, "available", 0, std::nullopt}));

    // Nothing newer: the offer disappears.
    for (const char* v : {"0.1.170", "0.1.170.0"}) {
        server.route("/latest.json", {200, feed_doc(v, url, sha, "10")});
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
    server.route("/latest.json", {500, "broken"});
    std::vector<long> waits;
    updater->run_checks([&](std::chrono::seconds s) {
        waits.push_back(static_cast<long>(s.count()));
        return waits.size() < 3;
    });
    EXPECT_EQ(waits, (std::vector<long>{5, 21600, 21600}));
    EXPECT_EQ(server.hits("/latest.json"), 2);
    EXPECT_TRUE(logs.contains({"update check failed (R-71)", "500"}));

    EnvGuard no_feed(kUpdateFeedEnv, "http://elsewhere.example:1/latest.json");
    waits.clear();
    updater->run_checks([&](std::chrono::seconds s) {
        waits.push_back(static_cast<long>(s.count()));
        return false;
    });
    EXPECT_EQ(waits, (std::vector<long>{60}));
}

// ---- installing ----

TEST_F(UpdateFixture, InstallDownloadsVerifiesStartsAndExits) {
    LogCapture logs;
    std::string installer(1000, '\0');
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
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 300 after 1", "exit 0 after 1"}));
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(logs.contains({"update checked; running the installer (R-71)", "0.1.171"}));

    // "downloading" from 0, rising in steps of at least 5 up to at most 99,
    // then "installing" at 100.
    ASSERT_GE(refreshes.size(), 3u);
    EXPECT_EQ(refreshes.front(), (std::pair<std::string, int>{"downloading", 0}));
    EXPECT_EQ(refreshes.back(), (std::pair<std::string, int>{"installing", 100}));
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
        offer(installer, c.version);
        const fs::path file = tmp / "private" / "tallyhand-update" / "tallyhand-0.1.171-setup.exe";
        if (c.launcher_fails) launcher.script(file.string(), err(std::string("No such file or directory")));
        const auto starts_before = launcher.calls().size();
        server.route("/setup.exe", {200, c.served, 100});
        auto r = updater->update_install();
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(updater->update_view(), (UpdateStatus{c.version, "Fixes.", 1000, "failed", 0, c.error}));
        EXPECT_EQ(refreshes.back(), (std::pair<std::string, int>{"failed", 0}));
        EXPECT_TRUE(logs.contains({"update failed (R-71)", c.error}));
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
    EXPECT_EQ(updater->snapshot().state, "available");
    EXPECT_TRUE(refreshes.empty());
}

// Two installs at once: the second sees the first in progress and does
// nothing; a check meanwhile answers from memory.
TEST_F(UpdateFixture, ConcurrentInstallRunsOnce) {
    const std::string installer(1000, 'z');
    offer(installer);
    std::promise<void> release;
    server.route("/setup.exe", {200, installer, 0, {}, release.get_future().share()});

    std::vector<std::thread> racers;
    std::vector<Result<void>> results(4, Result<void>{});
    for (int i = 0; i < 4; ++i) racers.emplace_back([&, i] { results[i] = updater->update_install(); });
    while (server.hits("/setup.exe") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Everyone but the downloader has returned by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int feed_hits = server.hits("/latest.json");
    auto pending = updater->check_for_update();
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(*pending, std::optional<std::string>("0.1.171"));
    EXPECT_EQ(server.hits("/latest.json"), feed_hits) << "no request while installing";
    release.set_value();
    for (auto& t : racers) t.join();

    for (const auto& r : results) EXPECT_TRUE(r.ok());
    EXPECT_EQ(server.hits("/setup.exe"), 1);
    EXPECT_EQ(launcher.calls().size(), 1u);
}
