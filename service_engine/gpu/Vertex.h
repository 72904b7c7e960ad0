#pragma once
// The vertex record of meshes and the plain float vectors it is made of. The layout is what the
// GPU upload reads: position at byte 0, normal at byte 16, texture coordinate at byte 32.
#include <cstddef>

struct MeshVec2 {
    float x = 0, y = 0;
};
struct MeshVec3 {
    float x = 0, y = 0, z = 0;
};
struct MeshVec4 {
    float x = 0, y = 0, z = 0, w = 0;
};

struct Vertex {
    MeshVec4 position;
    MeshVec4 normal;
    MeshVec2 uv;
    MeshVec2 uv2;
};

static_assert(sizeof(Vertex) == 48);
static_assert(offsetof(Vertex, normal) == 16);
static_assert(offsetof(Vertex, uv) == 32);
