/*
 * Lifts the calling thread to the top of its present scheduling policy.
 */
#include "core/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

Results ThreadPriority::set_thread_to_highest_priority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return Failure;
    const int maximum = sched_get_priority_max(policy);
    // Under Linux's SCHED_OTHER both values are 0, so nothing is changed.
    if (maximum == -1 || maximum == param.sched_priority)
        return Completion;
    param.sched_priority = maximum;
    return pthread_setschedparam(pthread_self(), policy, &param) == 0 ? Completion : Failure;
}
