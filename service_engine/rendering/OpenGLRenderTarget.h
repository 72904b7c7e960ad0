#pragma once
// A framebuffer with a colour texture, and a 24-bit depth renderbuffer once a pass asks for
// depth, made through the renderer's OpenGL table. Only the OpenGL back end constructs it. Thread: the render thread
// with the renderer's context current, for construction, every operation and destruction.
#include <memory>

#include "rendering/RenderTarget.h"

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
    Results readback(std::shared_ptr<Image>& image) override;

private:
    // Logs an incomplete framebuffer; the target is still used.
    void check_status();

    unsigned framebuffer_ = kNone;
    unsigned renderbuffer_ = kNone;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
