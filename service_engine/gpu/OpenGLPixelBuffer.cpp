/*
 * Creates a GL buffer of height times pitch bytes, optionally filled, and copies it back into a
 * new image by mapping it. Upload and readback use different binding points, unpack and pack, and
 * each is reset to 0 afterwards.
 */
#include "gpu/OpenGLPixelBuffer.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstring>

#include "gpu/OpenGLEncapsulation.h"

OpenGLPixelBuffer::OpenGLPixelBuffer(std::shared_ptr<OpenGLEncapsulation> table, unsigned width, unsigned height,
                                     unsigned pitch, const void* data)
    : PixelBuffer(width, height, pitch), table_(std::move(table))
{
    auto& gl = *table_;
    gl.GenBuffers(1, &name_);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, name_);
    // The product is taken in 64 bits so that a large height and pitch do not wrap. Null data
    // reserves the storage with undefined contents.
    gl.BufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(uint64_t(height) * pitch), data, GL_STREAM_DRAW);
    // Left bound, this buffer would make later texture uploads treat their client pointers as
    // offsets into it.
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

OpenGLPixelBuffer::~OpenGLPixelBuffer()
{
    if (name_ != 0)
        table_->DeleteBuffers(1, &name_);
}

Results OpenGLPixelBuffer::readback(PixelFormats format, std::shared_ptr<Image>& image)
{
    // Assigned before the mapping, so the caller receives a new image even when the result is
    // Failure.
    image = std::make_shared<Image>(width_, height_, format, ORGANIZATION_FRAME, 1, 1, 1.0f);
    const uint64_t size = uint64_t(height_) * pitch_;
    // GL rejects mapping a range of length zero, so an empty buffer succeeds here with nothing to
    // copy.
    if (size == 0)
        return Completion;
    auto& gl = *table_;
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, name_);
    const auto* mapped = static_cast<const unsigned char*>(
        gl.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_READ_BIT));
    Results result = Failure;
    if (mapped) {
        // The image's rows may be shorter than the buffer's pitch (or longer): copy what both hold.
        unsigned char* pixels = image->ImageData();
        const uint64_t image_row = image->Pitch();
        // With a pitch of 256 and an image row of 200, 200 bytes are copied per row while the
        // source still advances by 256.
        const uint64_t copied = std::min<uint64_t>(pitch_, image_row);
        if (pixels && copied)
            for (uint64_t row = 0; row < image->Height(); ++row)
                std::memcpy(pixels + row * image_row, mapped + row * pitch_, copied);
        gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
        result = Completion;
    }
    // A pack buffer left bound would turn later client-memory reads into reads of this buffer.
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return result;
}
