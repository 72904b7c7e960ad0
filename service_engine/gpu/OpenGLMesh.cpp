/*
 * Uploads the mesh's vertex and index lists into static buffers and draws them, and separately
 * draws loose vertices handed in by a caller. Initialize must come before Draw, which works from
 * the uploaded buffers and counts, not from the lists. DrawVertices needs no Initialize: it has
 * its own vertex array and stream buffer, which live until destruction. Both draws enable the
 * program's attributes, set the pointers, draw, then disable them and unbind the vertex array.
 */
#include "gpu/OpenGLMesh.h"

#include <GL/glcorearb.h>

#include <algorithm>

#include "gpu/GLErrorCheck.h"
#include "gpu/OpenGLEncapsulation.h"

namespace {

// With a buffer bound, GL reads the pointer argument as a byte offset into that buffer, hence the
// cast from a number.
const void* offset(uintptr_t bytes)
{
    return reinterpret_cast<const void*>(bytes);
}

} // namespace

OpenGLMesh::OpenGLMesh(std::shared_ptr<OpenGLEncapsulation> table) : table_(std::move(table)) {}

OpenGLMesh::~OpenGLMesh()
{
    // Uninitialize leaves the stream pair alone, and DrawVertices may have made it on a mesh that
    // was not initialised, so the destructor deletes that pair itself.
    Uninitialize();
    if (stream_buffer_ != kNone)
        table_->DeleteBuffers(1, &stream_buffer_);
    if (stream_array_ != kNone)
        table_->DeleteVertexArrays(1, &stream_array_);
}

Results OpenGLMesh::Initialize()
{
    // A repeated call keeps the first upload, so changed lists reach the GL only after
    // Uninitialize and a new Initialize.
    if (initialized_)
        return Completion;
    auto& gl = *table_;
    gl.GenVertexArrays(1, &vertex_array_);
    gl.BindVertexArray(vertex_array_);
    for (const auto& list : vertices) {
        unsigned name = 0;
        gl.GenBuffers(1, &name);
        gl.BindBuffer(GL_ARRAY_BUFFER, name);
        gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(list.size() * sizeof(Vertex)), list.data(), GL_STATIC_DRAW);
        vertex_buffers_.push_back(name);
    }
    for (const auto& list : indices) {
        unsigned name = 0;
        gl.GenBuffers(1, &name);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, name);
        gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(list.size() * sizeof(uint32_t)), list.data(),
                      GL_STATIC_DRAW);
        index_buffers_.push_back(name);
        index_counts_.push_back(list.size());
    }
    // The index buffer binding belongs to the vertex array, so the array is unbound first; later
    // index bindings then cannot alter it.
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    initialized_ = true;
    return Completion;
}

// Returns the mesh to its state before Initialize, so it can be initialised again. The name lists
// must be emptied, or a second upload would append to names already deleted.
Results OpenGLMesh::Uninitialize()
{
    if (!initialized_)
        return Completion;
    auto& gl = *table_;
    for (unsigned name : vertex_buffers_)
        gl.DeleteBuffers(1, &name);
    for (unsigned name : index_buffers_)
        gl.DeleteBuffers(1, &name);
    if (vertex_array_ != kNone)
        gl.DeleteVertexArrays(1, &vertex_array_);
    vertex_buffers_.clear();
    index_buffers_.clear();
    index_counts_.clear();
    vertex_array_ = kNone;
    initialized_ = false;
    return Completion;
}

// Switches the declared attributes on or off in the vertex array bound at the moment; a location
// of -1 is skipped because GLuint(-1) would be an invalid index.
void OpenGLMesh::enable(const Attributes& attributes, bool on)
{
    for (int location : {attributes.position, attributes.normal, attributes.uv}) {
        if (location < 0)
            continue;
        if (on)
            table_->EnableVertexAttribArray(GLuint(location));
        else
            table_->DisableVertexAttribArray(GLuint(location));
        _CheckGLError(__FILE__, __LINE__);
    }
}

Results OpenGLMesh::Draw(const Attributes& attributes, const std::function<void(size_t)>& before_submesh)
{
    if (!initialized_)
        return Failure;
    auto& gl = *table_;
    gl.BindVertexArray(vertex_array_);
    // A sub-mesh needs both buffers: with 3 vertex lists and 2 index lists only the first 2 are
    // drawn.
    const size_t submeshes = std::min(vertex_buffers_.size(), index_buffers_.size());
    for (size_t i = 0; i < submeshes; ++i) {
        // Runs while the mesh's vertex array is bound, so the callback must leave that binding in
        // place for the calls that follow.
        if (before_submesh)
            before_submesh(i);
        enable(attributes, true);
        // The attribute pointers take the buffer bound to GL_ARRAY_BUFFER now; that binding is
        // not part of the vertex array, so each sub-mesh binds its own.
        gl.BindBuffer(GL_ARRAY_BUFFER, vertex_buffers_[i]);
        if (attributes.position >= 0)
            gl.VertexAttribPointer(GLuint(attributes.position), 4, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                   offset(offsetof(Vertex, position)));
        if (attributes.normal >= 0)
            gl.VertexAttribPointer(GLuint(attributes.normal), 4, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                   offset(offsetof(Vertex, normal)));
        if (attributes.uv >= 0)
            gl.VertexAttribPointer(GLuint(attributes.uv), 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                   offset(offsetof(Vertex, uv)));
        _CheckGLError(__FILE__, __LINE__);
        // Replaces the index buffer recorded in the vertex array, which after Initialize is that
        // of the last list. The null pointer in the draw then means offset 0 in this buffer.
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffers_[i]);
        gl.DrawElements(GL_TRIANGLES, GLsizei(index_counts_[i]), GL_UNSIGNED_INT, nullptr);
        _CheckGLError(__FILE__, __LINE__);
        enable(attributes, false);
    }
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    _CheckGLError(__FILE__, __LINE__);
    return Completion;
}

Results OpenGLMesh::DrawVertices(unsigned mode, unsigned first, unsigned count, unsigned stride,
                                 const void* vertices, const Attributes& attributes)
{
    // GL would read a zero stride as tightly packed, which does not fit the interleaved client
    // layout. Without client vertices a zero stride is passed on.
    if (vertices && stride == 0)
        return ErrorInParams;
    auto& gl = *table_;
    if (stream_array_ == kNone)
        gl.GenVertexArrays(1, &stream_array_);
    gl.BindVertexArray(stream_array_);

    // For the caller's own buffer, three position floats end at byte 12 and three normal floats at
    // 24. In client vertices both vectors take 16 bytes, which moves the later offsets to 16 and
    // 32.
    uintptr_t position = 0, normal = 12, uv = 24;
    if (vertices) {
        if (stream_buffer_ == kNone)
            gl.GenBuffers(1, &stream_buffer_);
        // What the GL reads: up to the last vertex's texture coordinate (32 + 2 floats).
        const uint64_t bytes = count ? (uint64_t(first) + count - 1) * stride + 40 : 0;
        // The upload starts at vertex 0, not at `first`, because the draw counts from the buffer's
        // start. With first 2, count 3 and stride 48 it takes 4 * 48 + 40 = 232 bytes, so the
        // client memory must reach that far.
        gl.BindBuffer(GL_ARRAY_BUFFER, stream_buffer_);
        gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), vertices, GL_STREAM_DRAW);
        normal = 16;
        uv = 32;
    }
    enable(attributes, true);
    const GLsizei step = GLsizei(stride);
    if (attributes.position >= 0)
        gl.VertexAttribPointer(GLuint(attributes.position), 3, GL_FLOAT, GL_FALSE, step, offset(position));
    if (attributes.normal >= 0)
        gl.VertexAttribPointer(GLuint(attributes.normal), 3, GL_FLOAT, GL_FALSE, step, offset(normal));
    if (attributes.uv >= 0)
        gl.VertexAttribPointer(GLuint(attributes.uv), 2, GL_FLOAT, GL_FALSE, step, offset(uv));
    _CheckGLError(__FILE__, __LINE__);
    gl.DrawArrays(GLenum(mode), GLint(first), GLsizei(count));
    _CheckGLError(__FILE__, __LINE__);
    enable(attributes, false);
    gl.BindVertexArray(0);
    // Only the stream buffer's binding is undone; a buffer the caller bound stays bound.
    if (vertices)
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    return Completion;
}
