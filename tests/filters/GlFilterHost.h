/*
 * Keeps the drawing state for one filter graph and turns each mesh draw into real OpenGL calls. A
 * pass first stores its program, textures, transforms and view layout through the setters, then
 * calls DrawMesh, which sets the fixed GL state and has the current program pull the stored values
 * back through the state getters. The order matters: what is set after DrawMesh reaches only the
 * next draw. Tests fill the public fields before they run the net and read the counters
 * afterwards.
 */
#pragma once
// A real OpenGL host for the filter graph in rendering tests: the engine's GPU objects (textures,
// render targets, meshes, shaders and programs from the embedded set) and the drawing state
// that the programs' uniform update reads. It stands where the renderer's OpenGL back end will
// stand; quads are made once per flip, as the graph expects.
// Thread: the test thread, with the table's context current.
#include <GL/glcorearb.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph/IFilterRenderer.h"
#include "graph/MeshWright.h"
#include "gpu/EmbeddedShaders.h"
#include "gpu/IRendererState.h"
#include "gpu/OpenGLEncapsulation.h"
#include "gpu/OpenGLMesh.h"
#include "gpu/OpenGLProgram.h"
#include "gpu/OpenGLRenderTarget.h"
#include "gpu/OpenGLShader.h"
#include "gpu/OpenGLTexture.h"

namespace filtertest {

// Must be owned by a shared_ptr: DrawMesh calls shared_from_this, which throws std::bad_weak_ptr
// for a host on the stack.
class GlFilterHost : public IFilterRenderer, public IRendererState, public std::enable_shared_from_this<GlFilterHost> {
public:
    explicit GlFilterHost(std::shared_ptr<OpenGLEncapsulation> gl) : gl_(std::move(gl)) {}

    // The target is returned by its concrete type because tests call readback on it after the net
    // has run.
    std::shared_ptr<OpenGLRenderTarget> make_target(unsigned w, unsigned h)
    {
        return std::make_shared<OpenGLRenderTarget>(gl_, w, h, PF_RGBA);
    }

    // --- IFilterRenderer ---
    std::shared_ptr<IFrameSourceRenderer> FrameSourceRenderer() override { return nullptr; }
    // Returns null when the texture can't be initialized, and counts only those that can. The YUV
    // test uses the count to prove that a second run of the same net makes no new textures.
    std::shared_ptr<Texture> CreateTexture(unsigned w, unsigned h, PixelFormats f, unsigned c, unsigned r, float a,
                                           ::Organization o) override
    {
        auto texture = std::make_shared<OpenGLTexture>(gl_, w, h, f, c, r, a, o);
        if (texture->Initialize() != Completion)
            return nullptr;
        ++textures_made;
        return texture;
    }
    std::shared_ptr<Mesh> GetFullScreenQuad(bool flip) override
    {
        // The bool serves as index, 0 or 1. The reference lets the first request fill the slot,
        // and later requests get the same mesh.
        auto& quad = quads_[flip];
        if (!quad) {
            quad = std::make_shared<OpenGLMesh>(gl_);
            MeshWright::instanceScreenAlignedQuad(0.0f, flip)->WrightTrianglesMesh(quad);
        }
        return quad;
    }
    Results DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding) override
    {
        // A null mesh and a mesh of another back end both give null here, so one test covers them.
        // It runs before any GL state changes and before the draw is counted.
        auto gl_mesh = std::dynamic_pointer_cast<OpenGLMesh>(mesh);
        if (!gl_mesh || !program_)
            return ErrorInParams;
        gl_mesh->Initialize();
        // Each state the draw depends on is set anew, because an earlier draw or test may have
        // left the context otherwise.
        if (depth)
            gl_->Enable(GL_DEPTH_TEST);
        else
            gl_->Disable(GL_DEPTH_TEST);
        gl_->Disable(GL_BLEND);
        gl_->Enable(GL_CULL_FACE);
        gl_->CullFace(GL_BACK);
        // The enum's value goes to GL unconverted, so Winding has to hold GL's own constants. With
        // back faces culled, the wrong winding makes the quad vanish rather than turn.
        gl_->FrontFace(winding);
        // Locations belong to a linked program, so they are asked from the current one on each
        // draw and not kept with the mesh.
        OpenGLMesh::Attributes attributes{program_->Attribute("InputPosition"), program_->Attribute("InputNormal"),
                                          program_->Attribute("InputUV")};
        const auto self = shared_from_this();
        // The callback stores the part's colour before it updates the uniforms, since the program
        // reads the colour back through GetDiffuseMaterial. In the other order each part would be
        // drawn with the colour of the one before.
        const Results result = gl_mesh->Draw(attributes, [&](size_t i) {
            diffuse_ = mesh->diffuse[i];
            program_->UpdateUniforms(self);
        });
        // Blocks until the GPU is done, so the draw has fully taken effect when the caller goes
        // on.
        gl_->Finish();
        ++draws;
        return result;
    }
    // The lenticular program has no geometry stage, which the empty name stands for; the plain one
    // uses all three stages.
    std::shared_ptr<Program> GetRGBAProgram(bool lenticular) override
    {
        return lenticular ? program("Default_No_GS", "", "Lenticular_RGBA_With_Aspect")
                          : program("Default", "Default", "Default");
    }
    std::shared_ptr<Program> GetRGBARectProgram(bool lenticular) override
    {
        return lenticular ? program("Default_No_GS", "", "Lenticular_RGBA_With_Aspect_Rect")
                          : program("Default", "Default", "Default_Rect");
    }
    std::shared_ptr<Program> GetUYUVProgram() override { return program("Default", "Default", "UYUV"); }
    std::shared_ptr<Program> GetPlanarYUVProgram() override { return program("Default_No_GS", "", "YUVPlanar"); }
    // Null is accepted and leaves no current program, after which DrawMesh answers ErrorInParams.
    void SetProgram(std::shared_ptr<Program> p) override { program_ = std::move(p); }
    void GetProgram(std::shared_ptr<Program>& p) const override { p = program_; }
    bool UseLenticular() const override { return lenticular_; }
    void SetUseLenticular(bool on) override { lenticular_ = on; }
    // Binding RGBA drops the YUV and UYVY textures. Without this, a 16 wide Y texture left from an
    // earlier frame would still decide ContentWidth after a 40 wide RGBA texture is bound. The YUV
    // setters don't clear RGBA in return, so a pass that needs both must call this one first.
    void SetRGBATexture(std::shared_ptr<Texture> t) override
    {
        rgba_ = std::move(t);
        y_ = u_ = v_ = uyvy_ = nullptr;
    }
    void SetYTexture(std::shared_ptr<Texture> t) override { y_ = std::move(t); }
    void SetUTexture(std::shared_ptr<Texture> t) override { u_ = std::move(t); }
    void SetVTexture(std::shared_ptr<Texture> t) override { v_ = std::move(t); }
    void SetUYVYTexture(std::shared_ptr<Texture> t) override { uyvy_ = std::move(t); }
    void SetWorldTransform(const nv::matrix4f& m) override { world_ = m; }
    void SetViewTransform(const nv::matrix4f& m) override { view_ = m; }
    void SetProjectionTransform(const nv::matrix4f& m) override { projection_ = m; }
    void SetDiffuseTextureTransform(const nv::matrix4f& m) override { texture_transform_ = m; }
    void SetAspect(float a) override { aspect = a; }
    void SetVx(int c) override { vx = c; }
    void SetVy(int r) override { vy = r; }
    int GetVx() const override { return vx; }
    int GetVy() const override { return vy; }
    float Pitch() const override { return pitch; }
    float Slope() const override { return slope; }
    float Center() const override { return center; }
    int ScreenW() const override { return screen_w; }
    int ScreenH() const override { return screen_h; }
    // The bound RGBA texture's size, as the renderer reports its content.
    int ContentWidth() const override { return y_ ? int(y_->Width()) : rgba_ ? int(rgba_->Width()) : 0; }
    // Y comes first, then RGBA, then 0, in the same order as ContentWidth; if the two orders
    // differed, the size could mix two textures.
    int ContentHeight() const override { return y_ ? int(y_->Height()) : rgba_ ? int(rgba_->Height()) : 0; }
    float GetFocus() const override { return focus; }
    bool GetViewDimming() const override { return dimming; }
    int CellPatternMode() const override { return pattern; }
    std::vector<SubpixelCell> Subpixels() const override { return cells; }
    // Hands out the host's own map, not a copy, so a change made through it is seen by later
    // readers. With no map the output is null and the result is Failure.
    Results GetParameters(std::shared_ptr<VariantMap>& out) override
    {
        out = parameters;
        return parameters ? Completion : Failure;
    }

    // --- IRendererState ---
    void GetWorldTransform(StateMatrix& m) override { copy(world_, m); }
    void GetViewTransform(StateMatrix& m) override { copy(view_, m); }
    void GetProjectionTransform(StateMatrix& m) override { copy(projection_, m); }
    void GetDiffuseTextureTransform(StateMatrix& m) override { copy(texture_transform_, m); }
    void GetDiffuseMaterial(MeshVec4& color) override { color = diffuse_; }
    void GetRGBATexture(std::shared_ptr<Texture>& t) override { t = rgba_; }
    // The host has no general texture slots, so every index fails and the output is cleared rather
    // than left stale.
    Results GetGeneralTexture(unsigned, std::shared_ptr<Texture>& t) override
    {
        t.reset();
        return Failure;
    }
    void GetUYVYTexture(std::shared_ptr<Texture>& t) override { t = uyvy_; }
    void GetYTexture(std::shared_ptr<Texture>& t) override { t = y_; }
    void GetUTexture(std::shared_ptr<Texture>& t) override { t = u_; }
    void GetVTexture(std::shared_ptr<Texture>& t) override { t = v_; }
    void GetMaskTexture(std::shared_ptr<Texture>& t) override { t.reset(); }
    void GetDepthLimits(MeshVec2& limits) override { limits = {0.0f, 1.0f}; }
    void GetCoeff(MeshVec4& c) override { c = {0, 0, 0, 0}; }
    void GetMainLightPosition(MeshVec3& p) override { p = {1000, 1000, -1000}; }
    void GetMainLightDiffuseColor(MeshVec3& c) override { c = {1, 1, 1}; }
    void GetMainLightAmbientColor(MeshVec3& c) override { c = {1, 1, 1}; }
    void GetAmbientMaterial(MeshVec3& c) override { c = {1, 1, 1}; }

    // The defaults give a usable panel except for the screen size, which stays 0 until a test sets
    // it.
    float pitch = 10.0f, slope = 0.5f, center = 0.0f;
    int screen_w = 0, screen_h = 0;
    float focus = 0.0f;
    bool dimming = false;
    int pattern = 0;
    std::vector<SubpixelCell> cells;
    std::shared_ptr<VariantMap> parameters;
    float aspect = 1.0f;
    // A 5 by 9 layout of 45 views, until SetVx and SetVy replace it.
    int vx = 5, vy = 9;
    int textures_made = 0;
    int draws = 0;

private:
    // The 16 floats keep their storage order, so nothing is transposed on the way to the uniforms.
    static void copy(const nv::matrix4f& from, StateMatrix& to)
    {
        for (int k = 0; k < 16; ++k)
            to[k] = from._array[k];
    }
    // Null means either that the embedded set has no source for this name and stage, or that the
    // shader failed to initialize.
    std::shared_ptr<Shader> shader(const std::string& name, Shaders stage)
    {
        const std::string source = shaders_.GetShader(name, stage);
        if (source.empty())
            return nullptr;
        auto s = std::make_shared<OpenGLShader>(gl_, name, stage, source);
        return s->Initialize() == Completion ? s : nullptr;
    }
    std::shared_ptr<Program> program(const std::string& vertex, const std::string& geometry,
                                      const std::string& fragment)
    {
        // The separators keep an absent stage distinct: the planar YUV program is stored under
        // "Default_No_GS||YUVPlanar".
        auto& cached = programs_[vertex + "|" + geometry + "|" + fragment];
        if (!cached) {
            auto p = std::make_shared<OpenGLProgram>(gl_, shader(vertex, Shaders::Vertex),
                                                     geometry.empty() ? nullptr : shader(geometry, Shaders::Geometry),
                                                     shader(fragment, Shaders::Fragment));
            // Only a program that initialized is kept. After a failure the entry stays null, the
            // caller gets null, and the next request tries again.
            if (p->Initialize() == Completion)
                cached = p;
        }
        return cached;
    }

    std::shared_ptr<OpenGLEncapsulation> gl_;
    OpenGLEmbeddedShaders shaders_;
    std::map<std::string, std::shared_ptr<Program>> programs_;
    std::shared_ptr<OpenGLMesh> quads_[2];
    std::shared_ptr<Program> program_;
    bool lenticular_ = false;
    std::shared_ptr<Texture> rgba_, y_, u_, v_, uyvy_;
    nv::matrix4f world_, view_, projection_, texture_transform_;
    MeshVec4 diffuse_{1, 1, 1, 1};
};

} // namespace filtertest
