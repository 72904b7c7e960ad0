// A renderer's views of shared surfaces end with its context: a later context, which may be
// made at the very address of the old one, gets views of its own and never the old names.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <cstdint>
#include <vector>

#include "ClientGlRendererTest.h"
#include "HeadlessGL.h"
#include "linux/SDLGLContext.h"
#include "gpu/IGLContext.h"
#include "gpu/OpenGLEncapsulation.h"
#include "renderer/OpenGLRenderer.h"
#include "renderer/SharedSurfaces.h"

namespace {

class GlSharedSurfaceViews : public testsupport::ClientGlRendererTest<OpenGLRenderer> {
protected:
    void TearDown() override
    {
        testsupport::ClientGlRendererTest<OpenGLRenderer>::TearDown();
        shared_surfaces::release_texture(model);
        shared_surfaces::release_device(device);
    }

    void* device = shared_surfaces::create_device();
    void* model = shared_surfaces::create_texture(device, 8, 4, kMTLPixelFormatRGBA8Unorm);
};

// The texels of a rectangle texture of the current context, first row first.
std::vector<uint8_t> read_rectangle(OpenGLEncapsulation& gl, unsigned name, int width, int height)
{
    std::vector<uint8_t> texels(size_t(width) * height * 4, 0);
    GLuint framebuffer = 0;
    gl.GenFramebuffers(1, &framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, name, 0);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
        gl.ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    return texels;
}

TEST_F(GlSharedSurfaceViews, ALaterContextAtTheOldAddressMakesAViewOfItsOwn)
{
    void* shared = CreateMetalTextureWithIOSurface(device, model);
    ASSERT_NE(shared, nullptr);
    void* bytes = nullptr;
    size_t row = 0;
    ASSERT_TRUE(shared_surfaces::lock(shared, &bytes, &row));
    std::vector<uint8_t> expected;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* texel = static_cast<uint8_t*>(bytes) + y * row + x * 4;
            const uint8_t value[4] = {uint8_t(x * 30), uint8_t(y * 60), uint8_t(x + y), 255};
            std::copy(value, value + 4, texel);
            expected.insert(expected.end(), value, value + 4);
        }
    ASSERT_TRUE(shared_surfaces::unlock(shared));
    ASSERT_EQ(r->DrawInteropQuiltTextureMetal(shared, 1, 1, 1.0f, 0), Completion);
    const void* old_context = view->openGLContext();

    // The renderer and its context go; another context is handed the old one's address.
    ASSERT_EQ(r->Uninitialize(), Completion);
    testsupport::HeadlessGL later(8, 8);
    auto gl = OpenGLEncapsulation::instance();
    gl->SetOpenGLContext(static_cast<IGLContext*>(&later.context()));
    gl->MakeCurrent();
    const unsigned name = GetGLTextureViewFromMetalTexture(shared, *gl, old_context);
    ASSERT_NE(name, kNoTextureView);
    EXPECT_EQ(gl->IsTexture(name), GL_TRUE) << "a name of this context";
    EXPECT_EQ(read_rectangle(*gl, name, 8, 4), expected) << "filled with the surface's bytes";
    ReleaseMetalTexture(shared, gl.get(), old_context);
    EXPECT_EQ(gl->IsTexture(name), GL_FALSE) << "released in this context";
}

} // namespace
