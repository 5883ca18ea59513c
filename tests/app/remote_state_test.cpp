// The remote client's saved pairing, its status message, the reply-lock
// choices and the pairing code it reads.
#include <gtest/gtest.h>

#include <thread>

#include "app/remote/host.hpp"
#include "app/remote/pairing_code.hpp"
#include "app/remote/state.hpp"
#include "core/common/fs.hpp"
#include "core/common/json.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"
#include "tests/app/remote_support.hpp"

namespace tallyhand::app::remote {
namespace {

using test::RecordingRemoteHost;
namespace fs = std::filesystem;

// Sixty-four lower-case hex digits, the form a fingerprint has after a pairing code is parsed. The
// pairing tests cut one digit off or append one to get the refused lengths 63 and 65.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sets each member that kGolden spells out, so the two have to change together. Tests that need
// keys the host can open start from this and replace both key fields, see usable_config.
RemoteConfig sample_config() {
    RemoteConfig c;
    c.pc = "Studio";
    c.hosts = {"192.168.1.5", "fe80::1"};
    c.port = 47821;
    c.fingerprint = kFp;
    c.device_id = "a1b2";
    c.device_key = "ZGV2";
    c.action_key = "YWN0";
    c.policy = "30m";
    return c;
}

// Compared byte for byte, so member order, the two-space indent, one host per line and the missing
// newline after the last brace are all part of the file format. The save test expects these same
// bytes on the disk.
constexpr const char* kGolden = R"({
  "pc": "Studio",
  "hosts": [
    "192.168.1.5",
    "fe80::1"
  ],
  "port": 47821,
  "fingerprint": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "deviceId": "a1b2",
  "deviceKey": "ZGV2",
  "actionKey": "YWN0",
  "policy": "30m"
})";

TEST(RemoteConfigFile, WritesTheGoldenAndReadsItBack) {
    // Writing and reading are each held against the literal, not against each other, so a renamed
    // member cannot slip through by being wrong in both directions at once.
    EXPECT_EQ(serialize_remote_config(sample_config()), kGolden);
    EXPECT_EQ(parse_remote_config(kGolden), sample_config());
}

TEST(RemoteConfigFile, ReadingRules) {
    // Left without its closing brace on purpose: a case appends either the brace alone or further
    // members and then the brace. It also shows that an empty deviceId is accepted, while a case
    // below that lacks the member is refused.
    const std::string base =
        R"({"pc":"P","hosts":["10.0.0.1"],"port":1,"fingerprint":"f","deviceId":"","deviceKey":"k","actionKey":"a")";
    struct Case {
        std::string text;
        bool usable;
        std::string policy;
    };
    // Unknown members and trailing white space are tolerated. Other trailing text, a repeated key,
    // a wrong type, a missing member or a port outside 16 bits (70000, -1) makes the whole file
    // unusable; there is no partial result.
    const Case cases[] = {
        {base + "}", true, "2m"},  // no policy: the default
        {base + R"(,"policy":"off"})", true, "off"},
        {base + R"(,"policy":"weird"})", true, "weird"},  // kept as stored
        {base + R"(,"extra":[1,2]})", true, "2m"},
        {base + "}  \n", true, "2m"},
        {base + "} x", false, ""},
        {base + R"(,"pc":"Q"})", false, ""},  // a key given twice
        {base + R"(,"policy":7})", false, ""},
        {R"({"pc":"P","hosts":["10.0.0.1"],"port":70000,"fingerprint":"f","deviceId":"","deviceKey":"k","actionKey":"a"})",
         false, ""},
        {R"({"pc":"P","hosts":["10.0.0.1"],"port":-1,"fingerprint":"f","deviceId":"","deviceKey":"k","actionKey":"a"})",
         false, ""},
        {R"({"pc":"P","hosts":[1],"port":1,"fingerprint":"f","deviceId":"","deviceKey":"k","actionKey":"a"})", false,
         ""},
        {R"({"pc":"P","hosts":["10.0.0.1"],"port":1,"fingerprint":"f","deviceKey":"k","actionKey":"a"})", false, ""},
        {"[]", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_remote_config(c.text);
        EXPECT_EQ(r.has_value(), c.usable) << c.text;
        // The policy is looked at just when parsing succeeded and was meant to. A wrong outcome is
        // then reported by the check above instead of by reading an empty optional.
        if (r && c.usable) {
            EXPECT_EQ(r->policy, c.policy) << c.text;
        }
    }
}

TEST(RemoteReplyLock, OnlyTheThreeExactChoices) {
    // The result is in seconds: 2 * 60 = 120 and 30 * 60 = 1800. "off" gives 0, which is a real
    // value and differs from the empty result for unknown text.
    EXPECT_EQ(parse_reply_lock("2m"), 120u);
    EXPECT_EQ(parse_reply_lock("30m"), 1800u);
    EXPECT_EQ(parse_reply_lock("off"), 0u);
    // The match is exact, with no trimming and no case folding, and a bare number of seconds such
    // as "120" is not a choice either.
    for (const char* bad : {"2M", " 2m", "2m ", "2", "OFF", "", "120", "30 m"})
        EXPECT_FALSE(parse_reply_lock(bad).has_value()) << bad;
    // This wrapper does not fail: a missing or unknown choice becomes the two-minute default. The
    // "off" check guards against taking its 0 for "nothing parsed" and falling back to 120.
    EXPECT_EQ(reply_lock_period(std::nullopt), 120u);
    EXPECT_EQ(reply_lock_period(std::string("junk")), 120u);
    EXPECT_EQ(reply_lock_period(std::string("off")), 0u);
}

// One in-memory disk and one recording host per test. Links loaded within a test share them, so a
// test can change the file or the host and load again to see what a new start makes of it.
struct LinkFixture : ::testing::Test {
    std::shared_ptr<test::MemoryDisk> disk = std::make_shared<test::MemoryDisk>();
    std::shared_ptr<RecordingRemoteHost> host = std::make_shared<RecordingRemoteHost>();
    // The options take its address, so it sits in the fixture, which outlives the links made in
    // the test bodies.
    platform::fake::FakeRandom random;
    const fs::path data = "/data";

    // The saved file is read during this call, so a test has to put remote.json on the disk first.
    std::shared_ptr<RemoteLink> load() {
        RemoteLinkOptions o;
        o.disk = disk;
        o.random = &random;
        return load_remote_link(data, host, o);
    }
    // A file whose keys the host can open.
    RemoteConfig usable_config() {
        RemoteConfig c = sample_config();
        // A 32-byte big-endian number whose last byte alone is set, hence a small valid scalar.
        // The device key ends in 7 and the action key in 9, so a test can tell whether the two
        // were swapped.
        Bytes scalar(32, 0);
        scalar[31] = 7;
        // Sealed through the fixture's own host because load() opens the keys through that same
        // host.
        c.device_key = protect_key(*host, *secret_key_from_scalar(scalar));
        scalar[31] = 9;
        c.action_key = protect_key(*host, *secret_key_from_scalar(scalar));
        return c;
    }
};

TEST_F(LinkFixture, StartUpWithAUsableFileIsOfflineAndPaired) {
    disk->add_file("/data/remote/remote.json", serialize_remote_config(usable_config()));
    auto link = load();
    // The whole text is compared, with its members in alphabetical order. The replyLock value
    // "30m" comes from the stored policy; without a pairing it would read "2m".
    EXPECT_EQ(
        remote_status_json(*link),
        R"({"actions":false,"error":null,"lock":true,"paired":true,"pc":"Studio","phase":"offline","platform":"desktop","replyLock":"30m","stay":true,"t":"link"})");
    // The guard keeps the state locked until it goes out of scope, which is why the status text is
    // taken before it.
    auto s = link->state.lock();
    ASSERT_TRUE(s->keys.has_value());
    // The last bytes 7 and 9 have come through sealing, the file text, parsing and opening, and
    // each has landed in its own slot.
    EXPECT_EQ(s->keys->device.key().scalar.back(), 7);
    EXPECT_EQ(s->keys->action.key().scalar.back(), 9);
    EXPECT_TRUE(host->messages.empty()) << "nothing is pushed at start";
}

TEST_F(LinkFixture, KeysThatCannotBeOpenedLeaveTheClientUnpairedAndTheFileInPlace) {
    struct Case {
        const char* what;
        std::function<void(RemoteConfig&)> spoil;
    };
    // Each case spoils just one of the two keys, and that is enough to drop the whole pairing.
    // Padded base64 has a length divisible by four, so losing one character breaks it. The last
    // case is well-formed base64 and fails later, when the host is asked to open bytes it did not
    // seal.
    const Case cases[] = {
        {"empty action key", [](RemoteConfig& c) { c.action_key = ""; }},
        {"unpadded base64", [](RemoteConfig& c) { c.device_key.pop_back(); }},
        {"a blob of another label",
         [](RemoteConfig& c) { c.device_key = phone::base64_encode(phone::as_bytes("xyz")); }},
    };
    for (const auto& c : cases) {
        RemoteConfig config = usable_config();
        c.spoil(config);
        disk->add_file("/data/remote/remote.json", serialize_remote_config(config));
        auto link = load();
        EXPECT_EQ(link->state.lock()->phase, LinkPhase::unpaired) << c.what;
        EXPECT_FALSE(link->state.lock()->config.has_value()) << c.what;
        EXPECT_TRUE(disk->exists("/data/remote/remote.json")) << c.what;
    }
    // The file is a good one this time, so ending up unpaired can come just from the host refusing
    // to open the keys.
    disk->add_file("/data/remote/remote.json", serialize_remote_config(usable_config()));
    host->protection.unprotect_error = "refused";
    EXPECT_EQ(load()->state.lock()->phase, LinkPhase::unpaired);
}

TEST_F(LinkFixture, StatusFollowsPendingPairingErrorsAndActions) {
    auto link = load();
    EXPECT_EQ(
        remote_status_json(*link),
        R"({"actions":false,"error":null,"lock":true,"paired":false,"pc":"","phase":"unpaired","platform":"desktop","replyLock":"2m","stay":true,"t":"link"})");
    {
        auto s = link->state.lock();
        // No config exists yet, so the PC name shown during pairing has to come from this pending
        // entry.
        s->pending = PendingPairing{{"10.0.0.2"}, 1, kFp, "code", "Laptop", {}};
        s->phase = LinkPhase::pairing;
    }
    // Members are sorted by name, which puts pc directly before phase, so one search covers both
    // values.
    EXPECT_NE(remote_status_json(*link).find(R"("pc":"Laptop","phase":"pairing")"), std::string::npos);
    {
        auto s = link->state.lock();
        s->config = sample_config();
        // An unknown policy is shown as stored, although reply_lock_period would count it as 120
        // seconds.
        s->config->policy = "bogus";
        s->can_act = true;
    }
    // Changing the phase also sends a status message to the host, and the checks below read the
    // newest one.
    set_link_phase(*link, LinkPhase::online, std::nullopt);
    auto last = json::parse(host->messages.back());
    EXPECT_EQ((*last)["actions"], true);
    EXPECT_EQ((*last)["pc"], "Studio");
    EXPECT_EQ((*last)["replyLock"], "bogus");
    // The test does not clear can_act, so the false expected below has to follow from leaving the
    // online phase.
    set_link_phase(*link, LinkPhase::offline, "Lost the connection to Studio.");
    last = json::parse(host->messages.back());
    EXPECT_EQ((*last)["actions"], false) << "actions only while online";
    EXPECT_EQ((*last)["error"], "Lost the connection to Studio.");
}

TEST_F(LinkFixture, UnpairingDeletesTheFileResetsTheStateAndPushesEachTime) {
    disk->add_file("/data/remote/remote.json", serialize_remote_config(usable_config()));
    auto link = load();
    // Set so that the reset of last_state can be seen at the end; a freshly loaded link might have
    // it empty anyway.
    link->state.lock()->last_state = "{}";
    unpair_remote(*link, std::nullopt);
    // By now the file is gone and the state is reset. The second call must still succeed and still
    // send its own message, because it carries an error the person has not been shown.
    unpair_remote(*link, std::string("This computer was unpaired on the PC. Pair it again to reconnect."));
    EXPECT_FALSE(disk->exists("/data/remote/remote.json"));
    auto links = host->of_kind("link");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]["error"], nullptr);
    EXPECT_EQ(links[1]["error"], "This computer was unpaired on the PC. Pair it again to reconnect.");
    auto s = link->state.lock();
    // One check for three members: none of them may outlive the pairing.
    EXPECT_FALSE(s->keys || s->config || s->last_state);
    EXPECT_EQ(s->phase, LinkPhase::unpaired);
}

TEST_F(LinkFixture, SaveCreatesTheFolderAndReportsTheFileSystemsError) {
    auto link = load();
    // Nothing has created /data/remote on this disk, so the save has to make the folder itself.
    ASSERT_TRUE(save_remote_config(*link, sample_config()));
    EXPECT_EQ(disk->contents("/data/remote/remote.json"), kGolden);
    // Makes the step fail that puts the finished text in place of remote.json, not the writing of
    // the text.
    disk->fail(test::MemoryDisk::Op::replace, "/data/remote/remote.json", std::errc::permission_denied);
    auto r = save_remote_config(*link, sample_config());
    ASSERT_FALSE(r);
    // The first letter is left out because standard libraries differ in whether this message
    // starts with a capital.
    EXPECT_NE(r.error().find("ermission denied"), std::string::npos) << r.error();
}

// Two threads saving at once used to share one temporary name: a save could
// rename the other's half-written file or fail on a vanished one.
TEST(RemoteConfigSave, ConcurrentSavesOnTheRealDiskAlwaysLeaveAWholeFile) {
    test::TempDir dir;
    auto host = std::make_shared<RecordingRemoteHost>();
    RemoteLinkOptions on_real_disk;
    on_real_disk.disk = std::make_shared<disk::RealDisk>();
    auto link = load_remote_link(dir.path(), host, on_real_disk);
    // Atomic because both threads count into it.
    std::atomic<int> failures{0};
    auto saver = [&](std::string pc) {
        RemoteConfig c = sample_config();
        c.pc = std::move(pc);
        c.hosts.assign(200, "10.1.2.3");  // a larger file widens any window
        // Two hundred saves in all, through one shared link. A failed save is just counted here
        // and judged after the join.
        for (int i = 0; i < 100; ++i)
            if (!save_remote_config(*link, c)) ++failures;
    };
    std::thread a(saver, "A"), b(saver, "B");
    // Both threads use locals of this test by reference and write the file read below, so they
    // must have ended before anything is checked.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // The limit is 1 MiB; two hundred short host lines come to a few kilobytes, so a whole file
    // fits easily.
    auto text = disk::RealDisk().read(dir.path() / "remote" / "remote.json", 1 << 20);
    ASSERT_TRUE(text);
    auto parsed = parse_remote_config(*text);
    ASSERT_TRUE(parsed);
    // Either thread may save last. What matters is that the text parses and carries one thread's
    // name.
    EXPECT_TRUE(parsed->pc == "A" || parsed->pc == "B");
    // The file holds the pairing's keys, so just its owner may read and write it. The mask drops
    // the special mode bits before comparing.
    EXPECT_EQ(fs::status(dir.path() / "remote" / "remote.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& e : fs::directory_iterator(dir.path() / "remote"))
        EXPECT_EQ(e.path().filename(), "remote.json") << "a temporary file was left behind";
}

// The no-answer limit can only be shortened, for tests, and the ping keeps
// its place inside it; anything but plain digits in range leaves the product's.
TEST(RemoteTimingsFromEnvironment, OnlyAShorterSilenceLimitInDigits) {
    struct Case {
        std::optional<std::string> value;
        long silence_ms;
        long ping_ms;
    };
    // The ping is three sevenths of the silence limit, rounded down: 7000 * 3 / 7 = 3000, and 1000
    // * 3 / 7 = 428.57 gives 428. Both ends, 1000 and 70000, are accepted, while 999 and 70001
    // fall back to 70000 and 30000. Leading zeros are refused even though the value would be in
    // range.
    const Case cases[] = {
        {std::nullopt, 70'000, 30'000}, {"7000", 7'000, 3'000},    {"1000", 1'000, 428},
        {"70000", 70'000, 30'000},      {"999", 70'000, 30'000},   {"70001", 70'000, 30'000},
        {"", 70'000, 30'000},           {"+7000", 70'000, 30'000}, {"7000 ", 70'000, 30'000},
        {"-7000", 70'000, 30'000},      {"7e3", 70'000, 30'000},   {"0000007000", 70'000, 30'000},
    };
    for (const auto& c : cases) {
        Environment env;
        // An unset variable leaves the environment empty, which is a different case from a
        // variable set to empty text.
        if (c.value) env = Environment{{"TALLYHAND_REMOTE_SILENCE_MS", *c.value}};
        const auto t = remote_timings_from(env);
        const std::string label = c.value.value_or("(unset)");
        EXPECT_EQ(t.silence.count(), c.silence_ms) << label;
        EXPECT_EQ(t.ping.count(), c.ping_ms) << label;
        // The remaining timings must not be scaled along with the silence limit.
        EXPECT_EQ(t.connect, RemoteTimings{}.connect) << label;
        EXPECT_EQ(t.max_delay, RemoteTimings{}.max_delay) << label;
    }
}

TEST(RemoteHosts, TheAnsweringHostMovesToTheFrontStably) {
    std::vector<std::string> h = {"a", "b", "c", "b"};
    put_host_first(h, "b");
    // Both copies of "b" move, and "a" stays ahead of "c". Duplicates are neither merged nor
    // dropped.
    EXPECT_EQ(h, (std::vector<std::string>{"b", "b", "a", "c"}));
    // A host that is not in the list is not added to it.
    put_host_first(h, "zzz");
    EXPECT_EQ(h, (std::vector<std::string>{"b", "b", "a", "c"}));
}

TEST(RemoteKeys, ScalarsOutsideTheGroupAreRefusedAndShortOnesArePadded) {
    // A private scalar must lie between 1 and the group order minus 1, so zero is refused as well
    // as a value above the order.
    EXPECT_FALSE(secret_key_from_scalar(Bytes(32, 0)));
    EXPECT_FALSE(secret_key_from_scalar(Bytes(32, 0xFF)));  // above the group order
    // The accepted lengths run from 24 to 32 bytes; 23 and 33 are the first ones outside.
    EXPECT_FALSE(secret_key_from_scalar(Bytes(23, 1)));
    EXPECT_FALSE(secret_key_from_scalar(Bytes(33, 1)));
    auto k = secret_key_from_scalar(Bytes(24, 1));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key().scalar.size(), 32u);
    // Padding goes in front so that the big-endian value stays the same: 32 - 24 = 8 zero bytes at
    // positions 0 to 7, with the given bytes from position 8 on.
    EXPECT_EQ(k->key().scalar[7], 0);
    EXPECT_EQ(k->key().scalar[8], 1);
    SecretKey moved = std::move(*k);
    EXPECT_TRUE(k->key().scalar.empty()) << "the moved-from key is wiped";
    // The fake source counts up from 0xFF: 0xFF.. is above the order, drawn again.
    platform::fake::FakeRandom random;
    random.next = 0xF0;
    auto drawn = draw_secret_key(random);
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(drawn->key().public_point());
}

// ---- the pairing code ----

std::string code_of(const std::string& json_text) {
    // URL-safe base64 without padding, behind a prefix of four characters; the cases below use
    // substr(4) to swap that prefix.
    return "zk1:" + phone::base64url_encode(phone::as_bytes(json_text));
}

TEST(RemotePairingCode, ParsingTable) {
    const std::string fp_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::string good = R"({"h":["192.168.1.5","fe80::1"],"p":47821,"f":")" + kFp + R"(","c":"abc","n":"Studio"})";
    struct Case {
        const char* what;
        std::string text;
        std::optional<PairingCode> want;
    };
    PairingCode base{{"192.168.1.5", "fe80::1"}, 47821, kFp, "abc", "Studio"};
    auto with = [&](auto f) {
        PairingCode c = base;
        f(c);
        return std::optional<PairingCode>(c);
    };
    // The good text is 135 bytes, a multiple of three, so its base64 needs no padding. One blank
    // makes 136 bytes and forces two pad characters. The "padding" case uses two blanks, 137
    // bytes, where a single "=" would be the correct pad.
    const std::string padded = "zk1:" + phone::base64_encode(phone::as_bytes(good + " "));  // 4n bytes plus pad
    // Host entries that are not literal addresses are dropped, and the code is refused if none
    // remain. A missing or non-text name becomes "PC", but a name left empty by removing control
    // characters stays empty. Long names are cut to 60 characters, and the fingerprint is turned
    // to lower case. The port must be a whole number; 0 and 70000 are refused.
    const Case cases[] = {
        {"plain", code_of(good), base},
        {"blanks and a line break around", "  " + code_of(good) + "\r\n", base},
        {"blanks after the prefix", "zk1:  " + code_of(good).substr(4) + " ", base},
        {"prefix in capitals", "ZK1:" + code_of(good).substr(4), std::nullopt},
        {"padding", code_of(good + "  ") + "=", std::nullopt},
        {"standard alphabet padding", padded, std::nullopt},
        {"not base64", "zk1:%%%", std::nullopt},
        {"only the prefix", "zk1:", std::nullopt},
        {"too short", "zk1", std::nullopt},
        {"not an object", code_of("[1]"), std::nullopt},
        {"upper-case fingerprint",
         code_of(R"({"h":["192.168.1.5","fe80::1"],"p":47821,"f":")" + fp_upper + R"(","c":"abc","n":"Studio"})"),
         base},
        {"63 hex digits", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp.substr(1) + R"(","c":"x"})"), std::nullopt},
        {"65 hex digits", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(0","c":"x"})"), std::nullopt},
        {"not hex", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + std::string(64, 'g') + R"(","c":"x"})"), std::nullopt},
        {"port as a float", code_of(R"({"h":["10.0.0.1"],"p":47821.0,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"port -1", code_of(R"({"h":["10.0.0.1"],"p":-1,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"port 0", code_of(R"({"h":["10.0.0.1"],"p":0,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"port 70000", code_of(R"({"h":["10.0.0.1"],"p":70000,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"port missing", code_of(R"({"h":["10.0.0.1"],"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"host names only", code_of(R"({"h":["studio.local","pc"],"p":1,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"hosts not a list", code_of(R"({"h":"10.0.0.1","p":1,"f":")" + kFp + R"(","c":"x"})"), std::nullopt},
        {"host name and address", code_of(R"({"h":["studio.local",5,"10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":"x"})"),
         PairingCode{{"10.0.0.1"}, 1, kFp, "x", "PC"}},
        {"empty code", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":""})"), std::nullopt},
        {"code not text", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":5})"), std::nullopt},
        {"name not text", code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":"x","n":3})"),
         PairingCode{{"10.0.0.1"}, 1, kFp, "x", "PC"}},
        {"long name",
         code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":"x","n":")" + std::string(100, 'N') + R"("})"),
         PairingCode{{"10.0.0.1"}, 1, kFp, "x", std::string(60, 'N')}},
        {"control characters only",
         code_of(R"({"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":"x","n":"\u0001\u007f\u0085"})"),
         PairingCode{{"10.0.0.1"}, 1, kFp, "x", ""}},
        {"extra members", code_of(R"({"z":1,"h":["10.0.0.1"],"p":1,"f":")" + kFp + R"(","c":"x","n":"a\tb"})"),
         PairingCode{{"10.0.0.1"}, 1, kFp, "x", "ab"}},
    };
    // Both sides are optionals, so one comparison covers refusal and the exact fields of an
    // accepted code.
    for (const auto& c : cases) EXPECT_EQ(parse_pairing_code(c.text), c.want) << c.what;
    (void)with;
}

TEST(RemotePairingCode, NamesAreCutByCharactersNotBytes) {
    std::string name;
    for (int i = 0; i < 80; ++i) name += "\xC3\xA9";  // é
    // Each of the 80 characters takes two bytes, so keeping 60 characters gives 120 bytes. A cut
    // at 60 bytes would keep just 30 characters.
    EXPECT_EQ(clean_pc_name(name).size(), 120u);
    // Both special characters start with the byte C2, so removal has to look at whole characters.
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \x85 escape.
    EXPECT_EQ(clean_pc_name("a\xC2\x85"
                            "b\xC2\xA0"),
              "ab\xC2\xA0");  // NEL removed, NBSP kept
}

}  // namespace
}  // namespace tallyhand::app::remote
