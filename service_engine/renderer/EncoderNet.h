#pragma once
// The one shape of graph that writes a source into a frame sink: the source through the
// lenticular pass into "RENDERER_VIEW" (what the window shows meanwhile), copied into the
// sink's place "ENCODER_VIEW". Built on the caller's thread; run on the render thread.
#include <memory>

class FilterNet;
class IFrameSink;
class IFrameSource;
class RenderTarget;

// `view` is the output-size RGBA target of "RENDERER_VIEW".
std::shared_ptr<FilterNet> build_encoder_net(std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink,
                                             std::shared_ptr<RenderTarget> view);
