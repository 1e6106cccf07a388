// The default thread count follows the processors the caller may run on, not the machine's.

#include <gtest/gtest.h>

#include <algorithm>

#include "sys/worker_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kz9test {
namespace {

TEST(WorkerPoolTest, DefaultThreadCountFollowsTheAllowedProcessors) {
#if defined(__linux__)
    cpu_set_t original;
    CPU_ZERO(&original);
    // Process id 0 means the calling thread, whose mask is then narrowed and put back.
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    const int allowed = CPU_COUNT(&original);
    EXPECT_EQ(kz9::UsableProcessorCount(), allowed);
    EXPECT_EQ(kz9::DefaultThreadCount(), std::min(allowed, 8));

    // The search ends because a running thread has at least one allowed processor.
    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The count is kept in a variable so that the original mask is restored before the check, and
    // later tests do not stay confined to one processor.
    const int confined = kz9::DefaultThreadCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(confined, 1);
#else
    EXPECT_GE(kz9::DefaultThreadCount(), 1);
    EXPECT_LE(kz9::DefaultThreadCount(), 8);
#endif
}

}  // namespace
}  // namespace kz9test
