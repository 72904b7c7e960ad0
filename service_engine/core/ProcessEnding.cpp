/*
 * Keeps the ending as a flag and the moment it was asked for in two separate atomics, which the
 * setters write and the readers load without a lock.
 */
#include "core/ProcessEnding.h"

#include <atomic>
#include <cstdint>

namespace {

std::atomic<bool> ending{false};
// Steady-clock ticks of the first set; 0 while not set.
std::atomic<int64_t> ending_since{0};

} // namespace

void set_process_ending(bool value)
{
    if (value) {
        int64_t unset = 0;
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Stores only over 0, so repeated calls keep the first moment; a clock reading of 0
        // becomes 1, since 0 means unset.
        ending_since.compare_exchange_strong(unset, now == 0 ? 1 : now);
    } else {
        ending_since = 0;
    }
    ending = value;
}

void set_process_ending_since(std::chrono::steady_clock::time_point since)
{
    const int64_t ticks = since.time_since_epoch().count();
    // Unlike the setter above, this overwrites a moment already stored.
    ending_since = ticks == 0 ? 1 : ticks;
    ending = true;
}

bool process_ending()
{
    return ending.load();
}

std::chrono::steady_clock::time_point process_ending_since()
{
    const int64_t since = ending_since.load();
    if (since == 0)
        return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}
