#pragma once
// A heavy pass drawn in a context made for it and ended with it. A software rasterizer keeps
// each scene it has binned, with the targets it drew into and its bin memory, until that context
// draws enough to use the scene again; a context that goes on drawing small frames keeps a large
// pass's memory for good. Ending the context lets it all go.
// The pass context shares the owner's objects: textures, renderbuffers, buffers and programs are
// seen by both; a framebuffer is made here for the target. What the owner queued is finished
// before the pass starts, and the pass is finished before the owner is current again.
// Thread: the owner's thread, with the owner current; the whole life of one object lies within
// one call on that thread, so nothing of it outlives the pass or reaches another thread.
#include <memory>

class IGLContext;
class OpenGLEncapsulation;

class PassContext {
public:
    // Makes the pass context current, drawing into the colour texture `color` and, when not 0,
    // the renderbuffer `depth` (both of `width` x `height`), with the owner's clear colour. Not
    // ready, with the owner still current, where no context can be made or its framebuffer is
    // incomplete.
    PassContext(OpenGLEncapsulation& gl, unsigned color, unsigned depth, unsigned width, unsigned height);
    ~PassContext();
    PassContext(const PassContext&) = delete;
    PassContext& operator=(const PassContext&) = delete;

    bool ready() const { return framebuffer_ != 0; }

private:
    void end();

    OpenGLEncapsulation& gl_;
    std::shared_ptr<IGLContext> context_;
    unsigned framebuffer_ = 0;
};
