// The terminal in front: the process-id lists, the fixed sample of
// TALLYHAND_FAKE_FOREGROUND, the stored sample and its 2 s freshness, and the
// in-front test as the permission and ask paths use it.
#include <gtest/gtest.h>

#include "app/terminal/foreground.hpp"
#include "app/asks/terminal_front.hpp"
#include "tests/app/terminal_rig.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

TEST(ForegroundChain, ProcessIdListsAreParsedForgivingly) {
    struct Case {
        std::string text;
        char sep;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {" 12 , x, +7 ", ',', {12, 7}},
        {"", ',', {}},
        {"-3,4294967296,4294967295,++1, 0", ',', {4294967295u, 0}},
        {"100\r\n200\n\n  300  \nPS>", '\n', {100, 200, 300}},
        {"1 2,\xe2\x80\x83"
         "5\xe2\x80\x83",
         ',',
         {5}},  // em spaces are white space
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid_list(c.text, c.sep), c.want) << c.text;
}

TEST(ForegroundChain, FakeListReplacesTheSample) {
    for (std::string value : {std::string(""), std::string(" 12 , x, +7 ")}) {
        test::TerminalRig rig(Environment{{"TALLYHAND_FAKE_FOREGROUND", value}});
        rig.host->chain = {1, 2, 3};
        auto chain = sample_foreground_chain(*rig.ctx);
        EXPECT_EQ(chain, (value.empty() ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{12, 7}));
        EXPECT_EQ(rig.host->chain_samples(), 0);
        auto stored = rig.ctx->terminal_tables->foreground();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->chain, chain);
        EXPECT_EQ(stored->sampled_at_ms, rig.steady.now_ms());
    }
    // Not valid Unicode: ignored, the host samples.
    test::TerminalRig rig(Environment{{"TALLYHAND_FAKE_FOREGROUND", "1,\xff"}});
    rig.host->chain = {9};
    EXPECT_EQ(sample_foreground_chain(*rig.ctx), std::vector<std::uint32_t>{9});
    EXPECT_EQ(rig.host->chain_samples(), 1);
}

TEST(ForegroundChain, OverlapNeedsAFirstList) {
    EXPECT_FALSE(pids_overlap({}, {1, 2}));
    EXPECT_FALSE(pids_overlap({3}, {}));
    EXPECT_TRUE(pids_overlap({5, 2}, {1, 2}));
}

TEST(ForegroundChain, AnySessionProcessInTheChainIsInFront) {
    test::TerminalRig rig;
    rig.add_session("s1", 300, "one");
    rig.add_session("nopid", 0, "two");
    rig.host->chain = {900, 300, 1};  // a shell above... the session's process second
    EXPECT_TRUE(session_in_front(*rig.ctx, "s1", ForegroundReuse::always_sample));
    EXPECT_EQ(rig.ctx->store.pids_of("s1"), std::vector<std::uint32_t>{300});
    EXPECT_TRUE(rig.ctx->store.pids_of("unknown").empty());
    // No process ids known: not in front, and nothing is sampled.
    const int before = rig.host->chain_samples();
    EXPECT_FALSE(session_in_front(*rig.ctx, "nopid", ForegroundReuse::always_sample));
    EXPECT_FALSE(session_in_front(*rig.ctx, "unknown", ForegroundReuse::fresh_sample_ok));
    EXPECT_EQ(rig.host->chain_samples(), before);
    // Nothing in front.
    rig.host->chain.clear();
    EXPECT_FALSE(session_in_front(*rig.ctx, "s1", ForegroundReuse::always_sample));
}

TEST(ForegroundChain, PermissionPathReusesASampleUpToTwoSeconds) {
    test::TerminalRig rig;
    rig.add_session("s1", 300, "one");
    rig.host->chain = {300};
    ASSERT_TRUE(session_in_front(*rig.ctx, "s1", ForegroundReuse::always_sample));
    rig.host->chain = {};
    struct Step {
        std::uint64_t advance;
        bool want_in_front;
        int want_samples;
    } steps[] = {
        {1900, true, 1},  // 1.9 s: reused
        {100, true, 1},   // exactly 2.000 s: still fresh
        {1, false, 2},    // 2.001 s: sampled again (nothing in front now)
    };
    for (const auto& s : steps) {
        rig.steady.advance(s.advance);
        EXPECT_EQ(session_in_front(*rig.ctx, "s1", ForegroundReuse::fresh_sample_ok), s.want_in_front);
        EXPECT_EQ(rig.host->chain_samples(), s.want_samples);
    }
    // The other callers always sample.
    EXPECT_FALSE(session_in_front(*rig.ctx, "s1", ForegroundReuse::always_sample));
    EXPECT_EQ(rig.host->chain_samples(), 3);
    EXPECT_FALSE(foreground_fresh(std::nullopt, 0));
}

TEST(ForegroundChain, ThePromptRoadsSampleThroughTheTerminalServicesWithTheirLimit) {
    test::TerminalRig rig;
    rig.host->chain = {41, 7, 1};
    TerminalChainFront front;
    TerminalFront& road = front;
    EXPECT_EQ(road.sample_foreground_chain(*rig.ctx, std::chrono::milliseconds(1500)),
              (std::vector<std::uint32_t>{41, 7, 1}));
    EXPECT_EQ(rig.host->last_chain_limit(), std::chrono::milliseconds(1500));
    auto stored = rig.ctx->terminal_tables->foreground();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->chain, (std::vector<std::uint32_t>{41, 7, 1}));
    // The fixed list of the environment wins here too.
    test::TerminalRig fixed(Environment{{"TALLYHAND_FAKE_FOREGROUND", "5,6"}});
    EXPECT_EQ(front.sample_foreground_chain(*fixed.ctx, std::chrono::milliseconds(3000)),
              (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(fixed.host->chain_samples(), 0);
    // Without terminal services nothing is ever in front.
    fixed.ctx->terminal.reset();
    EXPECT_TRUE(front.sample_foreground_chain(*fixed.ctx, std::chrono::milliseconds(3000)).empty());
}
