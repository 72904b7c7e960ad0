/*
 * Checks the headless context by itself, without OpenGLEncapsulation. It fetches raw GL entry
 * points from HeadlessGL, attaches a renderbuffer to a framebuffer, clears it to one colour and
 * expects that colour in each pixel read back. The context has to exist before the entry points
 * are fetched.
 */
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <vector>

#include "HeadlessGL.h"

TEST(GlHeadlessContext, ClearsToAColourAndReadsItBack)
{
    testsupport::HeadlessGL gl(32, 16);
    // Joins the version into one number, so 4.1 becomes 41 and the minimum is a single comparison.
    EXPECT_GE(gl.major_version() * 10 + gl.minor_version(), 41);

    auto genFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(gl.proc("glGenFramebuffers"));
    auto bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(gl.proc("glBindFramebuffer"));
    auto genRenderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSPROC>(gl.proc("glGenRenderbuffers"));
    auto bindRenderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFERPROC>(gl.proc("glBindRenderbuffer"));
    auto renderbufferStorage = reinterpret_cast<PFNGLRENDERBUFFERSTORAGEPROC>(gl.proc("glRenderbufferStorage"));
    auto framebufferRenderbuffer =
        reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFERPROC>(gl.proc("glFramebufferRenderbuffer"));
    auto checkStatus = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(gl.proc("glCheckFramebufferStatus"));
    auto viewport = reinterpret_cast<PFNGLVIEWPORTPROC>(gl.proc("glViewport"));
    auto clearColor = reinterpret_cast<PFNGLCLEARCOLORPROC>(gl.proc("glClearColor"));
    auto clear = reinterpret_cast<PFNGLCLEARPROC>(gl.proc("glClear"));
    auto readPixels = reinterpret_cast<PFNGLREADPIXELSPROC>(gl.proc("glReadPixels"));
    auto getError = reinterpret_cast<PFNGLGETERRORPROC>(gl.proc("glGetError"));

    GLuint fbo = 0, rbo = 0;
    genFramebuffers(1, &fbo);
    bindFramebuffer(GL_FRAMEBUFFER, fbo);
    genRenderbuffers(1, &rbo);
    bindRenderbuffer(GL_RENDERBUFFER, rbo);
    renderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 32, 16);
    framebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
    // Fatal, because clearing or reading an incomplete framebuffer only raises GL errors.
    ASSERT_EQ(checkStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    viewport(0, 0, 32, 16);
    clearColor(1.0f, 0.5f, 0.0f, 1.0f);
    clear(GL_COLOR_BUFFER_BIT);
    // Four bytes per pixel. A row is 128 bytes, a multiple of GL's default pack alignment of 4, so
    // rows carry no padding.
    std::vector<unsigned char> pixels(32 * 16 * 4);
    readPixels(0, 0, 32, 16, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(getError(), static_cast<GLenum>(GL_NO_ERROR));
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i], 255);
        // 0.5 * 255 is 127.5, which may be stored as 127 or 128.
        ASSERT_NEAR(pixels[i + 1], 128, 1);
        ASSERT_EQ(pixels[i + 2], 0);
        ASSERT_EQ(pixels[i + 3], 255);
    }
}
