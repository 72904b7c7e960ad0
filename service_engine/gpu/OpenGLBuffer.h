#pragma once
// A shader storage buffer made and filled through the renderer's OpenGL table at construction
// and deleted at destruction. Only the OpenGL back end constructs it.
// Thread: the render thread with the renderer's context current, construction to destruction.
#include <memory>

#include "gpu/Buffer.h"

class OpenGLEncapsulation;

class OpenGLBuffer : public Buffer {
public:
    // `data` may be null (contents undefined).
    OpenGLBuffer(std::shared_ptr<OpenGLEncapsulation> table, unsigned size, const void* data);
    ~OpenGLBuffer() override;
    OpenGLBuffer(const OpenGLBuffer&) = delete;
    OpenGLBuffer& operator=(const OpenGLBuffer&) = delete;

    void* NativeHandle() override { return &name_; }

private:
    unsigned name_ = 0;
    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
};
