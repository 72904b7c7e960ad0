/*
 * Lets a copy start after one immediate try at the caller's lock; only a relaunched copy goes on
 * to timed retries.
 */
#include "shell/SingleInstance.h"

bool acquire_single_instance(const std::function<bool()>& try_lock,
                             const std::function<void(std::chrono::milliseconds)>& sleep, bool restarted)
{
    if (try_lock())
        return true;
    if (!restarted)
        return false;
    // 10000 ms in steps of 500 gives 20 sleeps, each before its try, so 21 tries at most.
    for (auto budget = kInstanceRetryBudget; budget.count() > 0; budget -= kInstanceRetryPeriod) {
        sleep(kInstanceRetryPeriod);
        if (try_lock())
            return true;
    }
    return false;
}

bool restart_requested(const std::vector<std::string>& args)
{
    std::string joined;
    for (const auto& arg : args)
        joined += arg;
    return joined.find("/restart") != std::string::npos;
}
