#pragma once
// The abstract GPU block of pixel rows of fixed width, height and row pitch (height x pitch
// bytes), pooled by size and read back into images.
// Thread: the render thread; its last reference must be dropped there.
#include <memory>

#include "core/Results.h"
#include "gpu/Image.h"
#include "gpu/PixelFormats.h"

class PixelBuffer {
public:
    PixelBuffer() = default;
    PixelBuffer(unsigned width, unsigned height, unsigned pitch) : width_(width), height_(height), pitch_(pitch) {}
    virtual ~PixelBuffer() = default;

    virtual void* NativeHandle() = 0;
    virtual unsigned width() const { return width_; }
    virtual unsigned height() const { return height_; }
    virtual unsigned pitch() const { return pitch_; }
    // Replaces `image` with a new image of the buffer's size in `format` holding its rows.
    virtual Results readback(PixelFormats format, std::shared_ptr<Image>& image) = 0;

protected:
    unsigned width_ = 0;
    unsigned height_ = 0;
    unsigned pitch_ = 0; // bytes of one row
};
