/*
 * Pins down how the queue channel and the one-value oneshot report their state across threads.
 * Senders and receivers own their ends, and dropping or resetting an end is what the other side
 * sees as closed. For the queue, the tests separate an empty wait from a finished channel. For the
 * oneshot, they also follow the waker through a send, a drop and a late registration.
 */
#include "core/common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tallyhand;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
    // This gives up one of two senders; the copy in second keeps the channel open.
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv_for(10ms).value, 2);
    // One sender is still there: nothing queued is a timeout, not the end.
    EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::timeout);
    second.reset();
    EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

// A nudge ends a wait early with nothing received, also one that has not
// begun yet, and is no sender: the channel still closes without one.
TEST(Channel, ANudgeEndsTheWaitAndKeepsNoChannelOpen) {
    auto [tx, rx] = make_channel<int>();
    const auto nudge = rx.nudger();
    nudge();
    // The hour's limit makes a lost nudge show as a hang, since a real timeout would give the same
    // status.
    EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::timeout);
    std::atomic<bool> waiting{false};
    std::thread t([&] {
        while (!waiting) std::this_thread::yield();
        nudge();
    });
    waiting = true;
    // The other thread may nudge before or during this wait, and either order has to end it.
    EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::timeout);
    t.join();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_for(1h).value, 7);
    tx.reset();
    EXPECT_EQ(rx.recv_for(1h).status, RecvStatus::closed);
}

TEST(Channel, ValuesQueuedBeforeTheCloseAreStillReceived) {
    auto [tx, rx] = make_channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
        (void)tx.send("a");
        (void)tx.send("b");
    });
    // The thread owns the only sender, so after the join the channel is already closed with both
    // values still queued.
    t.join();
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.receiver_alive());
    rx.reset();
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(3));
}

TEST(Channel, BlockedReceiverWakesOnSendFromAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    std::thread t([tx = std::move(tx)] {
        // The pause gives the receiver time to block first, so that the send has a waiter to wake.
        std::this_thread::sleep_for(20ms);
        (void)tx.send(7);
    });
    EXPECT_EQ(rx.recv_for(5s).value, 7);
    t.join();
}

TEST(Oneshot, TellsAnswerClosedAndPendingApart) {
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_EQ(rx.try_take().state, OneshotState::pending);
        EXPECT_TRUE(tx.send(4));
        auto got = rx.try_take();
        EXPECT_EQ(got.state, OneshotState::ready);
        EXPECT_EQ(got.value, 4);
        // Taken once; afterwards the channel counts as closed.
        EXPECT_EQ(rx.try_take().state, OneshotState::closed);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.wait_for(1s).state, OneshotState::closed);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.receiver_alive());
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Oneshot, WakerRunsOnSendOnDropAndAtOnceWhenAlreadySettled) {
    std::atomic<int> woken{0};
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_FALSE(tx.receiver_listening());
        rx.set_waker([&] { ++woken; });
        EXPECT_TRUE(tx.receiver_listening());
        EXPECT_EQ(woken, 0);
        EXPECT_TRUE(tx.send(1));
        EXPECT_EQ(woken, 1);
        // The refused send must not run the waker either: one extra call here would make the count
        // below 3 instead of 2.
        EXPECT_FALSE(tx.send(2));  // a second value never goes through
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        rx.set_waker([&] { ++woken; });
        { auto gone = std::move(tx); }
        // The counter carries over from the first block: 1 from its send plus 1 for this dropped
        // sender.
        EXPECT_EQ(woken, 2);
        rx.set_waker([&] { ++woken; });  // already closed: called at once
        EXPECT_EQ(woken, 3);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        rx.set_waker([] {});
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.receiver_listening());  // nobody left to wake
    }
}
