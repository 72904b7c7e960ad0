#pragma once
// The end of an encoding filter graph: finished pictures are read back as RGBA images of the
// sink's size and encoded into a file.
// Thread: the render thread, inside a run of the graph.
#include <cstdint>
#include <memory>

#include "core/Results.h"

class Image;

class IFrameSink {
public:
    virtual ~IFrameSink() = default;
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    // Pictures a second in the file; 0 for a sink without a timing of its own.
    virtual float fps() { return 0.0f; }
    // Opens the file and the encoder; encode calls it before the first picture.
    virtual Results final_construct() = 0;
    virtual Results encode(std::shared_ptr<Image>& image) = 0;
    // Finishes the file and releases everything.
    virtual Results close() = 0;
};
