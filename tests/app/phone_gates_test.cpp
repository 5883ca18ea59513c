#include "app/phone/gates.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app::phone;

namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

}  // namespace

TEST(PhoneAllowList, ParsesRangesAndReportsRejectedPiecesAsWritten) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, int>> ranges;  // address text, prefix
        std::vector<std::string> rejected;
    } cases[] = {
        {"10.0.0.0/8", {{"10.0.0.0", 8}}, {}},
        {"10.1.2.3/8", {{"10.1.2.3", 8}}, {}},
        {"10.0.0.0/+8", {{"10.0.0.0", 8}}, {}},
        {"192.168.1.7", {{"192.168.1.7", 32}}, {}},
        {"fd00::/8 ::1", {{"fd00::", 8}, {"::1", 128}}, {}},
        {"192.168.1.0/24;10.0.0.5\n\t", {{"192.168.1.0", 24}, {"10.0.0.5", 32}}, {}},
        {"10.0.0.0/ 10.0.0.0/-8 10.0.0.0/33 10.0.0.0/8/8 fe80::1%eth0 lan 10.0.0.0/256 ::/129 10.0.0.0/+",
         {},
         {"10.0.0.0/", "10.0.0.0/-8", "10.0.0.0/33", "10.0.0.0/8/8", "fe80::1%eth0", "lan", "10.0.0.0/256", "::/129",
          "10.0.0.0/+"}},
        {"10.0.0.0/8,bad", {{"10.0.0.0", 8}}, {"bad"}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        auto got = parse_allow_list(c.text);
        std::vector<std::pair<std::string, int>> ranges;
        for (const auto& r : got.ranges) ranges.emplace_back(r.address.text(), r.prefix);
        EXPECT_EQ(ranges, c.ranges) << c.text;
        EXPECT_EQ(got.rejected, c.rejected) << c.text;
    }
}

TEST(PhoneAllowList, MatchingAndTheBuiltInRule) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"10.0.0.0/8", "10.9.9.9", true},
        {"10.0.0.0/8", "192.168.1.5", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"10.0.0.0/8", "::ffff:10.1.1.1", true},
        {"10.0.0.0/8", "fd00::1", false},
        {"fd00::/8", "fd12::1", true},
        // Empty: the built-in private ranges.
        {"", "127.0.0.1", true},
        {"", "100.64.0.1", true},
        {"", "172.31.255.255", true},
        {"", "10.255.0.1", true},
        {"", "192.168.0.1", true},
        {"", "100.128.0.1", false},
        {"", "172.32.0.1", false},
        {"", "169.254.1.1", false},
        {"", "8.8.8.8", false},
        {"", "::1", true},
        {"", "fd00::5", true},
        {"", "fe80::1", false},
        {"", "2001:db8::1", false},
        {"", "::ffff:192.168.3.4", true},
        {"", "::ffff:8.8.8.8", false},
        // Nothing valid in it: the built-in rule, not "nobody".
        {"lan", "192.168.1.5", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_allowed(parse_allow_list(c.list).ranges, ip(c.peer)), c.allowed) << c.list << " " << c.peer;
    }
}

TEST(PhoneLockout, TheFifthFailureInTheWindowShutsTheAddressOutFor900Seconds) {
    ManualClock clock(1'000'000);
    FailureLog log(clock);
    test::LogCapture logs;
    const IpAddress a = ip("192.168.1.20"), b = ip("192.168.1.21");
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(log.record_failed_attempt(a));
        clock.advance(100'000);
    }
    EXPECT_TRUE(log.admit(a));
    EXPECT_TRUE(log.record_failed_attempt(a));  // the fifth, at 400 s
    EXPECT_TRUE(logs.contains({"WARN", "phone link: too many failed attempts, address shut out", "ip=192.168.1.20"}));
    EXPECT_TRUE(log.admit(b));  // per address
    clock.advance(10'000);
    EXPECT_FALSE(log.admit(a));
    clock.advance(889'999);
    EXPECT_FALSE(log.admit(a));
    clock.advance(1);  // 900 s after the fifth failure
    EXPECT_TRUE(log.admit(a));
    // The record went with the lockout: counting starts from zero.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(log.record_failed_attempt(a));
    EXPECT_TRUE(log.admit(a));
}

TEST(PhoneLockout, TheWindowIsFixedAtItsFirstFailure) {
    ManualClock clock(0);
    FailureLog log(clock);
    const IpAddress a = ip("10.0.0.9");
    log.record_failed_attempt(a);
    clock.set(601'000);
    log.record_failed_attempt(a);  // a new window, count 1
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(log.record_failed_attempt(a));
    EXPECT_TRUE(log.admit(a));
    EXPECT_TRUE(log.record_failed_attempt(a));
    EXPECT_FALSE(log.admit(a));

    // Exactly 600 s after the window's start still counts in it.
    ManualClock c2(0);
    FailureLog log2(c2);
    for (int i = 0; i < 4; ++i) log2.record_failed_attempt(a);
    c2.set(600'000);
    EXPECT_TRUE(log2.record_failed_attempt(a));
}

// The pace of one address: its burst at once, then one connection per
// interval; an address that kept to its pace is not held back by the burst
// it used long ago, and addresses do not share a pace.
TEST(PhoneHandshakeRate, ABurstThenOnePerInterval) {
    ManualClock clock(1'000'000);
    HandshakeRate rate(clock, HandshakePace{4, 10});
    const auto a = IpAddress::v4(10, 0, 0, 1), b = IpAddress::v4(10, 0, 0, 2);
    struct Step {
        std::uint64_t advance_ms;
        IpAddress ip;
        bool taken;
    };
    const Step steps[] = {
        {0, a, true},   {0, a, true}, {0, a, true},  {0, a, true},   {0, a, false}, {0, b, true},
        {99, a, false}, {1, a, true}, {0, a, false}, {100, a, true}, {0, a, false}, {10'000, a, true},
        {0, a, true},   {0, a, true}, {0, a, true},  {0, a, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        clock.advance(steps[i].advance_ms);
        EXPECT_EQ(rate.take(steps[i].ip), steps[i].taken) << "step " << i;
    }
}

// Many addresses that have caught up with their pace are forgotten.
TEST(PhoneHandshakeRate, AddressesThatKeptTheirPaceAreForgotten) {
    ManualClock clock(0);
    HandshakeRate rate(clock, HandshakePace{2, 5});
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(rate.take(IpAddress::v4(10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i))));
    clock.advance(1000);
    EXPECT_TRUE(rate.take(IpAddress::v4(10, 2, 0, 1)));
    EXPECT_LE(rate.size(), 1024u);
}

// Lines of one kind: a few per window, then none until the next window,
// whose first line says how many were left out.
TEST(PhoneLinePace, BoundsLinesAndCountsWhatItLeftOut) {
    ManualClock clock(0);
    LinePace pace(clock, 2, 60'000);
    std::uint64_t left_out = 99;
    EXPECT_TRUE(pace.allow(left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_TRUE(pace.allow(left_out));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pace.allow(left_out));
    clock.advance(59'999);
    EXPECT_FALSE(pace.allow(left_out));
    clock.advance(1);
    EXPECT_TRUE(pace.allow(left_out));
    EXPECT_EQ(left_out, 6u);
    EXPECT_TRUE(pace.allow(left_out));
    EXPECT_EQ(left_out, 0u);
}
