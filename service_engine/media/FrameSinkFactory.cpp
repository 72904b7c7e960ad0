/*
 * Makes a LibAVFrameSink from its settings and turns a std::exception on the way into Failure,
 * with the caller's pointer left empty.
 */
#include "media/FrameSinkFactory.h"

#include <exception>

#include "media/FrameSinkInitialization.h"
#include "media/LibAVFrameSink.h"

Results FrameSinkFactory::instance(std::shared_ptr<FrameSinkInitialization> init, std::shared_ptr<IFrameSink>& sink)
{
    sink.reset();
    try {
        sink = LibAVFrameSink::instance(std::move(init));
    } catch (const std::exception&) {
        sink.reset();
        return Failure;
    }
    return Completion;
}
