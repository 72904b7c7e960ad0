#pragma once
// Makes the frame sinks that transcodes write into. Stateless; any thread.
#include <memory>

#include "core/Results.h"

class FrameSinkInitialization;
class IFrameSink;

class FrameSinkFactory {
public:
    // Empties `sink`, then sets it to a new, not yet opened sink for `init`: 0, or 2 when the
    // sink could not be made (`sink` stays empty).
    static Results instance(std::shared_ptr<FrameSinkInitialization> init, std::shared_ptr<IFrameSink>& sink);
};
