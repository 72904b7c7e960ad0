/*
 * Builds meshes through the step-by-step builder and its ready-made quad and cylinder, then
 * compares the resulting vertex, index and colour arrays with values worked out by hand. Geometry
 * goes in as submesh, then face, then positions, normals and UVs; one conversion call turns the
 * collected faces into triangle lists, one vertex array and one index array a submesh. The tests
 * pin down triangulation, sharing of equal vertices, padding of short lists, refusal of calls out
 * of order, and what a failed or repeated conversion leaves in the mesh. The cylinder tests check
 * counts, texture ranges, slanted normals and clamping of degenerate arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph/MeshWright.h"

namespace {

// Converts into a fresh mesh, so that the arrays hold this builder's output alone. The check is
// EXPECT because a function that returns a value cannot use ASSERT; on failure the mesh is still
// handed back.
std::shared_ptr<MeshData> wright(MeshWright& builder)
{
    auto mesh = std::make_shared<MeshData>();
    EXPECT_EQ(builder.WrightTrianglesMesh(mesh), Completion);
    return mesh;
}

// One submesh with one face through the given positions (x only; y = z = 0).
std::shared_ptr<MeshData> single_face(Primitives primitive, int count)
{
    MeshWright builder;
    builder.AddSubmesh();
    builder.AddFace(primitive);
    // Distinct x values keep the vertices from being merged, so an index in the result equals the
    // order in which the position was added.
    for (int i = 0; i < count; ++i)
        builder.AddVertex(float(i), 0, 0);
    builder.AddNormal(0, 0, 1);
    builder.AddUV(0, 0);
    return wright(builder);
}

using Indices = std::vector<uint32_t>;

} // namespace

TEST(MeshWright, ScreenAlignedQuad)
{
    auto mesh = wright(*MeshWright::instanceScreenAlignedQuad(0.0f, false));
    ASSERT_EQ(mesh->vertices.size(), 1u);
    // The four corners form a strip: the second triangle starts 2, 1 rather than 1, 2, which winds
    // it the same way as the first.
    EXPECT_EQ(mesh->indices[0], (Indices{0, 1, 2, 2, 1, 3}));
    EXPECT_FLOAT_EQ(mesh->diffuse[0].x, 1.0f);
    EXPECT_FLOAT_EQ(mesh->diffuse[0].w, 1.0f);
    // Each row is x, y, u, v. Without the flip, v is 1 at the bottom edge and 0 at the top.
    const float expected[4][4] = {{-1, -1, 0, 1}, {-1, 1, 0, 0}, {1, -1, 1, 1}, {1, 1, 1, 0}};
    ASSERT_EQ(mesh->vertices[0].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const Vertex& v = mesh->vertices[0][i];
        EXPECT_EQ(v.position.x, expected[i][0]);
        EXPECT_EQ(v.position.y, expected[i][1]);
        EXPECT_EQ(v.position.z, 0.0f);
        EXPECT_EQ(v.position.w, 1.0f);
        EXPECT_EQ(v.normal.w, 1.0f);
        EXPECT_EQ(v.uv.x, expected[i][2]);
        EXPECT_EQ(v.uv.y, expected[i][3]);
        EXPECT_EQ(v.uv2.x, 0.0f);
        EXPECT_EQ(v.uv2.y, 0.0f);
    }
    // The flip swaps the two ends of v and the first argument is added to it: the bottom goes to 0
    // + 0.5 and the top to 1 + 0.5. The sum is not wrapped back into 0..1.
    auto flipped = wright(*MeshWright::instanceScreenAlignedQuad(0.5f, true));
    EXPECT_FLOAT_EQ(flipped->vertices[0][0].uv.y, 0.5f);
    EXPECT_FLOAT_EQ(flipped->vertices[0][1].uv.y, 1.5f);
}

TEST(MeshWright, StripAndFanTriangulation)
{
    // Strip A..E: (A,B,C) (C,B,D) (C,D,E); fan A..E: (A,B,C) (A,C,D) (A,D,E).
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLE_STRIP, 5)->indices[0], (Indices{0, 1, 2, 2, 1, 3, 2, 3, 4}));
    // The fourth triangle has its first two corners swapped, as the second has: (E,D,F) gives 4,
    // 3, 5. Without the swap every other triangle would face away.
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLE_STRIP, 6)->indices[0], (Indices{0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5}));
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLE_FAN, 5)->indices[0], (Indices{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLES, 6)->indices[0], (Indices{0, 1, 2, 3, 4, 5}));
    // Fans too short for a triangle read no index that is not there.
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLE_FAN, 1)->indices[0], (Indices{0}));
    // Two vertices make no triangle; their indices come through unchanged instead of being
    // dropped.
    EXPECT_EQ(single_face(PRIMITIVE_TRIANGLE_FAN, 2)->indices[0], (Indices{0, 1}));
}

TEST(MeshWright, FanCentreIsTheFansOwnFirstVertex)
{
    MeshWright builder;
    builder.AddSubmesh();
    // The differing z keeps the second fan's vertices apart from the first's. With equal positions
    // they would be merged, and a centre wrongly taken from the first fan could not be told from
    // the right one.
    for (float z : {0.0f, 5.0f}) {
        builder.AddFace(PRIMITIVE_TRIANGLE_FAN);
        for (int i = 0; i < 4; ++i)
            builder.AddVertex(float(i), 0, z);
        builder.AddNormal(0, 0, 1);
    }
    // The second fan's vertices are numbered 4 to 7, so its triangles start at 4, not at 0.
    EXPECT_EQ(wright(builder)->indices[0], (Indices{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
}

TEST(MeshWright, ShortListsArePaddedWithTheirLastElement)
{
    // Three positions but one normal and one UV: the second and third vertices must repeat the
    // only element there is.
    MeshWright builder;
    builder.AddSubmesh();
    builder.AddFace(PRIMITIVE_TRIANGLES);
    builder.AddVertex(0, 0, 0);
    builder.AddVertex(1, 0, 0);
    builder.AddVertex(0, 1, 0);
    builder.AddNormal(0, 0, 1);
    builder.AddUV(0.25f, 0.75f);
    auto mesh = wright(builder);
    ASSERT_EQ(mesh->vertices[0].size(), 3u);
    for (const auto& v : mesh->vertices[0]) {
        EXPECT_EQ(v.normal.z, 1.0f);
        EXPECT_EQ(v.uv.x, 0.25f);
        EXPECT_EQ(v.uv.y, 0.75f);
    }
}

TEST(MeshWright, EqualVerticesAreSharedWithinOneSubmeshOnly)
{
    // Two faces give six corners but five distinct vertices. The second face adds (1,0,0) as 3,
    // finds (1,1,0) already stored as 1, and adds (1,2,0) as 4. The second submesh counts from 0
    // again, although its vertices equal those of the first.
    MeshWright builder;
    for (int submesh = 0; submesh < 2; ++submesh) {
        builder.AddSubmesh();
        for (float shift : {0.0f, 1.0f}) {
            builder.AddFace(PRIMITIVE_TRIANGLES);
            builder.AddVertex(shift, 0, 0);
            builder.AddVertex(1, 1, 0); // in both faces
            builder.AddVertex(shift, 2, 0);
            builder.AddNormal(0, 0, 1);
        }
    }
    auto mesh = wright(builder);
    ASSERT_EQ(mesh->vertices.size(), 2u);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(mesh->vertices[s].size(), 5u);
        EXPECT_EQ(mesh->indices[s], (Indices{0, 1, 2, 3, 1, 4}));
    }
}

TEST(MeshWright, WrongOrderIsRefusedAndChangesNothing)
{
    MeshWright builder;
    EXPECT_EQ(builder.AddFace(PRIMITIVE_TRIANGLES), Failure);
    EXPECT_EQ(builder.AddDiffuseMaterial(1, 1, 1, 1), Failure);
    EXPECT_EQ(builder.AddVertex(0, 0, 0), Failure);
    // From here on a submesh exists but has no face, so vertex data is still refused.
    builder.AddSubmesh();
    EXPECT_EQ(builder.AddVertex(0, 0, 0), Failure);
    EXPECT_EQ(builder.AddNormal(0, 0, 1), Failure);
    EXPECT_EQ(builder.AddUV(0, 0), Failure);
    auto mesh = wright(builder);
    ASSERT_EQ(mesh->vertices.size(), 1u);
    EXPECT_TRUE(mesh->vertices[0].empty());
    EXPECT_TRUE(mesh->indices[0].empty());
    // The refused material had alpha 1; the submesh's colour entry exists all the same, with alpha
    // 0.
    EXPECT_EQ(mesh->diffuse[0].w, 0.0f);
}

TEST(MeshWright, FailuresOfWright)
{
    MeshWright builder;
    EXPECT_EQ(builder.WrightTrianglesMesh(nullptr), Failure);
    builder.AddSubmesh();
    builder.AddFace(PRIMITIVE_TRIANGLES);
    builder.AddVertex(0, 0, 0);
    builder.AddSubmesh();
    builder.AddFace(Primitives(1)); // lines
    builder.AddVertex(0, 0, 0);
    auto mesh = std::make_shared<MeshData>();
    // Submeshes are converted in order, and the primitive that cannot be triangulated is met in
    // the second one, after the first has been written.
    EXPECT_EQ(builder.WrightTrianglesMesh(mesh), Failure);
    ASSERT_EQ(mesh->vertices.size(), 2u); // the first submesh stays, the second is begun
    EXPECT_EQ(mesh->indices[0], (Indices{0}));
    EXPECT_TRUE(mesh->indices[1].empty());
}

// Conversion leaves the builder's faces in place and adds to the mesh it is given. Indices count
// within their own submesh, so the second copy's are equal to the first's, not offset by four.
TEST(MeshWright, WrightingTwiceAppendsTwice)
{
    auto builder = MeshWright::instanceScreenAlignedQuad(0.0f, false);
    auto mesh = wright(*builder);
    EXPECT_EQ(builder->WrightTrianglesMesh(mesh), Completion);
    ASSERT_EQ(mesh->vertices.size(), 2u);
    EXPECT_EQ(mesh->indices[1], mesh->indices[0]);
}

TEST(MeshCylinder, CountsWithCaps)
{
    const unsigned d = 2, e = 4, f = 3;
    auto mesh = wright(*MeshWright::instanceCylinder(1.0f, 0.5f, 2.0f, d, e, f, true));
    ASSERT_EQ(mesh->vertices.size(), 3u);
    // Each cap: f circles of e + 1 vertices (the seam holds u 0 and u 1) and e centres.
    const size_t cap_vertices = f * (e + 1) + e;
    // The innermost ring is e single triangles and each of the other f - 1 rings is e quads. Here
    // that is 4 * 3 + 2 * 4 * 6 = 60 indices over 3 * 5 + 4 = 19 vertices.
    const size_t cap_indices = e * 3 + (f - 1) * e * 6;
    EXPECT_EQ(mesh->vertices[0].size(), cap_vertices);
    EXPECT_EQ(mesh->indices[0].size(), cap_indices);
    EXPECT_EQ(mesh->vertices[1].size(), (d + 1) * (e + 1));
    EXPECT_EQ(mesh->indices[1].size(), d * e * 6);
    EXPECT_EQ(mesh->vertices[2].size(), cap_vertices);
    EXPECT_EQ(mesh->indices[2].size(), cap_indices);
    for (const auto& colour : mesh->diffuse) {
        EXPECT_FLOAT_EQ(colour.x, 0.66f);
        EXPECT_FLOAT_EQ(colour.w, 1.0f);
    }
    // Each index must lie within its own submesh's vertex array, since the arrays are not joined.
    for (size_t s = 0; s < 3; ++s)
        for (uint32_t index : mesh->indices[s])
            ASSERT_LT(index, mesh->vertices[s].size());
}

TEST(MeshCylinder, TextureUnrollsOverCapsAndSide)
{
    // Radii 1, height 2: each cap takes a quarter of v, the side a half.
    auto mesh = wright(*MeshWright::instanceCylinder(1.0f, 1.0f, 2.0f, 3, 8, 2, true));
    // Smallest and largest v in a submesh. Submesh 0 is the cap at y = +1, 1 the side and 2 the
    // other cap, and neighbouring ranges meet at 0.25 and 0.75.
    auto v_range = [&](size_t s) {
        auto [lo, hi] = std::minmax_element(mesh->vertices[s].begin(), mesh->vertices[s].end(),
                                            [](const Vertex& a, const Vertex& b) { return a.uv.y < b.uv.y; });
        return std::pair<float, float>(lo->uv.y, hi->uv.y);
    };
    EXPECT_NEAR(v_range(0).first, 0.0f, 1e-6);
    EXPECT_NEAR(v_range(0).second, 0.25f, 1e-6);
    EXPECT_NEAR(v_range(1).first, 0.25f, 1e-6);
    EXPECT_NEAR(v_range(1).second, 0.75f, 1e-6);
    EXPECT_NEAR(v_range(2).first, 0.75f, 1e-6);
    EXPECT_NEAR(v_range(2).second, 1.0f, 1e-6);
    for (const auto& v : mesh->vertices[0]) {
        EXPECT_FLOAT_EQ(v.position.y, 1.0f);
        EXPECT_EQ(v.normal.y, -1.0f);
    }
    for (const auto& v : mesh->vertices[1])
        EXPECT_EQ(v.normal.y, 0.0f); // equal radii: horizontal side normals
}

TEST(MeshCylinder, WithoutCapsTheSideSpansAllOfV)
{
    auto mesh = wright(*MeshWright::instanceCylinder(2.0f, 1.0f, std::sqrt(3.0f), 1, 6, 4, false));
    ASSERT_EQ(mesh->vertices.size(), 1u);
    const float half = std::sqrt(3.0f) / 2;
    for (const auto& v : mesh->vertices[0]) {
        // With a single division along the height, vertices lie on the two end circles only, at y
        // = -half or +half.
        const bool bottom = std::fabs(v.position.y + half) < 1e-5;
        ASSERT_TRUE(bottom || std::fabs(v.position.y - half) < 1e-5);
        EXPECT_NEAR(v.uv.y, bottom ? 1.0f : 0.0f, 1e-6);
        // Slope (a - b) / sqrt((a - b)^2 + h^2) = 1 / 2; the normal is not normalised.
        EXPECT_NEAR(v.normal.y, 0.5f, 1e-6);
        EXPECT_NEAR(v.normal.x * v.normal.x + v.normal.z * v.normal.z, 1.0f, 1e-5);
        const float r = std::hypot(v.position.x, v.position.z);
        EXPECT_NEAR(r, v.position.y < 0 ? 2.0f : 1.0f, 1e-5) << v.position.y;
    }
}

TEST(MeshCylinder, ZeroCountsAndSizesAreClamped)
{
    auto zero = wright(*MeshWright::instanceCylinder(1.0f, 1.0f, 1.0f, 0, 0, 0, true));
    auto one = wright(*MeshWright::instanceCylinder(1.0f, 1.0f, 1.0f, 1, 1, 1, true));
    ASSERT_EQ(zero->vertices.size(), one->vertices.size());
    for (size_t s = 0; s < zero->vertices.size(); ++s) {
        EXPECT_EQ(zero->indices[s], one->indices[s]);
        ASSERT_EQ(zero->vertices[s].size(), one->vertices[s].size());
        // Compared byte by byte, so counts of 0 must follow exactly the same arithmetic as counts
        // of 1.
        for (size_t i = 0; i < zero->vertices[s].size(); ++i)
            EXPECT_EQ(std::memcmp(&zero->vertices[s][i], &one->vertices[s][i], sizeof(Vertex)), 0);
    }
    // A negative radius beside zero radius and height: with sizes of zero the slope formula would
    // be 0 / 0, and the NaN would reach the normals.
    auto degenerate = wright(*MeshWright::instanceCylinder(-1.0f, 0.0f, 0.0f, 1, 3, 1, true));
    for (const auto& submesh : degenerate->vertices) {
        for (const auto& v : submesh)
            ASSERT_TRUE(std::isfinite(v.position.x) && std::isfinite(v.normal.y) && std::isfinite(v.uv.y));
    }
}
