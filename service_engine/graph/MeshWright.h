#pragma once
// Builds indexed triangle meshes on the CPU from submeshes of triangle lists, strips and fans,
// and makes the full-screen quad and capped cylinders. A builder is filled once by one thread.
#include <memory>
#include <vector>

#include "core/Results.h"
#include "gpu/MeshData.h"

// OpenGL primitive numbers.
enum Primitives : unsigned int {
    PRIMITIVE_TRIANGLES = 4,
    PRIMITIVE_TRIANGLE_STRIP = 5,
    PRIMITIVE_TRIANGLE_FAN = 6,
};

class MeshWright {
public:
    struct Face {
        Primitives primitive = PRIMITIVE_TRIANGLES;
        // Independent lists; shorter ones are padded with their last element when built.
        std::vector<MeshVec3> positions;
        std::vector<MeshVec3> normals;
        std::vector<MeshVec2> uvs;
    };
    struct Submesh {
        std::vector<Face> faces;
        MeshVec4 diffuse;
    };

    virtual ~MeshWright() = default;

    virtual Results AddSubmesh();
    // 2 when there is no submesh.
    virtual Results AddFace(Primitives primitive);
    // To the last face of the last submesh; 2 when there is none.
    virtual Results AddVertex(float x, float y, float z);
    virtual Results AddNormal(float x, float y, float z);
    virtual Results AddUV(float u, float v);
    // Of the last submesh; 2 when there is none.
    virtual Results AddDiffuseMaterial(float r, float g, float b, float a);
    // Appends every submesh as triangles to the mesh, sharing equal vertices within a submesh.
    // 2 for an empty pointer or a face of another primitive kind (what was appended stays).
    virtual Results WrightTrianglesMesh(const std::shared_ptr<MeshData>& mesh);

    // The quad over (-1, -1)..(1, 1) with texture v offset by `offset`; flip shows the last
    // texture row at the top.
    static std::shared_ptr<MeshWright> instanceScreenAlignedQuad(float offset, bool flip);
    // A cylinder (or truncated cone) along y, bottom radius, top radius, height, with texture
    // coordinates unrolled over top cap, side and bottom cap.
    static std::shared_ptr<MeshWright> instanceCylinder(float bottom_radius, float top_radius, float height,
                                                        unsigned stacks, unsigned slices, unsigned cap_rings,
                                                        bool caps);

private:
    Face* last_face();

    std::vector<Submesh> submeshes_;
};
