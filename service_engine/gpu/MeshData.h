#pragma once
// What a mesh holds on the CPU, one entry per submesh: vertices, triangle indices (three a
// triangle) and the diffuse colour. Filled by MeshWright before the mesh is first drawn; the GPU
// mesh uploads it on the render thread.
#include <cstdint>
#include <vector>

#include "gpu/Vertex.h"

struct MeshData {
    std::vector<std::vector<Vertex>> vertices;
    std::vector<std::vector<uint32_t>> indices;
    std::vector<MeshVec4> diffuse;
};
