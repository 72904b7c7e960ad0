/*
 * Collects faces as loose lists of positions, normals and texture coordinates, then turns them
 * into indexed triangles. The Add calls write to the newest face of the newest submesh, so a
 * submesh comes first, then a face, then its corners. WrightTrianglesMesh expands each face
 * through wright_face, which pads short lists, unrolls strips and fans and merges equal vertices.
 * The two instance functions use the same calls and return a filled builder; indexed geometry
 * appears once the caller wrights it into a MeshData.
 */
#include "graph/MeshWright.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kTiny = 1e-9f;

bool approximately(float a, float b)
{
    // The tolerance is absolute. From about 0.02 upwards neighbouring floats lie further apart
    // than 1e-9, so there only identical values match; near zero it lets a sine residue such as
    // -2.4e-16 count as 0. A NaN matches nothing, so such a vertex is stored again each time.
    return std::fabs(a - b) < 1e-9f;
}

// Position, normal and texture coordinate must all agree, so a point on a texture seam or a hard
// edge stays two vertices. The w parts are left out because face_vertex sets them to 1 throughout.
bool same_vertex(const Vertex& a, const Vertex& b)
{
    return approximately(a.position.x, b.position.x) && approximately(a.position.y, b.position.y) &&
           approximately(a.position.z, b.position.z) && approximately(a.normal.x, b.normal.x) &&
           approximately(a.normal.y, b.normal.y) && approximately(a.normal.z, b.normal.z) &&
           approximately(a.uv.x, b.uv.x) && approximately(a.uv.y, b.uv.y);
}

// Appends the index of `vertex` in the submesh, adding the vertex only when no equal one is there.
void add_vertex(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const Vertex& vertex)
{
    // A linear search, so the cost of a submesh grows with the square of its vertex count.
    const auto found = std::find_if(vertices.begin(), vertices.end(),
                                    [&](const Vertex& known) { return same_vertex(known, vertex); });
    if (found != vertices.end()) {
        indices.push_back(uint32_t(found - vertices.begin()));
        return;
    }
    vertices.push_back(vertex);
    indices.push_back(uint32_t(vertices.size() - 1));
}

template <typename T>
const T& padded(const std::vector<T>& list, size_t i)
{
    // Static, so the returned reference outlives the call. A non-empty list returns a reference
    // into itself, valid only until that list changes.
    static const T zero{};
    if (list.empty())
        return zero;
    // With one normal and four positions, i = 0..3 all read normal 0, which gives the face one
    // flat normal.
    return list[std::min(i, list.size() - 1)];
}

Vertex face_vertex(const MeshWright::Face& face, size_t i)
{
    const MeshVec3& p = padded(face.positions, i);
    const MeshVec3& n = padded(face.normals, i);
    Vertex vertex;
    vertex.position = {p.x, p.y, p.z, 1.0f};
    vertex.normal = {n.x, n.y, n.z, 1.0f};
    vertex.uv = padded(face.uvs, i);
    return vertex;
}

void wright_face(const MeshWright::Face& face, std::vector<Vertex>& vertices, std::vector<uint32_t>& indices)
{
    // The longest list sets the number of corners; the shorter ones are padded up to it.
    const size_t n = std::max({face.positions.size(), face.normals.size(), face.uvs.size()});
    uint32_t centre = 0;
    Vertex window[3];
    for (size_t i = 0; i < n; ++i) {
        const Vertex vertex = face_vertex(face, i);
        if (face.primitive == PRIMITIVE_TRIANGLE_FAN) {
            // From the fourth vertex on, each closes a triangle with the centre and the vertex before.
            if (i == 1)
                centre = indices.back();
            // Corners 0 1 2 3 give the indices 0 1 2 and then 0 2 3. Both ends come from the index
            // list rather than from i, since merging may have given a corner an older index.
            if (i > 2) {
                const uint32_t previous = indices.back();
                indices.push_back(centre);
                indices.push_back(previous);
            }
        } else if (face.primitive == PRIMITIVE_TRIANGLE_STRIP) {
            // Every second triangle swaps its first two vertices to keep the winding of the first.
            if (i > 2) {
                // Corners 0 to 4 give the triangles 0 1 2, then 2 1 3 for i = 3, then 2 3 4 for i
                // = 4.
                add_vertex(vertices, indices, i % 2 ? window[2] : window[1]);
                add_vertex(vertices, indices, i % 2 ? window[1] : window[2]);
            }
            // The window holds the last three corners, oldest first. It slides only after the
            // triangle above has read it.
            if (i < 3) {
                window[i] = vertex;
            } else {
                window[0] = window[1];
                window[1] = window[2];
                window[2] = vertex;
            }
        }
        add_vertex(vertices, indices, vertex);
    }
}

// wright_face would treat any unknown value as a triangle list, so WrightTrianglesMesh turns such
// faces away before calling it.
bool known_primitive(Primitives primitive)
{
    return primitive == PRIMITIVE_TRIANGLES || primitive == PRIMITIVE_TRIANGLE_STRIP ||
           primitive == PRIMITIVE_TRIANGLE_FAN;
}

struct CornerSpec {
    MeshVec3 position;
    MeshVec2 uv;
};

// Keeps the given corner order, which decides the side the face looks to. One normal is enough for
// a flat face, as building repeats it for each corner.
void add_cap_face(MeshWright& wright, Primitives primitive, std::initializer_list<CornerSpec> corners)
{
    wright.AddFace(primitive);
    wright.AddNormal(0.0f, -1.0f, 0.0f);
    for (const auto& corner : corners) {
        wright.AddVertex(corner.position.x, corner.position.y, corner.position.z);
        wright.AddUV(corner.uv.x, corner.uv.y);
    }
}

MeshVec3 circle_point(double t, float radius, float y)
{
    return {float(radius * std::cos(t)), y, float(radius * std::sin(t))};
}

// One cap of f rings; the top cap lists its corners outside-in, the bottom cap in reverse so that
// both face outward.
void add_cap(MeshWright& wright, float radius, float y, unsigned slices, unsigned rings, float q, float step,
             bool top)
{
    // Goes from the rim to the centre. q climbs to 1 for the top cap and falls to 0 for the bottom
    // one, so v reaches 0 or 1 at the centre. Stopping at 1 keeps the unsigned counter from
    // wrapping.
    for (unsigned m = rings; m >= 1; --m) {
        const float outer = float(m) / float(rings) * radius;
        const float inner = float(m - 1) / float(rings) * radius;
        const float v_outer = 1.0f - q;
        const float v_inner = 1.0f - (q + step);
        for (unsigned s = slices; s >= 1; --s) {
            const double tp = 2.0 * kPi * s / slices;
            // The last slice ends at 2 pi instead of 0, the very angle at which the first slice
            // began, so the ring closes on identical positions. Only u differs there, 0 against 1.
            const double tq = s == 1 ? 2.0 * kPi : 2.0 * kPi * (s - 1) / slices;
            const float up = float(s) / float(slices);
            const float uq = float(s - 1) / float(slices);
            const CornerSpec outer_p{circle_point(tp, outer, y), {up, v_outer}};
            const CornerSpec outer_q{circle_point(tq, outer, y), {uq, v_outer}};
            const CornerSpec inner_p{circle_point(tp, inner, y), {up, v_inner}};
            const CornerSpec inner_q{circle_point(tq, inner, y), {uq, v_inner}};
            // In the innermost ring both inner corners fall on the axis, so a triangle replaces
            // the quad. Each slice has its own centre vertex because u differs.
            const CornerSpec centre{{0.0f, y, 0.0f}, {uq, v_inner}};
            if (m == 1 && top)
                add_cap_face(wright, PRIMITIVE_TRIANGLES, {outer_p, outer_q, centre});
            else if (m == 1)
                add_cap_face(wright, PRIMITIVE_TRIANGLES, {centre, outer_q, outer_p});
            else if (top)
                add_cap_face(wright, PRIMITIVE_TRIANGLE_FAN, {outer_p, outer_q, inner_q, inner_p});
            else
                add_cap_face(wright, PRIMITIVE_TRIANGLE_FAN, {inner_p, inner_q, outer_q, outer_p});
        }
        q += step;
    }
}

void add_side(MeshWright& wright, float a, float b, float h, unsigned stacks, unsigned slices, float q, float step)
{
    const float stack_height = h / float(stacks);
    // The y part of the normal: 0 for equal radii, positive when the bottom is wider. Radii 4 and
    // 1 with height 4 give 3 / 5 = 0.6.
    const float slope = (a - b) / std::sqrt((a - b) * (a - b) + h * h);
    float y = -h / 2.0f;
    // Linear from bottom to top: radii 4 and 1 over three stacks give 4, 3, 2, 1.
    auto radius_at = [&](unsigned i) {
        const float f = float(i) / float(stacks);
        return (1.0f - f) * a + f * b;
    };
    for (unsigned i = 0; i < stacks; ++i) {
        const float r0 = radius_at(i);
        const float r1 = radius_at(i + 1);
        for (unsigned j = 0; j < slices; ++j) {
            const double t0 = 2.0 * kPi * j / slices;
            const double t1 = 2.0 * kPi * (j + 1) / slices;
            const float u0 = float(j) / float(slices);
            const float u1 = float(j + 1) / float(slices);
            // Neighbouring quads compute their common corners with the same expressions, so these
            // merge when built. The seam keeps two columns of vertices, u = 0 and u = 1.
            wright.AddFace(PRIMITIVE_TRIANGLE_FAN);
            auto corner = [&](double t, float r, float cy, float u, float v) {
                const MeshVec3 p = circle_point(t, r, cy);
                wright.AddVertex(p.x, p.y, p.z);
                wright.AddNormal(float(std::cos(t)), slope, float(std::sin(t)));
                wright.AddUV(u, v);
            };
            corner(t0, r0, y, u0, 1.0f - q);
            corner(t0, r1, y + stack_height, u0, 1.0f - (q + step));
            corner(t1, r1, y + stack_height, u1, 1.0f - (q + step));
            corner(t1, r0, y, u1, 1.0f - q);
        }
        q += step;
        y += stack_height;
    }
}

} // namespace

// The pointer is good only until the next AddFace or AddSubmesh, which may move the vectors;
// callers use it at once.
MeshWright::Face* MeshWright::last_face()
{
    if (submeshes_.empty() || submeshes_.back().faces.empty())
        return nullptr;
    return &submeshes_.back().faces.back();
}

Results MeshWright::AddSubmesh()
{
    submeshes_.emplace_back();
    return Completion;
}

Results MeshWright::AddFace(Primitives primitive)
{
    if (submeshes_.empty())
        return Failure;
    submeshes_.back().faces.push_back(Face{primitive, {}, {}, {}});
    return Completion;
}

Results MeshWright::AddVertex(float x, float y, float z)
{
    Face* face = last_face();
    if (!face)
        return Failure;
    face->positions.push_back({x, y, z});
    return Completion;
}

Results MeshWright::AddNormal(float x, float y, float z)
{
    Face* face = last_face();
    if (!face)
        return Failure;
    face->normals.push_back({x, y, z});
    return Completion;
}

Results MeshWright::AddUV(float u, float v)
{
    Face* face = last_face();
    if (!face)
        return Failure;
    face->uvs.push_back({u, v});
    return Completion;
}

Results MeshWright::AddDiffuseMaterial(float r, float g, float b, float a)
{
    if (submeshes_.empty())
        return Failure;
    submeshes_.back().diffuse = {r, g, b, a};
    return Completion;
}

// Leaves the builder unchanged, so it can be built into several meshes; building twice into one
// mesh appends the geometry twice.
Results MeshWright::WrightTrianglesMesh(const std::shared_ptr<MeshData>& mesh)
{
    if (!mesh)
        return Failure;
    mesh->vertices.reserve(mesh->vertices.size() + submeshes_.size());
    mesh->indices.reserve(mesh->indices.size() + submeshes_.size());
    mesh->diffuse.reserve(mesh->diffuse.size() + submeshes_.size());
    for (const auto& submesh : submeshes_) {
        // The three lists grow together, one entry per submesh. Indices count from 0 within each
        // submesh because every one starts with an empty vertex list.
        mesh->vertices.emplace_back();
        mesh->indices.emplace_back();
        mesh->diffuse.push_back(submesh.diffuse);
        for (const auto& face : submesh.faces) {
            if (!known_primitive(face.primitive))
                return Failure;
            wright_face(face, mesh->vertices.back(), mesh->indices.back());
        }
    }
    return Completion;
}

std::shared_ptr<MeshWright> MeshWright::instanceScreenAlignedQuad(float offset, bool flip)
{
    auto wright = std::make_shared<MeshWright>();
    wright->AddSubmesh();
    wright->AddDiffuseMaterial(1.0f, 1.0f, 1.0f, 1.0f);
    wright->AddFace(PRIMITIVE_TRIANGLE_STRIP);
    // With offset 0 and no flip, v is 1 at the bottom edge and 0 at the top; flip exchanges the
    // two.
    const float low = flip ? offset : offset + 1.0f;
    const float high = flip ? offset + 1.0f : offset;
    const struct {
        float x, y, u, v;
    } corners[] = {{-1, -1, 0, low}, {-1, 1, 0, high}, {1, -1, 1, low}, {1, 1, 1, high}};
    for (const auto& c : corners) {
        wright->AddVertex(c.x, c.y, 0.0f);
        wright->AddNormal(0.0f, 0.0f, 0.0f);
        wright->AddUV(c.u, c.v);
    }
    return wright;
}

std::shared_ptr<MeshWright> MeshWright::instanceCylinder(float bottom_radius, float top_radius, float height,
                                                         unsigned stacks, unsigned slices, unsigned cap_rings,
                                                         bool caps)
{
    // Zero or negative sizes become tiny positive ones, so the divisions by the total and by the
    // slant length stay defined and a radius of 0 gives a cone.
    const float a = std::max(bottom_radius, kTiny);
    const float b = std::max(top_radius, kTiny);
    const float h = std::max(height, kTiny);
    stacks = std::max(stacks, 1u);
    slices = std::max(slices, 1u);
    cap_rings = std::max(cap_rings, 1u);
    const float half = h / 2.0f;
    // The texture height is shared out by radius and height. Radii 1 and 1 with height 2 make a
    // total of 4, so v runs 0 to 0.25 on the top cap, 0.25 to 0.75 on the side and 0.75 to 1 on
    // the bottom cap.
    const float total = std::max(b + a + h, kTiny);
    const float top_share = caps ? b / total : 0.0f;
    const float side_share = caps ? h / total : 1.0f;
    const float bottom_share = caps ? a / total : 0.0f;

    auto wright = std::make_shared<MeshWright>();
    // Each part is its own submesh, so caps and side share no vertices. With caps the order is
    // top, side, bottom; without them the side is submesh 0.
    auto submesh = [&] {
        wright->AddSubmesh();
        wright->AddDiffuseMaterial(0.66f, 0.66f, 0.66f, 1.0f);
    };
    if (caps) {
        submesh();
        add_cap(*wright, b, half, slices, cap_rings, 1.0f - top_share, top_share / float(cap_rings), true);
    }
    submesh();
    add_side(*wright, a, b, h, stacks, slices, bottom_share, side_share / float(stacks));
    if (caps) {
        submesh();
        // The negative step takes q from the bottom share at the rim back to 0 at the centre.
        add_cap(*wright, a, -half, slices, cap_rings, bottom_share, -bottom_share / float(cap_rings), false);
    }
    return wright;
}
