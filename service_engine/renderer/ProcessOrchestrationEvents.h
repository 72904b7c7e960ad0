#pragma once
// The orchestrations as the renderer's frame cycle reaches them: by GUID, for the events of what
// it shows or transcodes. The orchestration registry sits above the renderer; the composition
// root installs the look-up into it. Thread: any; one mutex guards the look-up, which runs
// outside it.
#include <functional>
#include <memory>
#include <string>

class IFrameCycleEvents;

using ProcessOrchestrationEventsFinder = std::function<std::shared_ptr<IFrameCycleEvents>(const std::wstring& guid)>;

// The registered orchestration with that GUID; empty when there is none or no look-up is installed.
std::shared_ptr<IFrameCycleEvents> process_orchestration_events(const std::wstring& guid);
void set_process_orchestration_events_finder(ProcessOrchestrationEventsFinder finder);
