/*
 * Keeps one process-wide slot for the system information and forwards every get, set and maker
 * installation to it, so all callers share the same instance and lock.
 */
#include "displays/ProcessSystemInformation.h"

#include "core/ProcessSlot.h"
#include "displays/ISystemInformation.h"

namespace {

// Never destroyed: the hardware poller may still ask for it at exit.
ProcessSlot<ISystemInformation>& information_slot()
{
    // Created on first use; the language makes this initialisation thread-safe.
    static auto* slot = new ProcessSlot<ISystemInformation>;
    return *slot;
}

} // namespace

std::shared_ptr<ISystemInformation> process_system_information()
{
    return information_slot().instance();
}

void set_process_system_information(std::shared_ptr<ISystemInformation> information)
{
    information_slot().set(std::move(information));
}

void set_process_system_information_maker(std::function<std::shared_ptr<ISystemInformation>()> maker)
{
    information_slot().set_maker(std::move(maker));
}
