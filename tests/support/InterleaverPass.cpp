/*
 * Renders one quilt through a lenticular fragment program into an offscreen target whose pixels
 * can be read back. The constructor builds the program and the quad, set_quilt uploads the source
 * texture, draw sets the uniforms and renders, and read fetches the result. Call them in that
 * order: draw samples whatever quilt was uploaded last, and read needs the target that the first
 * draw creates. All of them issue GL calls, so the context must be current, also for the
 * destructor.
 */
#include "InterleaverPass.h"

#include <GL/glcorearb.h>

#include <stdexcept>

#include "gpu/EmbeddedShaders.h"

namespace testsupport {

namespace {

// The upload and the draw both go through this, because a GL texture stays tied to the target it
// was first bound to.
GLenum target_of(QuiltTexture texture)
{
    return texture == QuiltTexture::Rectangle ? GL_TEXTURE_RECTANGLE : GL_TEXTURE_2D;
}

} // namespace

InterleaverPass::InterleaverPass(OpenGLEncapsulation& gl, QuiltTexture texture, const std::string& fragment)
    : gl_(gl), texture_(texture)
{
    const OpenGLEmbeddedShaders shaders;
    std::string name = fragment;
    if (name.empty())
        name = texture == QuiltTexture::Rectangle ? "Lenticular_RGBA_With_Aspect_Rect" : "Lenticular_RGBA_With_Aspect";
    const std::string source = shaders.GetShader(name, Shaders::Fragment);
    if (source.empty())
        throw std::runtime_error("no fragment source named " + name);
    std::string log;
    program_ = build_program(gl_, shaders.GetShader("Default_No_GS", Shaders::Vertex), "", source, &log);
    if (!program_)
        throw std::runtime_error("interleaver does not build: " + log);
    quad_ = std::make_unique<FullScreenQuad>(gl_);
}

InterleaverPass::~InterleaverPass()
{
    target_.reset();
    quad_.reset();
    // Deleting name 0 is a no-op in GL, so this also works when no quilt was ever uploaded.
    gl_.DeleteTextures(1, &quilt_);
    gl_.DeleteProgram(program_);
}

void InterleaverPass::set_quilt(const RGBA8Image& quilt)
{
    gl_.DeleteTextures(1, &quilt_);
    quilt_ = make_texture(gl_, target_of(texture_), quilt.width, quilt.height, GL_RGBA, quilt.pixels.data(),
                          GL_NEAREST);
    quilt_width_ = quilt.width;
    quilt_height_ = quilt.height;
}

void InterleaverPass::draw(const LenticularUniforms& u, int width, int height)
{
    // Draws of an unchanged size reuse the target, so repeated ones do not pay for its allocation.
    if (!target_ || target_width_ != width || target_height_ != height) {
        target_ = std::make_unique<ColorTarget>(gl_, width, height);
        target_width_ = width;
        target_height_ = height;
    }
    target_->bind();
    // The shader's output has to land in the target as it is, not mixed with earlier contents.
    gl_.Disable(GL_BLEND);
    gl_.ActiveTexture(GL_TEXTURE0);
    gl_.BindTexture(target_of(texture_), quilt_);

    const GLuint p = program_;
    // The sampler takes a unit index, not a texture name: 0 matches GL_TEXTURE0 above.
    set_uniform(gl_, p, "DiffuseTexture", 0);
    set_uniform(gl_, p, "texture_dim", static_cast<float>(quilt_width_), static_cast<float>(quilt_height_));
    set_uniform_matrix(gl_, p, "WorldViewProj", kIdentity);
    set_uniform_matrix(gl_, p, "WorldViewIT", kIdentity);
    set_uniform_matrix(gl_, p, "DiffuseTextureTransform", u.textureTransform.data());
    set_uniform(gl_, p, "pitch", u.pitch);
    set_uniform(gl_, p, "slope", u.slope);
    set_uniform(gl_, p, "center", u.center);
    set_uniform(gl_, p, "subpixelSize", u.subpixelSize);
    set_uniform(gl_, p, "screenW", u.screenW);
    set_uniform(gl_, p, "screenH", u.screenH);
    set_uniform(gl_, p, "tileCount", u.tileCount);
    set_uniform(gl_, p, "tile", u.tile[0], u.tile[1], u.tile[2], u.tile[3]);
    set_uniform(gl_, p, "viewPortion", u.viewPortion[0], u.viewPortion[1]);
    set_uniform(gl_, p, "focus", u.focus);
    set_uniform(gl_, p, "subpixelCellCount", u.subpixelCellCount);
    set_uniform(gl_, p, "cellPatternType", u.cellPatternType);
    set_uniform_array(gl_, p, "subpixelData", u.subpixelData.data(), static_cast<int>(u.subpixelData.size()));
    set_uniform(gl_, p, "filter_mode", u.filter_mode);
    set_uniform(gl_, p, "filter_edge", u.filter_edge);
    set_uniform(gl_, p, "gaussian_sigma", u.gaussian_sigma);
    set_uniform(gl_, p, "edgeThreshold", u.edgeThreshold);
    set_uniform(gl_, p, "filter_end", 0.05f);
    set_uniform(gl_, p, "filter_size", 0.15f);
    quad_->draw(p);
    // Blocks until the GPU is done, so time measured around draw includes the rendering.
    gl_.Finish();
}

RGBA8Image InterleaverPass::read()
{
    return target_->read();
}

} // namespace testsupport
