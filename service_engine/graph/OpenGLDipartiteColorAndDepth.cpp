/*
 * Draws a frame many times into one square texture, as a grid of tiles that each show it from a
 * shifted view. final_construct must succeed first: it makes the programs, the target and the
 * cylinder mesh shared by all tiles. The public render calls choose source textures and a program
 * in a callback, and one common pass runs it under the mutex, walks columns, rows and depth
 * layers, and returns the target's texture. In the alternative layout a UYVY frame first goes
 * through convert_and_average, whose result also switches on the background quad.
 */
#include "graph/OpenGLDipartiteColorAndDepth.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <string>

#include "core/ILogger.h"
#include "graph/MeshWright.h"
#include "gpu/Mesh.h"
#include "gpu/OpenGLEncapsulation.h"
#include "graph/IPassRenderer.h"
#include "gpu/Program.h"
#include "gpu/RenderTarget.h"
#include "gpu/Shader.h"
#include "gpu/Texture.h"
#include "gpu/Vertex.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kYaw = 2.670354f; // 153 degrees: turns the cylinder's seam away from the camera
// Both the number of frames kept and the number of texture slots filled for the averaging program,
// so the two change together.
constexpr unsigned kRingSize = 4;

// (x, y, u, v) corners of a triangle strip.
struct Corner {
    float x, y, u, v;
};

// Resets each vertex first, so the fields not set here keep their defaults rather than values from
// an earlier use.
void fill_strip(Vertex (&strip)[4], const Corner (&corners)[4])
{
    for (int n = 0; n < 4; ++n) {
        strip[n] = Vertex{};
        strip[n].position = {corners[n].x, corners[n].y, 0.0f, 1.0f};
        strip[n].uv = {corners[n].u, corners[n].v};
    }
}

} // namespace

// Only stores its arguments. The GL work waits for final_construct, which can report a failure
// through its result.
OpenGLDipartiteColorAndDepth::OpenGLDipartiteColorAndDepth(std::shared_ptr<OpenGLEncapsulation> gl,
                                                           std::shared_ptr<IPassRenderer> renderer, unsigned width,
                                                           unsigned height, unsigned columns, unsigned rows,
                                                           ::DepthPosition depth_position)
    : gl_(std::move(gl)),
      renderer_(std::move(renderer)),
      depth_position_(depth_position),
      width_(width),
      height_(height),
      columns_(columns),
      rows_(rows)
{
}

// Returns ErrorInParams for missing objects or an impossible grid and Failure when a resource
// cannot be made. The programs come first, so a shader problem is reported before any target is
// allocated.
Results OpenGLDipartiteColorAndDepth::final_construct(ILogger& log)
{
    if (!gl_ || !renderer_) {
        log.log_message(ILogger::Error, "OpenGLDipartiteColorAndDepth: the renderer has no OpenGL set-up yet");
        return ErrorInParams;
    }
    if (const Results built = build_programs(log); built != Completion)
        return built;

    GLint max_size = 0;
    gl_->GetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    const unsigned side = QuiltSide(max_size);
    // A tile must be at least one pixel: the tile sizes divide the target and then the
    // camera's aspect (tile height / tile width).
    if (columns_ == 0 || rows_ == 0 || side / columns_ == 0 || side / rows_ == 0) {
        log.log_message(ILogger::Error, "OpenGLDipartiteColorAndDepth: no tile of " + std::to_string(columns_) +
                                            "x" + std::to_string(rows_) + " fits a quilt of " +
                                            std::to_string(side) + " pixels");
        return ErrorInParams;
    }
    quilt_target_ = renderer_->CreateRenderTarget(side, side, PF_RGBA);
    // The texture is checked as well, since it is what every render call hands back.
    if (!quilt_target_ || !quilt_target_->Texture()) {
        log.log_message(ILogger::Error, "OpenGLDipartiteColorAndDepth: cannot make the quilt target");
        return Failure;
    }

    // Whole pixels only: a side of 4096 with 5 columns and 9 rows gives tiles of 819 by 455, and
    // the remainder stays unused at the right and top edges.
    const unsigned tile_width = side / columns_, tile_height = side / rows_;
    mesh_ = renderer_->CreateMesh();
    if (!mesh_)
        return Failure;
    // Halved as an integer, as the render pass does for its background, so both have the same half
    // width: 819 gives 409.
    const float radius = float(tile_width / 2);
    // No caps, so the mesh has a single submesh. Its 8 stacks and 8 slices give 81 vertices, the
    // seam column counted twice, and 384 indices.
    return MeshWright::instanceCylinder(radius, radius, float(tile_height), 8, 8, 0, false)->WrightTrianglesMesh(mesh_);
}

// Stops at the first program that cannot be built; slots filled before that keep their programs.
Results OpenGLDipartiteColorAndDepth::build_programs(ILogger& log)
{
    struct Recipe {
        ProgramSlot slot;
        const char* vertex;
        const char* geometry;
        const char* fragment;
    };
    static const Recipe recipes[] = {
        {UYVYToRGBA, "Default", "Default", "UYUV"},
        {DepthRGBA, "depth_paper_tiger", nullptr, "depth_paper_tiger"},
        {DepthYUV, "depth_paper_tiger", nullptr, "YUV_depth_paper_tiger"},
        {DepthUYVY, "depth_paper_tiger", nullptr, "UYVY_depth_paper_tiger"},
        {DepthAlternative, "depth_paper_tiger", nullptr, "pprmd_depth_paper_tiger"},
        {Background, "Default", "Default", "pprmd_background"},
        {Average, "Default", "Default", "avg_4"},
    };
    for (const auto& recipe : recipes) {
        auto vertex = renderer_->LoadEmbeddedShader(recipe.vertex, Shaders::Vertex);
        // The "Default" geometry stage is empty: no shader is the expected answer.
        auto geometry = recipe.geometry ? renderer_->LoadEmbeddedShader(recipe.geometry, Shaders::Geometry) : nullptr;
        auto fragment = renderer_->LoadEmbeddedShader(recipe.fragment, Shaders::Fragment);
        // The geometry stage may be absent, but the vertex and fragment stages are both required.
        auto program = vertex && fragment ? renderer_->CreateProgram(vertex, geometry, fragment) : nullptr;
        // A missing program would draw nothing at every render, with no sign why.
        if (!program) {
            log.log_message(ILogger::Error, std::string("OpenGLDipartiteColorAndDepth: cannot build the program ") +
                                                recipe.vertex + " / " + recipe.fragment);
            return Failure;
        }
        programs_[recipe.slot] = std::move(program);
    }
    return Completion;
}

std::shared_ptr<Texture> OpenGLDipartiteColorAndDepth::RenderColorAndDepthToQuilt(std::shared_ptr<Texture> texture)
{
    const auto program = programs_[alternative_layout() ? DepthAlternative : DepthRGBA];
    // The source is bound inside the callback, so it happens under the pass's lock and no other
    // pass can change it before the draws. Capturing by reference is enough because the pass runs
    // the callback before it returns.
    return RenderColorAndDepthToQuilt(
        [&] {
            renderer_->SetRGBATexture(texture);
            renderer_->SetProgram(program);
        },
        {});
}

std::shared_ptr<Texture> OpenGLDipartiteColorAndDepth::RenderColorAndDepthToQuiltYUV(std::shared_ptr<Texture> y,
                                                                                     std::shared_ptr<Texture> u,
                                                                                     std::shared_ptr<Texture> v,
                                                                                     YUVConversion conversion)
{
    return RenderColorAndDepthToQuilt(
        [&] {
            renderer_->SetYTexture(y);
            renderer_->SetUTexture(u);
            renderer_->SetVTexture(v);
            // Planar frames use this program in either layout; they do not pass through the frame
            // history.
            use_yuv_program(DepthYUV, conversion);
        },
        {});
}

std::shared_ptr<Texture> OpenGLDipartiteColorAndDepth::RenderColorAndDepthToQuiltUYVY(std::shared_ptr<Texture> texture,
                                                                                      YUVConversion conversion)
{
    if (!alternative_layout())
        return RenderColorAndDepthToQuilt(
            [&] {
                renderer_->SetUYVYTexture(texture);
                use_yuv_program(DepthUYVY, conversion);
            },
            {});
    // The ring's targets take their size from the frame.
    if (!texture)
        return nullptr;
    // Must come before the pass below: it creates averaged_frame_, which the callback reads, and
    // it changes the target, viewport, transforms and program that the pass then sets for itself.
    convert_and_average(texture, conversion);
    return RenderColorAndDepthToQuilt(
        [&] {
            renderer_->SetRGBATexture(averaged_frame_->Texture());
            renderer_->SetProgram(programs_[DepthAlternative]);
        },
        {});
}

// The corners are already in clip space and v rises with y. Target, viewport, program and identity
// transforms are the caller's to set.
void OpenGLDipartiteColorAndDepth::draw_full_screen_quad()
{
    static const Corner corners[4] = {{-1, -1, 0, 0}, {-1, 1, 0, 1}, {1, -1, 1, 0}, {1, 1, 1, 1}};
    Vertex strip[4];
    fill_strip(strip, corners);
    renderer_->DrawMesh(PRIMITIVE_TRIANGLE_STRIP, 0, 4, sizeof(Vertex), strip);
}

void OpenGLDipartiteColorAndDepth::use_yuv_program(ProgramSlot slot, YUVConversion conversion)
{
    if (programs_[slot]) // none before a successful final_construct
        set_yuv_uniforms(*programs_[slot], conversion);
    renderer_->SetProgram(programs_[slot]);
}

void OpenGLDipartiteColorAndDepth::convert_and_average(const std::shared_ptr<Texture>& uyvy, YUVConversion conversion)
{
    // One UYVY texel carries two pixels, so a texture 960 texels wide becomes a frame of 1920.
    const unsigned w = 2 * uyvy->Width(), h = uyvy->Height();
    // Frames of another size start a new history: the old targets would crop and mix them.
    if (averaged_frame_ && (averaged_frame_->Width() != w || averaged_frame_->Height() != h)) {
        frame_ring_.clear();
        averaged_frame_.reset();
    }
    // A full ring reuses its oldest target: A B C D becomes B C D A, and A is drawn over. splice
    // only relinks the node, so nothing is allocated once four frames have been seen.
    if (frame_ring_.size() >= kRingSize)
        frame_ring_.splice(frame_ring_.end(), frame_ring_, frame_ring_.begin());
    else
        frame_ring_.push_back(renderer_->CreateRenderTarget(w, h, PF_RGBA));

    renderer_->SetRenderTarget(frame_ring_.back());
    renderer_->Viewport(0, 0, w, h);
    renderer_->SetUYVYTexture(uyvy);
    use_yuv_program(UYVYToRGBA, conversion);
    const nv::matrix4f identity;
    // Identity transforms leave the quad's corners in clip space. The averaging pass below sets
    // neither these nor the viewport again and depends on them.
    renderer_->SetWorldTransform(identity);
    renderer_->SetViewTransform(identity);
    renderer_->SetProjectionTransform(identity);
    draw_full_screen_quad();
    // Released before the next pass samples it, because OpenGL leaves the result undefined when a
    // pass reads the texture it draws into.
    renderer_->SetRenderTarget(nullptr);

    // A short ring is padded with its newest frame, so a first frame is averaged with itself.
    unsigned index = 0;
    for (const auto& target : frame_ring_)
        renderer_->SetGeneralTexture(index++, target->Texture());
    // After two frames the slots hold frame 1, frame 2, frame 2, frame 2.
    for (; index < kRingSize; ++index)
        renderer_->SetGeneralTexture(index, frame_ring_.back()->Texture());

    if (!averaged_frame_)
        averaged_frame_ = renderer_->CreateRenderTarget(w, h, PF_RGBA);
    renderer_->SetRenderTarget(averaged_frame_);
    renderer_->SetProgram(programs_[Average]);
    draw_full_screen_quad();
    renderer_->SetRenderTarget(nullptr);
    // Drawing changes only the top level of a texture, so the smaller levels have to be made again
    // after every averaged frame.
    if (const auto texture = averaged_frame_->Texture())
        gl_->GenerateTextureMipmap(*static_cast<unsigned*>(texture->NativeHandle()));
}

std::shared_ptr<Texture> OpenGLDipartiteColorAndDepth::RenderColorAndDepthToQuilt(const std::function<void()>& before,
                                                                                  const std::function<void()>& after)
{
    // Held from the callback to the end: the source and program are set once and used by every
    // tile, so a second pass in between would mix its state into this one.
    std::lock_guard lock(mutex_);
    if (before)
        before();
    float red, green, blue, alpha;
    renderer_->GetBackgroundColor(red, green, blue, alpha);
    // Has to precede SetRenderTarget, whose clear uses this colour.
    gl_->ClearColor(red, green, blue, alpha);
    renderer_->SetRenderTarget(quilt_target_); // clears colour and depth

    const unsigned tw = quilt_target_->Width() / columns_, th = quilt_target_->Height() / rows_;
    const float hw = float(tw / 2), hh = float(th / 2);
    // Read once, so the loop bound and the sizes of ranges and offsets agree throughout the pass.
    const unsigned layers = depth_layers_;
    const auto shifts = ViewShifts(columns_ * rows_, quilt_target_->Width());
    const auto ranges = LayerRanges(layers);
    // Every column starts again at the initial depth; the rows of one column carry on from each other.
    const auto offsets = DepthOffsets(initial_depth_, depth_increment_, layers, rows_);

    static const Corner background_corners[4] = {{-1, -1, 0, 1}, {-1, 1, 0, 0}, {1, -1, 1, 1}, {1, 1, 1, 0}};
    Vertex background[4];
    fill_strip(background, background_corners);
    // Scales the unit quad to the tile's size in pixels, the same units as the cylinder.
    for (auto& corner : background) {
        corner.position.x *= hw;
        corner.position.y *= hh;
    }

    const float aspect = float(th) / float(tw);
    for (unsigned i = 0; i < columns_; ++i) {
        for (unsigned j = 0; j < rows_; ++j) {
            // Views are numbered down each column: with 9 rows, column 1 and row 2 is view 11.
            const nv::matrix4f shift = MatrixTranslate(shifts[i * rows_ + j], 0.0f, 0.0f);
            // OpenGL counts y from the bottom, so row 0 is put at the top. With 9 rows of 455
            // pixels, row 2 starts at y = 6 * 455 = 2730.
            renderer_->Viewport(int(i * tw), int((rows_ - 1 - j) * th), tw, th);
            for (unsigned k = 0; k < layers; ++k) {
                // Layers 0 and 1 use the plain field of view, layer 2 twice that, layer 3 three
                // times. The widest must stay below 180 degrees for the distance to be positive.
                const float fov = (k == 0 ? field_of_view_ : field_of_view_ * float(k)) * kPi / 180.0f;
                // The distance at which half the tile height fills half the field: 455 pixels at
                // 90 degrees give 227.5. A wider field brings the camera closer, so the plane z =
                // 0 keeps its size while the perspective grows stronger.
                const float distance = (float(th) / 2.0f) / std::tan(fov / 2.0f);
                // Indexed by row and layer only, so all columns share the same depths.
                const float z = offsets[j * layers + k];
                renderer_->SetViewTransform(MatrixLookAt({0.0f, 0.0f, -distance}, {0.0f, 0.0f, 0.0f},
                                                         {0.0f, 1.0f, 0.0f}));
                renderer_->SetProjectionTransform(
                    MatrixPerspectiveFov(fov, aspect, distance / 4.0f, distance + 10000.0f) * shift);
                renderer_->SetCoeff(k == 0 ? nv::vec4<float>(1, 0, 0, 0) : nv::vec4<float>(0, 1, 0, 0));
                renderer_->SetDepthLimits(ranges[k]);
                renderer_->SetDiffuseMaterial({1.0f, 1.0f, 1.0f, 1.0f});
                renderer_->SetWorldTransform(MatrixTranslate(0.0f, 0.0f, z));
                // Only the first layer gets a background, and only once convert_and_average has
                // made a frame. The program chosen by the callback is saved and put back, as the
                // cylinder draws of all tiles rely on it.
                if (k == 0 && averaged_frame_) {
                    std::shared_ptr<Program> kept;
                    renderer_->GetProgram(kept);
                    renderer_->SetProgram(programs_[Background]);
                    renderer_->SetAmbientMaterial({66.0f, 66.0f, 66.0f});
                    renderer_->SetDiffuseTextureTransform(MatrixScale(0.5f, 1.0f, 1.0f));
                    renderer_->DrawMesh(PRIMITIVE_TRIANGLE_STRIP, 0, 4, sizeof(Vertex), background);
                    renderer_->SetProgram(kept);
                }
                // World and texture transforms are set again for the cylinder because the
                // background may just have used its own.
                renderer_->SetWorldTransform(MatrixYawPitchRoll(kYaw, 0.0f, 0.0f) * MatrixTranslate(0.0f, 0.0f, z) *
                                             MatrixScale(1.1f, 1.1f, 1.0f));
                renderer_->SetDiffuseTextureTransform(MatrixScale(1.35f, 1.0f, 1.0f));
                renderer_->SetAmbientMaterial({66.0f, 66.0f, 66.0f});
                renderer_->SetMainLightPosition({10000.0f, 10000.0f, -10000.0f});
                renderer_->DrawMesh(mesh_, true, WINDING_CW);
            }
        }
    }
    renderer_->SetRenderTarget(nullptr);
    // An empty function must not be called, as it would throw; the render calls above pass one
    // here. Otherwise it runs with the lock still held.
    if (after)
        after();
    // The same texture on every call: the next pass draws over it, so a caller that needs to keep
    // this picture must copy it first.
    return quilt_target_->Texture();
}
