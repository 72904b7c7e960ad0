/*
 * Passes state strings to sd_notify and holds back repeats of the stopping notice.
 */
#include "linux/ServiceManagerNotice.h"

#include <systemd/sd-daemon.h>

#include <atomic>

bool notify_service_manager(const std::string& state)
{
    // Kept set: STOPPING=1 follows READY=1.
    return sd_notify(0, state.c_str()) > 0;
}

void notify_service_manager_stopping()
{
    // The exchange lets one caller through even when threads race.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        notify_service_manager("STOPPING=1");
}
