/*
 * Checks, for each of three non-real-time policies, that asking for the highest priority reports
 * Completion and leaves the thread's policy and priority unchanged.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "core/ThreadPriority.h"
#include "ParamName.h"

namespace {

struct Scheduling {
    int policy = -1;
    int priority = -1;
};

Scheduling current_scheduling()
{
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    return s;
}

class ThreadPriorityTest : public ::testing::TestWithParam<int> {};

// These policies have a single priority, so the thread is already at its maximum; the policy is
// never swapped for a real-time one.
TEST_P(ThreadPriorityTest, ThreadAtItsPolicysMaximumIsLeftAsItIs)
{
    Results result = Failure;
    Scheduling before, after;
    // The policy is changed on a temporary thread so the test runner keeps its own scheduling. A
    // failed ASSERT leaves only this lambda, but result then still holds Failure and the checks
    // after the join fail too.
    std::thread([&] {
        sched_param param{};
        ASSERT_EQ(pthread_setschedparam(pthread_self(), GetParam(), &param), 0);
        before = current_scheduling();
        result = ThreadPriority::set_thread_to_highest_priority();
        after = current_scheduling();
    }).join();
    EXPECT_EQ(result, Completion);
    EXPECT_EQ(before.policy, GetParam());
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.priority, before.priority);
}

INSTANTIATE_TEST_SUITE_P(Policies, ThreadPriorityTest, ::testing::Values(SCHED_OTHER, SCHED_BATCH, SCHED_IDLE), testsupport::ParamName());

} // namespace
