#pragma once
// What a frame source asks of the renderer that plays it: the renderer's clock, its start-up
// record, textures for decoded pictures and the conversions of a frame to the display's own
// picture. Names and signatures are the renderer's own; Renderer implements it and hands
// itself to the sources' operations.
// Thread: the render thread, inside a pull of a source; implementations take no lock for it.
#include <memory>

#include "core/Results.h"
#include "gpu/PixelFormats.h"

class Clock;
class Frame;
class IFrameSource;
class Texture;
struct Initialization;

class IFrameSourceRenderer {
public:
    virtual ~IFrameSourceRenderer() = default;

    virtual Results GetClock(std::shared_ptr<Clock>& out) = 0;
    virtual Results GetInitialization(std::shared_ptr<Initialization>& out) = 0;
    virtual std::shared_ptr<Texture> CreateTexture(unsigned width, unsigned height, PixelFormats format,
                                                   unsigned columns, unsigned rows, float aspect,
                                                   ::Organization organization) = 0;
    // The RGB-D frame as the display's picture (a new output-size texture), drawn over several
    // pulls: the start answers 1 while views remain, and the source's next pulls continue it
    // until it answers 0 with the picture (4: none in progress, start again); see Renderer.
    virtual Results ConvertRGBDToPrelenticular(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                                               std::shared_ptr<Texture>& out) = 0;
    virtual Results ContinueRGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Texture>& out) = 0;
    // The frame's quilt as the display's picture (a new output-size texture); see Renderer.
    virtual Results ConvertQuiltToPrelenticular(std::shared_ptr<Frame> frame, std::shared_ptr<Texture>& out) = 0;
};
