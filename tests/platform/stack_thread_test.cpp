/*
 * Checks that run_on_sized_stack runs its body on another thread with at least the asked stack,
 * and returns only when the body is done, since the locals it fills are read straight afterwards.
 */
#include "platform/stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

using namespace tallyhand::platform;

TEST(SizedStackThread, RunsTheBodyOnAThreadWithTheAskedStack) {
    std::size_t stack = 0;
    std::thread::id id;
    auto r = run_on_sized_stack(8u * 1024 * 1024, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        id = std::this_thread::get_id();
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_NE(id, std::this_thread::get_id());
    // A size the system cannot give is refused before anything runs.
    bool ran = false;
    // One byte is below the smallest stack pthreads accepts.
    EXPECT_FALSE(run_on_sized_stack(1, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}
