/*
 * Keeps one process-wide maker behind a mutex and calls it to produce sleep holds. Installing
 * another maker affects later requests only, and installing an empty one makes them return null.
 */
#include "gpu/ProcessDisableSystemSleep.h"

#include <mutex>
#include <utility>

namespace {

struct SleepMakerSlot {
    std::mutex mutex;
    ProcessDisableSystemSleepMaker maker;
};

SleepMakerSlot& sleep_maker_slot()
{
    static SleepMakerSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<IDisableSystemSleep> process_disable_system_sleep(std::shared_ptr<Initialization> initialization)
{
    ProcessDisableSystemSleepMaker maker;
    {
        auto& slot = sleep_maker_slot();
        std::lock_guard lock(slot.mutex);
        // Copied under the lock, so replacing the maker cannot disturb a call in progress.
        maker = slot.maker;
    }
    // Made outside the lock: a hold may take its time to reach the system bus.
    return maker ? maker(std::move(initialization)) : nullptr;
}

void set_process_disable_system_sleep_maker(ProcessDisableSystemSleepMaker maker)
{
    auto& slot = sleep_maker_slot();
    std::lock_guard lock(slot.mutex);
    slot.maker = std::move(maker);
}
