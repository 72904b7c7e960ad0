#pragma once
// What the filter graph asks of the renderer that runs it: GPU objects, built-in programs, the
// draw of the full-screen quad, the drawing state it sets, the calibration and layout values it
// reads and the current source's parameter map. Names and signatures are the renderer's own, so
// that the renderer can implement it as it is; tests use fakes and a GL host.
// Thread: the render thread only, inside a run of a net; implementations take no lock.
#include <memory>
#include <vector>

#include "core/Results.h"
#include "core/Variant.h"
#include "core/jMath.h"
#include "displays/ICalibration.h"
#include "gpu/LenticularVariant.h"
#include "gpu/PixelFormats.h"

class IFrameSourceRenderer;
class Mesh;
class Program;
class RenderTarget;
class Texture;

// Front-face windings, passed unchanged to OpenGL (the engine draws with GL_CW).
enum Winding : unsigned int { WINDING_CW = 2304, WINDING_CCW = 2305 };
inline constexpr Winding kClockwiseFrontFaces = WINDING_CW;

class IFilterRenderer {
public:
    virtual ~IFilterRenderer() = default;

    // The renderer handed on to frame sources (their clock comes from it); may be empty.
    virtual std::shared_ptr<IFrameSourceRenderer> FrameSourceRenderer() = 0;

    // --- GPU objects and drawing ---
    virtual std::shared_ptr<Texture> CreateTexture(unsigned width, unsigned height, PixelFormats format,
                                                   unsigned columns, unsigned rows, float aspect,
                                                   ::Organization organization) = 0;
    // The screen-aligned quad (corners -1..1); flip takes the texture's rows in reverse order.
    virtual std::shared_ptr<Mesh> GetFullScreenQuad(bool flip) = 0;
    // Draws with the current program and textures into the current target.
    virtual Results DrawMesh(std::shared_ptr<Mesh> mesh, bool depth, Winding winding) = 0;

    // --- Built-in programs (cached by the renderer; empty when they cannot be built) ---
    virtual std::shared_ptr<Program> GetRGBAProgram(bool lenticular) = 0;
    virtual std::shared_ptr<Program> GetRGBARectProgram(bool lenticular) = 0;
    virtual std::shared_ptr<Program> GetUYUVProgram() = 0;
    virtual std::shared_ptr<Program> GetPlanarYUVProgram() = 0;
    // The interleaving program specialised for `variant`; by default the general one.
    virtual std::shared_ptr<Program> GetLenticularProgram(const LenticularVariant& variant)
    {
        return variant.rectangle ? GetRGBARectProgram(true) : GetRGBAProgram(true);
    }

    // --- Drawing state ---
    virtual void SetProgram(std::shared_ptr<Program> program) = 0;
    virtual void GetProgram(std::shared_ptr<Program>& program) const = 0;
    virtual bool UseLenticular() const = 0;
    virtual void SetUseLenticular(bool on) = 0;
    virtual void SetRGBATexture(std::shared_ptr<Texture> texture) = 0;
    // The RGBA texture of the next draws has alpha 1 everywhere: blending could not change what
    // they write, so it may be left out.
    virtual void SetRGBATextureOpaque(bool) {}
    virtual void SetYTexture(std::shared_ptr<Texture> texture) = 0;
    virtual void SetUTexture(std::shared_ptr<Texture> texture) = 0;
    virtual void SetVTexture(std::shared_ptr<Texture> texture) = 0;
    virtual void SetUYVYTexture(std::shared_ptr<Texture> texture) = 0;
    virtual void SetWorldTransform(const nv::matrix4f& m) = 0;
    virtual void SetViewTransform(const nv::matrix4f& m) = 0;
    virtual void SetProjectionTransform(const nv::matrix4f& m) = 0;
    virtual void SetDiffuseTextureTransform(const nv::matrix4f& m) = 0;

    // --- Quilt layout, set by frame binding ---
    virtual void SetAspect(float aspect) = 0;
    virtual void SetVx(int columns) = 0;
    virtual void SetVy(int rows) = 0;
    virtual int GetVx() const = 0;
    virtual int GetVy() const = 0;

    // --- Calibration and content values, read by the lenticular pass ---
    virtual float Pitch() const = 0;
    virtual float Slope() const = 0;
    virtual float Center() const = 0;
    virtual int ScreenW() const = 0;
    virtual int ScreenH() const = 0;
    virtual int ContentWidth() const = 0;
    virtual int ContentHeight() const = 0;
    virtual float GetFocus() const = 0;
    virtual bool GetViewDimming() const = 0;
    virtual int CellPatternMode() const = 0;
    virtual std::vector<SubpixelCell> Subpixels() const = 0;

    // The current frame source's parameter map (shared, never edited in place); 2 with `out`
    // empty when there is no source or it has no map.
    virtual Results GetParameters(std::shared_ptr<VariantMap>& out) = 0;
};
