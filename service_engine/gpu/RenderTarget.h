#pragma once
// The abstract target of a render pass: a framebuffer with one colour texture.
// Thread: the render thread; its last reference may be dropped on any thread (the OpenGL
// target's names go through the GPU release poster to the context that made them).
#include <memory>

#include "core/Results.h"
#include "gpu/Image.h"
#include "gpu/PixelFormats.h"

class Texture;

class RenderTarget {
public:
    RenderTarget(unsigned width, unsigned height, PixelFormats format)
        : width_(width), height_(height), format_(format)
    {
    }
    virtual ~RenderTarget() = default;

    // Makes the target the draw target and clears its colour, and its depth when it has one
    // (unless the next pass said it overwrites every pixel).
    virtual void Bind() = 0;
    virtual void Unbind() = 0;
    virtual std::shared_ptr<::Texture> Texture() { return color_texture_; }
    // Reads the colour texture into `image`, which must be an RGBA image of the target's size.
    virtual Results readback(std::shared_ptr<Image>& image) = 0;
    // The readback in steps, for a reader that can take pictures a pass or two late: the start
    // queues a copy of the colour texture as it is now (0; 3 where the target cannot, 2 when
    // kQueuedReadbacks wait already); the finish hands over the oldest queued one, in order,
    // into an RGBA image of the target's size (0; 7 for a wrong image, 2 when none waits or
    // it could not be read; but for none waiting, the picture is gone from the queue).
    static constexpr size_t kQueuedReadbacks = 3;
    virtual Results start_readback() { return NotImplemented; }
    virtual Results finish_readback(std::shared_ptr<Image>&) { return Failure; }
    virtual size_t queued_readbacks() const { return 0; }

    // Set by the pass about to draw: false when it overwrites every pixel, so a clear is wasted.
    void set_clear_on_bind(bool on) { clear_on_bind_ = on; }
    // Called by a pass that depth-tests, while the target is bound: gives it a depth buffer if it
    // has none yet. Only such passes need one, so a target is made without.
    virtual void ensure_depth() {}
    // Lets the depth buffer go once no pass will depth-test into the target again (a finished
    // conversion's quilt): the colour stays readable.
    virtual void release_depth() {}
    // The depth buffer's native name (an OpenGL renderbuffer), null while it has none.
    virtual const void* NativeDepthHandle() const { return nullptr; }
    // Set after each pass into the target: true when that pass wrote alpha 1 to every pixel, so a
    // copy of the target blended over anything gives the copy itself.
    void set_opaque(bool on) { opaque_ = on; }
    bool opaque() const { return opaque_; }

    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }

protected:
    std::shared_ptr<::Texture> color_texture_; // set by the derived class's constructor
    unsigned width_;
    unsigned height_;
    PixelFormats format_;
    bool clear_on_bind_ = true;
    bool opaque_ = false;
};
