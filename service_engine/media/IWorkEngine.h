#pragma once
// What a work host asks of the engine that tracks its work: to run the callbacks of that work
// once it completes or is cancelled. WorkEngine implements it; hosts sit below the engine.
// Thread: any (see WorkEngine).
#include <memory>

#include "core/Results.h"

class WorkEngineHost;

class IWorkEngine {
public:
    virtual ~IWorkEngine() = default;
    virtual Results complete_work(std::shared_ptr<WorkEngineHost> host) = 0;
    virtual Results cancel_work(std::shared_ptr<WorkEngineHost> host) = 0;
};
