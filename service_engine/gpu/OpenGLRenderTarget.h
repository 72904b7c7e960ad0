#pragma once
// A framebuffer with a colour texture, and a 24-bit depth renderbuffer once a pass asks for
// depth, made through the renderer's OpenGL table. Only the OpenGL back end constructs it.
// Thread: the render thread with the renderer's context current, for construction and every
// operation; destruction on any thread (its names are released in their own context).
#include <array>
#include <memory>

#include "gpu/RenderTarget.h"

class OpenGLEncapsulation;

class OpenGLRenderTarget : public virtual RenderTarget {
public:
    static constexpr unsigned kNone = 0xFFFFFFFF;

    OpenGLRenderTarget(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height,
                       PixelFormats format);
    ~OpenGLRenderTarget() override;

    void Bind() override;
    void Unbind() override;
    void ensure_depth() override;
    void release_depth() override;
    const void* NativeDepthHandle() const override { return renderbuffer_ == kNone ? nullptr : &renderbuffer_; }
    Results readback(std::shared_ptr<Image>& image) override;
    // Through a ring of pixel-pack buffers: the copy runs on the GPU's side while the render
    // thread goes on, and is mapped only when handed over.
    Results start_readback() override;
    Results finish_readback(std::shared_ptr<Image>& image) override;
    size_t queued_readbacks() const override { return queued_; }

private:
    // Logs an incomplete framebuffer; the target is still used.
    void check_status();

    unsigned framebuffer_ = kNone;
    unsigned renderbuffer_ = kNone;
    std::array<unsigned, kQueuedReadbacks> pack_buffers_{}; // made at the first start; 0 = none
    size_t oldest_ = 0, queued_ = 0;                        // the ring's queued readbacks
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
