/*
 * Keeps the process-wide table of orchestrations, keyed by name, behind one mutex. Asking by name
 * creates and stores a missing orchestration, asking by GUID only searches, and removal accepts
 * either. Callers receive shared pointers, so an orchestration taken out of the table lives on
 * until its last holder lets go.
 */
#include "orchestration/ProcessOrchestrations.h"

#include <map>
#include <mutex>

#include "orchestration/Orchestration.h"

namespace {

struct OrchestrationRegistry {
    std::recursive_mutex mutex;
    std::map<std::wstring, std::shared_ptr<Orchestration>> by_name; // guarded by mutex
};

// Never destroyed: orchestrations still registered at exit would otherwise join their proxy
// threads during static destruction, after the logger they may use is gone.
OrchestrationRegistry& orchestration_registry()
{
    static auto* registry = new OrchestrationRegistry;
    return *registry;
}

using RegistryEntry = std::map<std::wstring, std::shared_ptr<Orchestration>>::iterator;

// The table is keyed by name, so a GUID is found by walking it. The caller must hold the mutex for
// as long as it uses the iterator; end() means not found.
RegistryEntry find_by_guid(OrchestrationRegistry& registry, const std::wstring& guid)
{
    auto entry = registry.by_name.begin();
    while (entry != registry.by_name.end() && entry->second->GUID() != guid)
        ++entry;
    return entry;
}

} // namespace

std::shared_ptr<Orchestration> process_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    if (how == OrchestrationByName) {
        // A reference into the map, so the assignment below stores the new orchestration. Search
        // and creation share one lock, which gives two simultaneous callers the same object.
        auto& slot = registry.by_name[text];
        if (!slot)
            slot = std::make_shared<Orchestration>();
        return slot;
    }
    if (how == OrchestrationByGUID) {
        const auto entry = find_by_guid(registry, text);
        return entry == registry.by_name.end() ? nullptr : entry->second;
    }
    return nullptr;
}

Results remove_process_orchestration(const std::wstring& text, OrchestrationIdentifier how)
{
    std::shared_ptr<Orchestration> removed; // its destructor waits for its proxy thread: not under the lock
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    RegistryEntry entry = registry.by_name.end();
    if (how == OrchestrationByName)
        entry = registry.by_name.find(text);
    else if (how == OrchestrationByGUID)
        entry = find_by_guid(registry, text);
    if (entry == registry.by_name.end())
        return UnknownOrchestration;
    removed = std::move(entry->second);
    registry.by_name.erase(entry);
    return Completion;
}

std::list<std::shared_ptr<Orchestration>> process_orchestrations()
{
    auto& registry = orchestration_registry();
    std::lock_guard lock(registry.mutex);
    // A snapshot in name order: callers can walk it without the lock, and orchestrations removed
    // meanwhile stay alive in it.
    std::list<std::shared_ptr<Orchestration>> copy;
    for (const auto& [name, orchestration] : registry.by_name)
        copy.push_back(orchestration);
    return copy;
}
