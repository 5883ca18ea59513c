/*
 * Drives a BroadcastChannel through its subscriptions: what is sent is copied to every receiver
 * present at that moment, and each reads at its own pace. Reading gives a text, a count of skipped
 * texts, or nothing. Dropping a receiver lowers the count that send() returns.
 */
#include "app/desktop/phone_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tallyhand::app;
using Item = BroadcastChannel::Item;
using Lagged = BroadcastChannel::Lagged;

TEST(PhoneFeed, EveryReceiverGetsEveryTextAndCountsFollowSubscriptions) {
    BroadcastChannel ch(4);
    EXPECT_EQ(ch.send("lost"), 0u);  // nobody listening: dropped, not kept
    auto a = ch.subscribe();
    {
        auto b = ch.subscribe();
        EXPECT_EQ(ch.receiver_count(), 2u);
        EXPECT_EQ(ch.send("one"), 2u);
        EXPECT_EQ(b.try_recv(), Item("one"));
        EXPECT_EQ(b.try_recv(), std::nullopt);
    }
    EXPECT_EQ(ch.receiver_count(), 1u);
    ch.send("two");
    // The other receiver has already read "one", yet it is still waiting here, because reading
    // does not consume it for others.
    EXPECT_EQ(a.try_recv(), Item("one"));
    EXPECT_EQ(a.try_recv(), Item("two"));
    EXPECT_EQ(a.try_recv(), std::nullopt);

    auto moved = std::move(a);
    EXPECT_EQ(ch.receiver_count(), 1u);
    EXPECT_EQ(a.try_recv(), std::nullopt);  // NOLINT: a moved-from receiver reads nothing
}

TEST(PhoneFeed, SlowReceiverSkipsTheOldestAndIsToldHowMany) {
    BroadcastChannel ch(kPhoneFeedCapacity);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 0; i < 70; ++i) {
        ch.send(std::to_string(i));
        EXPECT_EQ(fast.try_recv(), Item(std::to_string(i)));
    }
    // Of 70 texts the newest 64 are kept, so 0 to 5 are gone. The notice comes once, before text
    // 6.
    EXPECT_EQ(slow.try_recv(), Item(Lagged{6}));
    for (int i = 6; i < 70; ++i) EXPECT_EQ(slow.try_recv(), Item(std::to_string(i)));
    EXPECT_EQ(slow.try_recv(), std::nullopt);
    auto late = ch.subscribe();
    EXPECT_EQ(late.try_recv(), std::nullopt);  // sees only what is sent after subscribing
}

TEST(PhoneFeed, WaitingReceiverAndWakerAcrossThreads) {
    BroadcastChannel ch(8);
    auto rx = ch.subscribe();
    std::atomic<int> wakes{0};
    rx.set_waker([&] { ++wakes; });
    // Running out of time returns nothing and does not call the waker, which the final count of 1
    // confirms.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)), std::nullopt);
    std::thread sender([&] { ch.send("alert"); });
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)), Item("alert"));
    sender.join();
    EXPECT_EQ(wakes.load(), 1);
}
