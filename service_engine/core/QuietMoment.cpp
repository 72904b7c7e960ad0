/*
 * Holds one process-wide handler and runs a copy of it on request.
 */
#include "core/QuietMoment.h"

#include <mutex>

namespace {

struct HandlerSlot {
    std::mutex mutex;
    std::function<void()> handler; // mutex
};

HandlerSlot& slot()
{
    static HandlerSlot kept;
    return kept;
}

} // namespace

void SetQuietMomentHandler(std::function<void()> handler)
{
    std::lock_guard lock(slot().mutex);
    slot().handler = std::move(handler);
}

void QuietMoment()
{
    // The copy lets a handler call SetQuietMomentHandler itself without deadlocking on the slot's
    // mutex.
    std::function<void()> handler;
    {
        std::lock_guard lock(slot().mutex);
        handler = slot().handler;
    }
    if (handler)
        handler();
}
