/*
 * Hands out one shared tracker from a function-local slot, constructed once even when threads
 * race.
 */
#include "core/ProcessUsageTracker.h"

#include "core/ProcessSlot.h"
#include "core/UsageTracker.h"

std::shared_ptr<UsageTracker> process_usage_tracker()
{
    static ProcessSlot<UsageTracker> slot([] { return UsageTracker::instance(); });
    return slot.instance();
}
