/*
 * Thin functions over one process-wide slot: the getters read the service in place,
 * made_process_service falls back to the maker, and the setters fill the slot.
 */
#include "renderer/ProcessService.h"

#include "core/ProcessSlot.h"
#include "renderer/IService.h"

namespace {

// Never destroyed: threads still running at exit may ask for the service.
ProcessSlot<IService>& service_slot()
{
    static auto* slot = new ProcessSlot<IService>;
    return *slot;
}

} // namespace

std::shared_ptr<IService> process_service()
{
    return service_slot().get();
}

std::shared_ptr<IService> made_process_service()
{
    if (auto service = process_service())
        return service;
    // Two threads that both find the slot empty both get here, so the maker must bear concurrent
    // calls.
    const auto maker = service_slot().maker();
    return maker ? maker() : nullptr;
}

void set_process_service(std::shared_ptr<IService> service)
{
    service_slot().set(std::move(service));
}

void set_process_service_maker(std::function<std::shared_ptr<IService>()> maker)
{
    service_slot().set_maker(std::move(maker));
}
