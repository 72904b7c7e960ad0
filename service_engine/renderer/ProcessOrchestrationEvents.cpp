/*
 * A look-up copies the installed function under the slot's mutex and calls that copy after
 * unlocking. Replacing the function therefore never disturbs a call in progress, which finishes on
 * the one it copied.
 */
#include "renderer/ProcessOrchestrationEvents.h"

#include <mutex>
#include <utility>

#include "renderer/IFrameCycleEvents.h"

namespace {

struct FinderSlot {
    std::mutex mutex;
    ProcessOrchestrationEventsFinder finder;
};

FinderSlot& finder_slot()
{
    // Built at the first call; C++ makes that safe when several threads arrive together.
    static FinderSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<IFrameCycleEvents> process_orchestration_events(const std::wstring& guid)
{
    ProcessOrchestrationEventsFinder finder;
    {
        auto& slot = finder_slot();
        std::lock_guard lock(slot.mutex);
        finder = slot.finder;
    }
    // Outside the lock: the registry takes its own.
    return finder ? finder(guid) : nullptr;
}

void set_process_orchestration_events_finder(ProcessOrchestrationEventsFinder finder)
{
    auto& slot = finder_slot();
    std::lock_guard lock(slot.mutex);
    slot.finder = std::move(finder);
}
