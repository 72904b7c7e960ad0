#pragma once
// What a pass that builds its own programs, targets and geometry asks of the renderer, beyond
// what every net asks (IFilterRenderer): the OpenGL table, shaders and programs, render
// targets, meshes, raw draws and the rest of the drawing state. The RGB-D-to-quilt pass, the
// colour-and-depth layered renderer and the on-screen display use it. Names and signatures are
// the renderer's own; Renderer implements it. A net's renderer that does not implement it (a
// test's fake) is one those passes refuse.
// Thread: the render thread only; implementations take no lock.
#include <memory>
#include <string>

#include "core/Results.h"
#include "core/jMath.h"
#include "gpu/EmbeddedShaders.h"
#include "gpu/PixelFormats.h"
#include "graph/IFilterRenderer.h"
#include "graph/MeshWright.h"

class OpenGLEncapsulation;
class Shader;
struct Vertex;

class IPassRenderer : public IFilterRenderer {
public:
    ~IPassRenderer() override = default;

    // The back end's OpenGL entry points; empty before the GL set-up and for back ends without.
    virtual std::shared_ptr<OpenGLEncapsulation> gl_table() = 0;
    virtual void Viewport(int x, int y, unsigned width, unsigned height) = 0;
    virtual std::shared_ptr<Shader> LoadEmbeddedShader(const std::string& name, Shaders stage) = 0;
    virtual std::shared_ptr<Program> CreateProgram(std::shared_ptr<Shader> vertex, std::shared_ptr<Shader> geometry,
                                                   std::shared_ptr<Shader> fragment) = 0;
    virtual std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned width, unsigned height, PixelFormats format) = 0;
    virtual Results SetRenderTarget(std::shared_ptr<RenderTarget> target) = 0;
    virtual std::shared_ptr<Mesh> CreateMesh() = 0;
    using IFilterRenderer::DrawMesh;
    virtual Results DrawMesh(Primitives mode, unsigned first, unsigned count, unsigned stride, Vertex* vertices) = 0;

    virtual Results SetGeneralTexture(unsigned index, std::shared_ptr<Texture> texture) = 0;
    virtual void GetBackgroundColor(float& r, float& g, float& b, float& a) const = 0;
    virtual void GetWidth(unsigned& width) const = 0;
    virtual void GetHeight(unsigned& height) const = 0;
    virtual void SetAmbientMaterial(nv::vec3<float> color) = 0;
    virtual void SetDiffuseMaterial(const nv::vec4<float>& color) = 0;
    virtual void SetMainLightPosition(nv::vec3<float> position) = 0;
    virtual void SetCoeff(nv::vec4<float> coefficients) = 0;
    virtual void SetDepthLimits(nv::vec2<float> limits) = 0;
    virtual void SetFocus(float focus) = 0;
};
