#pragma once
// The pixel-store row layout around one upload or readback of client memory: alignment and row
// length set so that GL steps exactly `pitch` bytes from row to row, and the GL defaults (4, 0)
// put back afterwards. Included only by the GL objects' sources.
// Thread: the thread on which the table's context is current.
#include <GL/glcorearb.h>

#include <cstdint>

#include "gpu/OpenGLEncapsulation.h"

class ScopedPixelRows {
public:
    // `row_bytes`: bytes of pixels in one row; `pitch`: bytes from one row's start to the next.
    ScopedPixelRows(OpenGLEncapsulation& gl, bool pack, uint64_t row_bytes, uint64_t pitch, unsigned pixel_bytes)
        : gl_(gl), alignment_name_(pack ? GL_PACK_ALIGNMENT : GL_UNPACK_ALIGNMENT),
          row_length_name_(pack ? GL_PACK_ROW_LENGTH : GL_UNPACK_ROW_LENGTH)
    {
        for (GLint alignment : {8, 4, 2, 1}) {
            if ((row_bytes + alignment - 1) / alignment * alignment == pitch) {
                set(alignment, 0);
                return;
            }
        }
        // Rows padded beyond what an alignment can express: give the row length in pixels.
        if (pixel_bytes && pitch > row_bytes && pitch % pixel_bytes == 0 && pitch / pixel_bytes <= INT32_MAX)
            set(1, GLint(pitch / pixel_bytes));
    }
    ~ScopedPixelRows()
    {
        if (valid_) {
            gl_.PixelStorei(alignment_name_, 4);
            gl_.PixelStorei(row_length_name_, 0);
        }
    }
    ScopedPixelRows(const ScopedPixelRows&) = delete;
    ScopedPixelRows& operator=(const ScopedPixelRows&) = delete;

    // False when no layout steps exactly `pitch` bytes (a pitch shorter than the row, say).
    bool valid() const { return valid_; }

private:
    void set(GLint alignment, GLint row_length)
    {
        gl_.PixelStorei(alignment_name_, alignment);
        gl_.PixelStorei(row_length_name_, row_length);
        valid_ = true;
    }

    OpenGLEncapsulation& gl_;
    const GLenum alignment_name_;
    const GLenum row_length_name_;
    bool valid_ = false;
};
