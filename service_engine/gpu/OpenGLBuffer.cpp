/*
 * Allocates and fills one buffer object up front and frees it through the same shared table.
 */
#include "gpu/OpenGLBuffer.h"

#include <GL/glcorearb.h>

#include "gpu/OpenGLEncapsulation.h"

OpenGLBuffer::OpenGLBuffer(std::shared_ptr<OpenGLEncapsulation> table, unsigned size, const void* data)
    : Buffer(size), table_(std::move(table))
{
    auto& gl = *table_;
    gl.GenBuffers(1, &name_);
    gl.BindBuffer(GL_SHADER_STORAGE_BUFFER, name_);
    gl.BufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(size), data, GL_STATIC_DRAW);
    // Unbound so that later calls on this target cannot alter it.
    gl.BindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

OpenGLBuffer::~OpenGLBuffer()
{
    if (name_ != 0)
        table_->DeleteBuffers(1, &name_);
}
