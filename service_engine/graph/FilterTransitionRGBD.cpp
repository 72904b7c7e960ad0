/*
 * Turns a picture with a colour half and a depth half into a quilt by drawing one shared grid
 * through a row of cameras. An execution finds the parameters and source texture, lets Setup
 * derive the layout, then prepares the grid, cameras and program and draws under the class-wide
 * mutex. The grid's CPU copy and the GL names by context are shared between instances, while
 * layout, cameras and slice position belong to one instance. The order matters: cameras, uniforms
 * and viewports read what Setup stored, and drawing uses the names SetupGeometryBuffers has just
 * chosen.
 */
#include "graph/FilterTransitionRGBD.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "graph/FilterPlace.h"
#include "graph/IPassRenderer.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "gpu/GLErrorCheck.h"
#include "gpu/GpuRelease.h"
#include "gpu/Initialization.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/PassContext.h"
#include "gpu/Program.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

// A macro and not a function, so that file and line are those of the call being checked.
#define CHECK_GL() _CheckGLError(__FILE__, __LINE__)

std::vector<float> FilterTransitionRGBD::_verts;
std::vector<uint32_t> FilterTransitionRGBD::_indices;
uint32_t FilterTransitionRGBD::_vrt_id = 0;
uint32_t FilterTransitionRGBD::VBO = 0;
uint32_t FilterTransitionRGBD::_idx_id = 0;
int32_t FilterTransitionRGBD::indices_count = 0;

namespace {

constexpr int kGridSide = 512;                  // vertices per grid row and column
// Larger than the 512 x 512 x 2 = 524288 floats the grid fills; the remaining 2050 stay zero and
// no index refers to them.
constexpr size_t kGridFloats = 513 * 513 * 2;   // room for 513 x 513 vertices, as the buffer has
constexpr float kDepthCutoff = 0.05f;
constexpr float kDepthOffset = 0.001f;
constexpr float kSearchStartOffset = 0.025f;
constexpr float kCameraDistance = 120.0f;
constexpr float kViewConeDegrees = 14.0f;

// The grid's GPU names in one context, with this unit's table onto that context. Vertex arrays
// are not shared between contexts, and windows need not share theirs at all.
struct ContextGrid {
    // Held so that the names can still be deleted through a table of their own context after the
    // renderer has let go of its table.
    std::shared_ptr<OpenGLEncapsulation> gl;
    GLuint vertex_array = 0, vertex_buffer = 0, index_buffer = 0;
};

// Guards the class-wide members and the grids by context.
struct ClassWide {
    std::mutex mutex;
    std::map<void*, ContextGrid> grids; // by IGLContext
};

ClassWide& class_wide()
{
    // Built on first use, which C++ makes safe between threads, so no start-up order has to be
    // arranged with other units.
    static ClassWide state;
    return state;
}

// The entry's stored 32 bits read as a float or an unsigned integer, whatever the Variant's
// declared type; the default when the key is absent.
float get_float_or_default(const VariantMap& map, const std::wstring& key, float fallback)
{
    float value = fallback;
    read_parameter(map, key, value);
    return value;
}

// Goes through a signed integer, so a stored -1 comes back as 4294967295; Setup's upper limits
// then reject it for columns, rows and depth layout.
uint32_t get_uint_or_default(const VariantMap& map, const std::wstring& key, uint32_t fallback)
{
    int32_t value = static_cast<int32_t>(fallback);
    read_parameter(map, key, value);
    return static_cast<uint32_t>(value);
}

float radians(float degrees)
{
    return degrees / 180.0f * std::numbers::pi_v<float>;
}

float mix(float a, float b, float t)
{
    return a * (1.0f - t) + b * t;
}

// Gives 0 for 0, which lets the grid's warp square a coordinate and keep its side of the centre.
float sign(float x)
{
    return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

// A quilt side from a client's float: truncated, with NaN, negative and huge values kept
// inside what an int can hold (casting those would be undefined).
int32_t truncated_side(float value)
{
    // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
    // too.
    if (!(value >= 0.0f))
        return 0;
    // INT_MAX as a float rounds up to 2147483648, the first value that no longer fits; the test
    // therefore has to include equality.
    if (value >= static_cast<float>(INT_MAX))
        return INT_MAX;
    return static_cast<int32_t>(value);
}

// NativeHandle gives a pointer to the GL name, not the name itself. A missing texture or handle
// becomes 0, which find_source_picture reports as nothing to sample.
unsigned texture_name(const std::shared_ptr<Texture>& texture)
{
    const auto* name = texture ? static_cast<const unsigned*>(texture->NativeHandle()) : nullptr;
    return name ? *name : 0;
}

// The map lies with the source of the frame the pass draws: the source place's own source
// (the entry place in every net that samples a frame place), else the renderer's current
// source, which feeds the entry place of a net whose source place is a render target.
std::shared_ptr<VariantMap> parameters_for(const FilterPlace& place, IFilterRenderer& renderer)
{
    // May still be null on return; execute_transition checks it before Setup dereferences it.
    std::shared_ptr<VariantMap> map;
    if (const auto source = place.frame_source())
        source->GetParameters(map);
    else
        renderer.GetParameters(map);
    return map;
}

struct SourcePicture {
    unsigned texture = 0;
    uint32_t width = 0, height = 0;
};

// The GL name and size of what the pass samples; false when the place has no frame, source or
// target, or the frame has no texture to sample.
bool find_source_picture(const FilterNet& net, const FilterPlace& place, IFilterRenderer& renderer,
                         SourcePicture& out)
{
    const auto source = place.frame_source();
    // The sampled frame's own size; the source's only when the frame does not know it.
    const auto size_from = [&out, &source](Frame* frame) {
        if (frame) {
            out.width = frame->Width();
            out.height = frame->Height();
        }
        // One missing side is enough to ask the source for both, so that width and height are not
        // mixed from two origins.
        if ((out.width == 0 || out.height == 0) && source) {
            source->width(out.width);
            source->height(out.height);
        }
    };
    // A frame already held by the place comes first; pulling one from the source is the second
    // choice, and a render target the last.
    if (const auto frame = place.current_frame()) {
        // A CPU frame has no texture of its own: binding uploaded it into the net's RGBA texture.
        out.texture = texture_name(frame->source_texture ? frame->source_texture : net.textures.rgba);
        size_from(frame.get());
    } else if (source) {
        std::shared_ptr<Frame> pulled;
        if (source->get_frame(renderer.FrameSourceRenderer(), pulled) != Completion || !pulled)
            return false;
        // Same rule as above, chosen by frame type: type 3 is sampled from the net's RGBA texture,
        // the others from their own.
        out.texture = texture_name(pulled->Type() == 3 ? net.textures.rgba : pulled->source_texture);
        size_from(pulled.get());
    } else if (const auto target = place.render_target()) {
        out.texture = texture_name(target->Texture());
        out.width = target->Width();
        out.height = target->Height();
    } else {
        return false;
    }
    return out.texture != 0;
}

} // namespace

FilterTransitionRGBD::FilterTransitionRGBD(const std::wstring& name, bool own_context)
    : FilterTransition(name), content_aspect_(0.0f), device_aspect_(0.0f), frame_scale_(0.0f), depth_inversion_(0),
      chroma_depth_(0), depthiness_(0.0f), depth_cutoff_(0.0f), depth_offset_(0.0f), search_start_offset_(0.0f),
      focus_(0.0f), own_context_(own_context)
{
}

namespace {

// Posted outside the class-wide lock: the poster takes the destructor list's lock.
void post_grid_release(std::vector<ContextGrid> made)
{
    for (auto& grid : made) {
        // context_table makes a map entry before any GL object exists, so an entry can reach this
        // point with all names still 0.
        if (!grid.vertex_array && !grid.vertex_buffer && !grid.index_buffer)
            continue;
        // Copied by value into the callback, since the vector is gone once this function returns.
        // The order counts: the vertex array first, then the two buffers side by side, so that one
        // DeleteBuffers call takes both.
        const GLuint names[3] = {grid.vertex_array, grid.vertex_buffer, grid.index_buffer};
        PostGpuRelease({std::move(grid.gl), [names](OpenGLEncapsulation& gl) {
                            gl.DeleteVertexArrays(1, &names[0]);
                            gl.DeleteBuffers(2, &names[1]);
                        }});
    }
}

// The class-wide mutex held: the CPU copy and the last context's names go.
void forget_cpu_grid()
{
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // The empty _verts is also the sign on which SetupGeometryBuffers builds the mesh again.
    std::vector<float>().swap(FilterTransitionRGBD::_verts);
    std::vector<uint32_t>().swap(FilterTransitionRGBD::_indices);
    FilterTransitionRGBD::_vrt_id = FilterTransitionRGBD::VBO = FilterTransitionRGBD::_idx_id = 0;
}

} // namespace

// Works in two stages: the grids move into a local list under the lock, then the list is posted
// with the lock released. Clearing the map means that no later execution finds a name already
// handed over for deletion.
void FilterTransitionRGBD::ClearStaticData()
{
    std::vector<ContextGrid> made;
    {
        auto& state = class_wide();
        std::lock_guard lock(state.mutex);
        forget_cpu_grid();
        for (auto& [context, grid] : state.grids)
            made.push_back(std::move(grid));
        state.grids.clear();
    }
    post_grid_release(std::move(made));
}

void FilterTransitionRGBD::ReleaseGrid(IPassRenderer& renderer)
{
    const auto table = renderer.gl_table();
    void* const context = table ? table->GetOpenGLContext() : nullptr;
    if (!context)
        return;
    std::vector<ContextGrid> made;
    {
        auto& state = class_wide();
        std::lock_guard lock(state.mutex);
        // Looked up with find, because operator[] would add an empty entry for a context that
        // never drew and keep the map from becoming empty.
        const auto found = state.grids.find(context);
        if (found == state.grids.end())
            return;
        made.push_back(std::move(found->second));
        state.grids.erase(found);
        // Contexts that remain may still need the CPU copy only for counting and rebuilding, so it
        // goes with the last entry and is built again on demand.
        if (state.grids.empty())
            forget_cpu_grid();
    }
    post_grid_release(std::move(made));
}

// Call with the class-wide mutex held, as it may insert into the map. The first table seen for a
// context is kept and returned to later callers, whichever renderer they come with.
std::shared_ptr<OpenGLEncapsulation> FilterTransitionRGBD::context_table(IPassRenderer& renderer)
{
    auto table = renderer.gl_table();
    if (!table || !table->GetOpenGLContext())
        return nullptr;
    // Vertex arrays are not shared between contexts: each context gets its own grid objects.
    auto& grid = class_wide().grids[table->GetOpenGLContext()];
    if (!grid.gl)
        grid.gl = std::move(table);
    return grid.gl;
}

// Chooses a program only while program_ is empty; once one is kept, later calls merely make it
// current, whatever place or flag they pass. Without a place the RGB-D shaders are the fallback
// when the renderer has no RGBA program.
Results FilterTransitionRGBD::activate_program(std::shared_ptr<FilterNet> net,
                                               std::shared_ptr<IFilterRenderer> renderer,
                                               std::shared_ptr<FilterPlace> place, bool flag)
{
    const auto engine = std::dynamic_pointer_cast<IPassRenderer>(renderer);
    if (!net || !engine)
        return ErrorInParams;
    if (!program_) {
        if (!place)
            program_ = engine->GetRGBAProgram(flag);
        if (!program_) {
            const auto vertex = engine->LoadEmbeddedShader("RGBD_vert", Shaders::Vertex);
            const auto fragment = engine->LoadEmbeddedShader("RGBD_frag", Shaders::Fragment);
            if (vertex && fragment)
                program_ = engine->CreateProgram(vertex, nullptr, fragment);
        }
    }
    if (!program_)
        return NotImplemented;
    engine->SetProgram(program_);
    return Completion;
}

Results FilterTransitionRGBD::execute_transition(std::shared_ptr<FilterNet> net,
                                                 std::shared_ptr<IFilterRenderer> renderer,
                                                 std::shared_ptr<FilterPlace> source,
                                                 std::shared_ptr<FilterPlace> destination)
{
    // Reset before the first check, so that an execution that fails reports no views instead of
    // the number from the one before.
    views_drawn_ = 0;
    const auto engine = std::dynamic_pointer_cast<IPassRenderer>(renderer);
    if (!net || !engine || !source || !net->textures.rgba)
        return ErrorInParams;
    const auto parameters = parameters_for(*source, *renderer);
    if (!parameters)
        return ErrorInParams;
    SourcePicture picture;
    if (!find_source_picture(*net, *source, *renderer, picture) || picture.width == 0 || picture.height == 0)
        return Failure;
    // Rejected parameters end the pass before the focus, the shared grid or any GL state is
    // touched.
    if (Setup(*parameters, picture.width, picture.height) != Completion)
        return ErrorInParams;
    engine->SetFocus(focus_);

    // Stays as the result when context_table finds no context.
    Results result = ErrorInParams;
    {
        // Held until the draws are done: _vrt_id, VBO and _idx_id are class-wide, and another
        // renderer's thread could otherwise replace them with its own context's names between
        // set-up and drawing.
        std::lock_guard lock(class_wide().mutex);
        if (const auto gl = context_table(*engine)) {
            SetupGeometryBuffers(*gl);
            PrepareCameras();
            result = activate_program(net, renderer, source, true);
            if (result == Completion) {
                // The one pass that depth-tests: its quilt alone has a depth buffer.
                const auto target = destination ? destination->render_target() : nullptr;
                // Must come before either way of drawing: the depth test needs the buffer, and
                // DrawMeshInPassContext reads its handle to pass it on.
                if (target)
                    target->ensure_depth();
                if (own_context_ && target) {
                    DrawMeshInPassContext(*gl, *target, picture.texture);
                } else {
                    SetupShaderUniforms(*gl, picture.texture);
                    RenderRGBDMesh(*gl, _vrt_id);
                }
            }
        }
    }
    // Reached after a failed activation or a missing context as well, so the renderer is left
    // without this pass's texture and program in each of those cases.
    engine->SetRGBATexture(nullptr);
    engine->SetProgram(nullptr);
    return result;
}

namespace {

// Every key Setup reads, with how it reads it. The renderer sizes the quilt with another
// default for a missing side, so whether a side is there counts too.
struct QuiltKey {
    const wchar_t* key;
    bool is_float;
    float fallback;
    bool presence_counts = false;
};
// Keep the keys, types and defaults in step with Setup. A key that Setup reads but this table
// lacks could change the quilt while quilt_inputs still returns equal values.
constexpr QuiltKey kQuiltKeys[] = {
    {L"quilt_size_x", true, 1.0f, true},
    {L"quilt_size_y", true, 1.0f, true},
    {L"cols", false, 1.0f},
    {L"rows", false, 1.0f},
    {L"depth_loc", false, 0.0f},
    {L"depth_inversion", false, 0.0f},
    {L"chroma_depth", false, 0.0f},
    {L"depthiness", true, 0.0f},
    {L"focus", true, 0.0f},
};

} // namespace

std::vector<uint32_t> FilterTransitionRGBD::quilt_inputs(const VariantMap& parameters)
{
    std::vector<uint32_t> values;
    for (const auto& [key, is_float, fallback, presence_counts] : kQuiltKeys) {
        values.push_back(is_float ? std::bit_cast<uint32_t>(get_float_or_default(parameters, key, fallback))
                                  : get_uint_or_default(parameters, key, static_cast<uint32_t>(fallback)));
        if (presence_counts)
            values.push_back(parameters.count(key));
    }
    return values;
}

// Reads and checks everything that can be refused into locals first and only then writes fields.
// The limit of kMaxViews also bounds the camera arrays, which PrepareCameras and RenderRGBDMesh
// index by view. The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and
// pass.
Results FilterTransitionRGBD::Setup(const VariantMap& parameters, uint32_t source_width, uint32_t source_height)
{
    const int32_t quilt_width = truncated_side(get_float_or_default(parameters, L"quilt_size_x", 1.0f));
    const int32_t quilt_height = truncated_side(get_float_or_default(parameters, L"quilt_size_y", 1.0f));
    const uint32_t columns = get_uint_or_default(parameters, L"cols", 1);
    const uint32_t rows = get_uint_or_default(parameters, L"rows", 1);
    const uint32_t depth_location = get_uint_or_default(parameters, L"depth_loc", 0);
    // Values from clients: no tiles to divide by, more views than the cameras kept, no pixels,
    // or a layout the RGB-D program does not know.
    if (columns == 0 || rows == 0 || uint64_t(columns) * rows > uint64_t(kMaxViews) || quilt_width < 1 ||
        quilt_height < 1 || depth_location > 3)
        return ErrorInParams;

    quilt_width_ = quilt_width;
    quilt_height_ = quilt_height;
    columns_ = static_cast<int32_t>(columns);
    rows_ = static_cast<int32_t>(rows);
    depth_location_ = depth_location;
    depth_inversion_ = get_uint_or_default(parameters, L"depth_inversion", 0);
    chroma_depth_ = get_uint_or_default(parameters, L"chroma_depth", 0);
    depthiness_ = get_float_or_default(parameters, L"depthiness", 0.0f);
    focus_ = get_float_or_default(parameters, L"focus", 0.0f);
    depth_cutoff_ = kDepthCutoff;
    depth_offset_ = kDepthOffset;
    search_start_offset_ = kSearchStartOffset;

    view_count_ = columns_ * rows_;
    // Whole pixels only: a quilt 4096 wide with 5 columns gives tiles of 819, and the last pixel
    // column belongs to no tile.
    tile_width_ = quilt_width_ / columns_;
    tile_height_ = quilt_height_ / rows_;

    float colour_width = static_cast<float>(source_width);
    float colour_height = static_cast<float>(source_height);
    // Layouts 0 and 1 split the picture by height, 2 and 3 by width. A 3840 x 1080 picture with
    // layout 2 has a 1920 x 1080 colour half, so device_aspect_ is about 1.78 and frame_scale_
    // 0.5625.
    if (depth_location_ == 0 || depth_location_ == 1)
        colour_height /= 2.0f;
    else
        colour_width /= 2.0f;
    device_aspect_ = colour_width / colour_height;
    frame_scale_ = colour_height / colour_width;
    content_aspect_ = 1.0f;
    return Completion;
}

void FilterTransitionRGBD::BuildPlaneMesh()
{
    _verts.assign(kGridFloats, 0.0f);
    // 512 vertices have 511 gaps between them, so this step puts the outermost vertices at -1 and
    // 1. The warp then mixes 70% of a coordinate with 30% of its signed square: 0.5 becomes 0.35 +
    // 0.075 = 0.425.
    const float step = 2.0f / static_cast<float>(kGridSide - 1);
    // The warp keeps -1, 0 and 1 and packs vertices closer near the centre.
    const auto warp = [](float a) { return mix(a, sign(a) * a * a, 0.3f); };
    for (int i = 0; i < kGridSide; ++i)
        for (int j = 0; j < kGridSide; ++j) {
            const float a = -1.0f + static_cast<float>(j) * step;
            const float b = 1.0f - static_cast<float>(i) * step;
            // Row i starts at vertex i x 512, and each vertex takes two floats: row 1, column 2 is
            // vertex 514 and starts at float 1028.
            const size_t at = 2 * (static_cast<size_t>(i) * kGridSide + j);
            _verts[at] = warp(a);
            _verts[at + 1] = warp(b);
        }
    _indices.clear();
    _indices.reserve(size_t(kGridSide - 1) * (kGridSide - 1) * 6);
    for (uint32_t i = 0; i + 1 < uint32_t(kGridSide); ++i)
        for (uint32_t j = 0; j + 1 < uint32_t(kGridSide); ++j) {
            // The top left corner of a cell; its two triangles share the edge from k + 1 to k +
            // 512. The 511 x 511 cells give 1566726 indices.
            const uint32_t k = i * kGridSide + j;
            _indices.insert(_indices.end(), {k, k + 1, k + kGridSide, k + kGridSide, k + 1, k + kGridSide + 1});
        }
    indices_count = static_cast<int32_t>(_indices.size());
}

// Creates the GL objects once per context and on later calls only copies their names into the
// class-wide members. The context of `gl` must be current, and the mutex held.
void FilterTransitionRGBD::SetupGeometryBuffers(OpenGLEncapsulation& gl)
{
    if (_verts.empty())
        BuildPlaneMesh();
    auto& grid = class_wide().grids[gl.GetOpenGLContext()];
    if (grid.vertex_array == 0) {
        gl.GenVertexArrays(1, &grid.vertex_array);
        CHECK_GL();
        gl.BindVertexArray(grid.vertex_array);
        CHECK_GL();
        gl.GenBuffers(1, &grid.vertex_buffer);
        CHECK_GL();
        gl.BindBuffer(GL_ARRAY_BUFFER, grid.vertex_buffer);
        CHECK_GL();
        gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(_verts.size() * sizeof(float)), _verts.data(), GL_STATIC_DRAW);
        CHECK_GL();
        gl.GenBuffers(1, &grid.index_buffer);
        CHECK_GL();
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, grid.index_buffer);
        CHECK_GL();
        gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(size_t(indices_count) * sizeof(uint32_t)), _indices.data(),
                      GL_STATIC_DRAW);
        CHECK_GL();
        // Records the buffer bound to GL_ARRAY_BUFFER at this moment in the vertex array, which is
        // why that buffer may be unbound afterwards.
        gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
        CHECK_GL();
        gl.EnableVertexAttribArray(0);
        CHECK_GL();
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        CHECK_GL();
        gl.BindVertexArray(0); // the element buffer stays recorded in the vertex array
        CHECK_GL();
    }
    // Copied on every call, not just after creation, because another context may have drawn since
    // and left its names here.
    _vrt_id = grid.vertex_array;
    VBO = grid.vertex_buffer;
    _idx_id = grid.index_buffer;
}

// Places the cameras on a line at z = 120, all looking at the centre. With 48 views the angle runs
// from -7 degrees in steps of 14/48, ending one step short of +7; view 0 stands at x = 120 x tan(7
// degrees), about 14.7.
void FilterTransitionRGBD::PrepareCameras()
{
    const nv::vec3<float> target{0.0f, 0.0f, 0.0f};
    const nv::vec3<float> up{0.0f, -1.0f, 0.0f};
    const float n = static_cast<float>(view_count_);
    for (int i = 0; i < view_count_; ++i) {
        const float t = static_cast<float>(i) / n - 0.5f;
        const nv::vec3<float> eye{-kCameraDistance * std::tan(radians(t * kViewConeDegrees)), 0.0f,
                                  kCameraDistance};
        view_matrices_[i] = MatrixLookAt(eye, target, up);
        // One degree seen from 120 units away spans about 2.09 units, just over the grid's height
        // of 2. The aspect is that of the colour half, not of the tile.
        projection_matrices_[i] = MatrixPerspectiveFov(radians(1.0f), device_aspect_, 0.001f, 100000.0f);
    }
}

// Needs the program_ that activate_program has set, and the context that will draw must be
// current. The program is made active again here because the current program is state of a context
// and does not carry over into a pass context.
void FilterTransitionRGBD::SetupShaderUniforms(OpenGLEncapsulation&, unsigned source_texture)
{
    Program& p = *program_;
    p.SetActive();
    p.SetActiveTexture("tex", 0, source_texture);
    p.UpdateUniform1f("frame_scale", frame_scale_);
    p.UpdateUniform1f("device_aspect", device_aspect_);
    p.UpdateUniform1f("content_aspect", content_aspect_);
    p.UpdateUniform1i("depthInversion", static_cast<int>(depth_inversion_));
    p.UpdateUniform1f("depth_off", depth_offset_);
    p.UpdateUniform1f("searchStartOffset", search_start_offset_);
    // A colour half taller than wide gets three times the displacement.
    p.UpdateUniform1f("depthiness", -(depthiness_ * (device_aspect_ < 1.0f ? 6.0f : 2.0f)));
    p.UpdateUniform1f("depth_cutoff", depth_cutoff_);
    p.UpdateUniform1i("depth_location", static_cast<int>(depth_location_));
    p.UpdateUniform1i("chroma_depth", static_cast<int>(chroma_depth_));
}

void FilterTransitionRGBD::DrawMeshInPassContext(OpenGLEncapsulation& gl, RenderTarget& target,
                                                 unsigned source_texture)
{
    const auto* depth = static_cast<const unsigned*>(target.NativeDepthHandle());
    PassContext pass(gl, texture_name(target.Texture()), depth ? *depth : 0, target.Width(), target.Height());
    // Without a pass context the quilt is drawn with the renderer context's own vertex array, so
    // the caller sees no difference in the result code.
    if (!pass.ready()) {
        SetupShaderUniforms(gl, source_texture);
        RenderRGBDMesh(gl, _vrt_id);
        return;
    }
    // Vertex arrays are the one thing of the grid a context does not share.
    GLuint vertex_array = 0;
    gl.GenVertexArrays(1, &vertex_array);
    // Bound before the buffers, since both the attribute and the element buffer are recorded in
    // whichever vertex array is bound.
    gl.BindVertexArray(vertex_array);
    gl.BindBuffer(GL_ARRAY_BUFFER, VBO);
    gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
    gl.EnableVertexAttribArray(0);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, _idx_id);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    CHECK_GL();
    SetupShaderUniforms(gl, source_texture);
    RenderRGBDMesh(gl, vertex_array);
    gl.BindVertexArray(0);
    // Deleted before `pass` ends with this scope, as the name has no meaning in another context.
    gl.DeleteVertexArrays(1, &vertex_array);
}

void FilterTransitionRGBD::RenderRGBDMesh(OpenGLEncapsulation& gl, uint32_t vertex_array)
{
    // Depth runs in reverse here: cleared to 0 and tested with GL_GEQUAL, so the larger value
    // covers the smaller. The two belong together; clearing to the usual 1 would reject nearly
    // every fragment.
    gl.ClearDepth(0.0);
    CHECK_GL();
    gl.Enable(GL_CULL_FACE);
    gl.FrontFace(GL_CCW);
    CHECK_GL();
    gl.Enable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_GEQUAL);
    CHECK_GL();
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    CHECK_GL();
    // Has to precede the clear, because glClear leaves the depth buffer alone while depth writes
    // are masked.
    gl.DepthMask(GL_TRUE);
    // A layout changed between slices starts the quilt again.
    const int32_t first = next_view_ < view_count_ ? next_view_ : 0;
    if (first == 0) {
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        CHECK_GL();
    }
    gl.BindVertexArray(vertex_array);
    CHECK_GL();
    Program& p = *program_;
    // With 48 views and room for 20 in a slice, successive executions draw views 0 to 19, 20 to 39
    // and 40 to 47; next_view_ then returns to 0, which marks the quilt as complete.
    const int32_t end = first + slice_views(first);
    for (int i = first; i < end; ++i) {
        p.UpdateUniform1i("index", 0);
        p.UpdateUniformMatrix("view_mat", 1, view_matrices_[i]);
        p.UpdateUniformMatrix("proj_mat", 1, projection_matrices_[i]);
        DrawView(gl, i);
    }
    views_drawn_ = end - first;
    next_view_ = end < view_count_ ? end : 0;
    // Puts back GL's default comparison, which a later depth-tested draw in this context would
    // expect.
    gl.DepthFunc(GL_LESS);
    CHECK_GL();
}

int32_t FilterTransitionRGBD::slice_views(int32_t first) const
{
    const int32_t left = view_count_ - first;
    if (slice_work_ == 0)
        return left;
    // The 262144 grid vertices plus the tile's pixels: a 512 x 512 tile costs 524288 units, so a
    // budget of 2000000 allows 3 views. The lower clamp of one view keeps a small budget from
    // stalling the quilt.
    const uint64_t per_view = uint64_t(kGridSide) * kGridSide + uint64_t(tile_width_) * uint64_t(tile_height_);
    return static_cast<int32_t>(std::clamp<uint64_t>(slice_work_ / per_view, 1, uint64_t(left)));
}

// View 0 goes into the top left tile, while GL counts viewport rows from the bottom, hence the
// reversed row. With 8 columns and 6 rows, view 10 is column 2, second row from the top, and so
// viewport row 4.
void FilterTransitionRGBD::DrawView(OpenGLEncapsulation& gl, int view)
{
    const int column = view % columns_;
    const int row_from_top = view / columns_;
    gl.Viewport(tile_width_ * column, tile_height_ * (rows_ - 1 - row_from_top), tile_width_, tile_height_);
    CHECK_GL();
    // The null pointer is an offset of 0 into the element buffer recorded in the bound vertex
    // array.
    gl.DrawElements(GL_TRIANGLES, indices_count, GL_UNSIGNED_INT, nullptr);
    CHECK_GL();
}
