#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/log.hpp"
#include "core/common/sync.hpp"
#include "core/common/thread.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;

namespace {

void throw_while_holding(Mutex<int>& m) {
    try {
        auto g = m.lock();
        *g = 5;
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

TEST(NamedMutex, PoisonedByAFailedHolder) {
    Mutex<int> m("store", LockId::test_outer, 1);
    { *m.lock() += 1; }
    EXPECT_FALSE(m.poisoned());

    throw_while_holding(m);
    EXPECT_TRUE(m.poisoned());
    try {
        (void)m.lock();
        FAIL() << "a poisoned lock must not be handed out";
    } catch (const PoisonedError& e) {
        EXPECT_STREQ(e.what(), "store poisoned");
    }
    // Still poisoned for the next caller; taking it over clears the mark and
    // keeps what the failed holder wrote.
    EXPECT_THROW((void)m.lock(), PoisonedError);
    {
        auto g = m.lock_recover();
        EXPECT_EQ(*g, 5);
    }
    EXPECT_FALSE(m.poisoned());
    EXPECT_EQ(*m.lock(), 5);
}

TEST(NamedMutex, LockTakenDuringUnwindingIsNotPoisoned) {
    // A guard taken and released normally inside a destructor that runs while
    // another exception unwinds must not mark the lock.
    Mutex<int> m("state", LockId::test_outer);
    struct Cleanup {
        Mutex<int>& m;
        ~Cleanup() { *m.lock() += 1; }
    };
    try {
        Cleanup c{m};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
    EXPECT_EQ(*m.lock(), 1);

    // A moved-from guard does not poison on its own destruction either.
    {
        auto a = m.lock();
        auto b = std::move(a);
        *b = 2;
    }
    EXPECT_FALSE(m.poisoned());
}

TEST(NamedMutex, SerialisesWriters) {
    Mutex<long> m("week", LockId::test_outer);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) *m.lock() += 1;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(*m.lock(), 8000);
}

#ifndef NDEBUG
// The order is checked where locks are taken, so a path that inverts two locks
// fails on its first run instead of hanging on the rare one where two threads
// meet.
TEST(LockOrder, AbortsOnAnInvertedPairAndNamesBothLocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex<int> outer("outer table", LockId::test_outer);
    Mutex<int> inner("inner table", LockId::test_inner);
    Mutex<int> twin("twin table", LockId::test_inner);
    struct Case {
        const char* what;
        std::function<void()> take;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"inverted pair",
         [&] {
             auto i = inner.lock();
             auto o = outer.lock();
         },
         "taking \"outer table\" while holding \"inner table\""},
        {"two locks of one rank",
         [&] {
             auto i = inner.lock();
             auto t = twin.lock();
         },
         "taking \"twin table\" while holding \"inner table\""},
        {"the same lock again",
         [&] {
             auto o = outer.lock();
             auto again = outer.lock_recover();
         },
         "taking \"outer table\" while holding \"outer table\""},
        {"inverted under a third lock released out of order",
         [&] {
             auto o = outer.lock();
             auto i = inner.lock();
             { auto gone = std::move(o); }
             auto back = outer.lock();
         },
         "taking \"outer table\" while holding \"inner table\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.take(), c.message);
    }
}

TEST(LockOrder, AcceptsNestingInOrderAndForgetsReleasedLocks) {
    Mutex<int> outer("outer table", LockId::test_outer);
    Mutex<int> inner("inner table", LockId::test_inner);
    {
        auto o = outer.lock();
        auto i = inner.lock();
        *o += 1;
        *i += 1;
    }
    // Released in either order, then taken alone in the other order.
    {
        auto o = outer.lock();
        auto i = inner.lock();
        { auto gone = std::move(o); }
    }
    { auto i = inner.lock(); }
    { auto o = outer.lock(); }
    // A guard moved elsewhere still releases its record once.
    {
        auto o = outer.lock();
        auto moved = std::move(o);
        auto i = inner.lock();
    }
    // A poisoned lock that refused a holder is not left on the record.
    throw_while_holding(inner);
    EXPECT_THROW((void)inner.lock(), PoisonedError);
    { auto o = outer.lock(); }
    // The record is per thread: another thread may hold the inner lock while
    // this one takes the outer.
    {
        auto held = inner.lock_recover();
        std::thread other([&] { *outer.lock() += 1; });
        other.join();
    }
    EXPECT_EQ(*outer.lock(), 2);
}
#endif

TEST(SpawnNamed, NamesThreadAndContainsEscapedExceptions) {
    test::LogCapture logs(log::Filter(log::Level::Info));
    ASSERT_TRUE(logs.installed());

    std::string seen_name;
    char os_name[32] = {};
    auto t = spawn_named("tallyhand-engine-extra", [&] {
        seen_name = current_thread_name();
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(t.ok()) << t.error();
    t->join();
    auto u = spawn_named("tallyhand-odd", [] { throw 42; });
    ASSERT_TRUE(u.ok());
    u->join();

    // The process and other threads go on: a poisoned lock ends only its thread.
    Mutex<int> m("store", LockId::test_outer);
    throw_while_holding(m);
    std::atomic<bool> after{false};
    auto v = spawn_named("tallyhand-third", [&] {
        (void)m.lock();
        after = true;
    });
    ASSERT_TRUE(v.ok());
    v->join();
    EXPECT_FALSE(after);

    log::flush();
    EXPECT_EQ(seen_name, "tallyhand-engine-extra");
    EXPECT_STREQ(os_name, "tallyhand-engin");  // the OS keeps 15 bytes
    EXPECT_EQ(current_thread_name(), "main");

    EXPECT_TRUE(logs.contains({"ERROR thread tallyhand-engine-extra ended: boom"}));
    EXPECT_TRUE(logs.contains({"ERROR thread tallyhand-odd ended: unknown exception"}));
    EXPECT_TRUE(logs.contains({"ERROR thread tallyhand-third ended: store poisoned"}));
}

// The periodic threads' loop: passes and rests alternate, each rest one
// whole period, and the first pass comes at once or after one rest.
TEST(RunPeriodically, AlternatesPassesAndRestsOfOnePeriodInTheOrderAsked) {
    struct Stop {};
    struct Case {
        FirstPass first;
        std::string order;  // p: a pass, r: a rest; the third rest ends the loop
    };
    const Case cases[] = {{FirstPass::at_once, "prprpr"}, {FirstPass::after_one_period, "rprpr"}};
    for (const auto& c : cases) {
        std::string order;
        std::vector<std::chrono::milliseconds> rests;
        const auto sleep = [&](std::chrono::milliseconds d) {
            order += 'r';
            rests.push_back(d);
            if (rests.size() == 3) throw Stop{};
        };
        EXPECT_THROW(run_periodically(std::chrono::milliseconds(1234), c.first, sleep, [&] { order += 'p'; }), Stop);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(rests, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1234)));
    }
    // A pass that throws ends the loop at once.
    int passes = 0;
    int rests = 0;
    EXPECT_THROW(run_periodically(
                     std::chrono::milliseconds(1), FirstPass::at_once, [&](std::chrono::milliseconds) { ++rests; },
                     [&] {
                         if (++passes == 2) throw std::runtime_error("pass failed");
                     }),
                 std::runtime_error);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(rests, 1);
}
