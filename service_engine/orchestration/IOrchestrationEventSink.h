#pragma once
// One subscriber of an orchestration's events. Called on the orchestration's proxy thread for
// fresh events and on the subscribing thread for the replay of remembered ones, possibly at
// the same time: implementations must accept concurrent calls. A sink must not call back into
// the event operations of the orchestration that calls it.
#include <string>

#include "core/Results.h"

class IOrchestrationEventSink {
public:
    virtual ~IOrchestrationEventSink() = default;
    // Hands one event text (UTF-8 JSON) to the subscriber. The orchestration ignores the result.
    virtual Results broadcast_across_sink(const std::string& json) = 0;
};
