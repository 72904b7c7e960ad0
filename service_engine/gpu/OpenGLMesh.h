#pragma once
// A mesh in OpenGL buffers: one vertex array, one vertex and one index buffer a sub-mesh, and
// the draws that read them. Only the OpenGL back end constructs it.
// Thread: the render thread with the renderer's context current, construction to destruction.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/Mesh.h"

class OpenGLEncapsulation;

class OpenGLMesh : public Mesh {
public:
    static constexpr unsigned kNone = 0xFFFFFFFF;

    // Attribute locations of the program that draws; -1 for one it does not declare.
    struct Attributes {
        int position = -1;
        int normal = -1;
        int uv = -1;
    };

    explicit OpenGLMesh(std::shared_ptr<OpenGLEncapsulation> table);
    ~OpenGLMesh() override;

    // Uploads the vectors as static buffers; does nothing when initialised. Always 0.
    Results Initialize() override;
    // Deletes the buffers and the vertex array; 0.
    Results Uninitialize() override;

    // Draws each uploaded sub-mesh as indexed triangles, binding that sub-mesh's own vertex and
    // index buffers; `before_submesh(i)` runs first (material and uniforms). 2 when not
    // initialised.
    Results Draw(const Attributes& attributes, const std::function<void(size_t)>& before_submesh);
    // Draws `count` vertices from `first` with `mode`. With `vertices`, the client's bytes
    // (`stride` apart; position 3 floats at 0, normal 3 at 16, texture coordinate 2 at 32) go
    // through a stream buffer of this mesh, since a core context draws only from buffers.
    // Without, the currently bound array buffer is read at offsets 0, 12 and 24. 7 for a zero
    // stride with client vertices.
    Results DrawVertices(unsigned mode, unsigned first, unsigned count, unsigned stride, const void* vertices,
                         const Attributes& attributes);

private:
    void enable(const Attributes& attributes, bool on);

    std::shared_ptr<OpenGLEncapsulation> table_; // set at construction, never changed
    unsigned vertex_array_ = kNone;
    std::vector<unsigned> vertex_buffers_;
    std::vector<unsigned> index_buffers_;
    std::vector<uint64_t> index_counts_; // as uploaded; the vectors may have changed since
    unsigned stream_array_ = kNone;      // for DrawVertices, made on first use
    unsigned stream_buffer_ = kNone;
};
