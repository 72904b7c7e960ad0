#pragma once
// A pixel buffer object of height x pitch bytes made through the renderer's OpenGL table at
// construction and deleted at destruction. Only the OpenGL back end constructs it.
// Thread: the render thread with the renderer's context current, construction to destruction.
#include <memory>

#include "gpu/PixelBuffer.h"

class OpenGLEncapsulation;

class OpenGLPixelBuffer : public PixelBuffer {
public:
    // Filled from `data` when it is not null.
    OpenGLPixelBuffer(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height, unsigned pitch,
                      const void* data);
    ~OpenGLPixelBuffer() override;
    OpenGLPixelBuffer(const OpenGLPixelBuffer&) = delete;
    OpenGLPixelBuffer& operator=(const OpenGLPixelBuffer&) = delete;

    void* NativeHandle() override { return &name_; }
    // Copies each row's first min(pitch, image row) bytes; 0, or 2 when the buffer could not be
    // mapped (the image then stays zeroed). Leaves no buffer bound for packing.
    Results readback(PixelFormats format, std::shared_ptr<Image>& image) override;

private:
    unsigned name_ = 0;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
