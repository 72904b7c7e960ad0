/*
 * Checks the window and OpenGL context that a view creates, using SDL's offscreen video driver.
 * Each test creates its views on the test thread, then makes their contexts current on a
 * short-lived second thread that stands in for a render thread. That thread clears the context
 * before it ends, and the test joins it before reading what it wrote. The tests cover who holds a
 * context after creation, which contexts share objects, and whether a helper context disturbs the
 * swap interval.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <GL/glcorearb.h>

#include <thread>

#include "linux/OpenGLView.h"
#include "linux/SDLGLContext.h"

namespace {

class GlOpenGLViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SDL chooses its driver while the video subsystem starts, so the hint has to come first.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }

    // Makes a texture in `owner` and asks `other` whether it knows the name.
    static bool name_visible(OpenGLView& owner, OpenGLView& other)
    {
        GLuint name = 0;
        bool visible = false;
        std::thread render([&] {
            ASSERT_TRUE(owner.openGLContext()->make_current());
            auto gen = reinterpret_cast<PFNGLGENTEXTURESPROC>(owner.openGLContext()->proc_address("glGenTextures"));
            auto bind = reinterpret_cast<PFNGLBINDTEXTUREPROC>(owner.openGLContext()->proc_address("glBindTexture"));
            gen(1, &name);
            bind(GL_TEXTURE_2D, name); // a name becomes a texture once bound
            // One thread uses both contexts in turn; the owner's is let go before the other is
            // taken.
            owner.openGLContext()->clear_current();
            ASSERT_TRUE(other.openGLContext()->make_current());
            auto is = reinterpret_cast<PFNGLISTEXTUREPROC>(other.openGLContext()->proc_address("glIsTexture"));
            // A context that shares nothing has bound no texture under this number, so it answers
            // GL_FALSE.
            visible = is(name) == GL_TRUE;
            other.openGLContext()->clear_current();
        });
        // The join makes the plain bool readable here. A failed ASSERT_TRUE leaves only the
        // lambda, so the result is then false.
        render.join();
        return visible;
    }
};

} // namespace

TEST_F(GlOpenGLViewTest, TheViewsContextIsLeftForTheRenderThread)
{
    auto view = OpenGLView::create(0, 0, 48, 32, OpenGLView::PixelFormat{});
    ASSERT_TRUE(view);
    // A context can be current on one thread at a time, so the creating thread must not keep it.
    EXPECT_FALSE(view->openGLContext()->is_current());
    int w = 0, h = 0;
    SDL_GetWindowSize(view->window(), &w, &h);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 32);
    EXPECT_TRUE(view->depth_size() == 32 || view->depth_size() == 24);
    const Uint32 flags = SDL_GetWindowFlags(view->window());
    EXPECT_TRUE(flags & SDL_WINDOW_BORDERLESS);
    EXPECT_TRUE(flags & SDL_WINDOW_HIDDEN);

    // Another thread takes it and gets an OpenGL 4.1+ core context.
    int major = 0, minor = 0;
    std::thread render([&] {
        ASSERT_TRUE(view->openGLContext()->make_current());
        auto get = reinterpret_cast<PFNGLGETINTEGERVPROC>(view->openGLContext()->proc_address("glGetIntegerv"));
        get(GL_MAJOR_VERSION, &major);
        get(GL_MINOR_VERSION, &minor);
        view->openGLContext()->clear_current();
    });
    render.join();
    // Version 4.1 gives 41 and 3.3 gives 33. If the thread could not take the context, both stay 0
    // and this fails too.
    EXPECT_GE(major * 10 + minor, 41);
}

TEST_F(GlOpenGLViewTest, ASharedViewSeesTheClientsObjectsAnIndependentOneDoesNot)
{
    auto client = OpenGLView::create(0, 0, 16, 16, OpenGLView::PixelFormat{});
    ASSERT_TRUE(client);
    auto shared = OpenGLView::create(0, 0, 16, 16, OpenGLView::PixelFormat{}, client->sdl_context());
    ASSERT_TRUE(shared);
    // Neither context may stay current on the test thread, or the thread in name_visible could not
    // take it.
    shared->sdl_context()->clear_current();
    client->sdl_context()->clear_current();
    auto independent = OpenGLView::create(0, 0, 16, 16, OpenGLView::PixelFormat{});
    ASSERT_TRUE(independent);
    EXPECT_TRUE(name_visible(*client, *shared));
    EXPECT_FALSE(name_visible(*client, *independent));
}

// A helper context made on the window (for a pass of its own) must not turn vertical sync back
// on for the window, whose renderer sets the interval only when it changes.
TEST_F(GlOpenGLViewTest, AHelperContextLeavesTheWindowsSwapIntervalAlone)
{
    auto view = OpenGLView::create(0, 0, 48, 32, OpenGLView::PixelFormat{});
    ASSERT_TRUE(view);
    std::thread render([&] {
        ASSERT_TRUE(view->openGLContext()->make_current());
        ASSERT_EQ(SDL_GL_SetSwapInterval(0), 0) << SDL_GetError();
        const auto helper = view->openGLContext()->make_shared_context();
        ASSERT_TRUE(helper);
        // Making the helper may change which context is current, and SDL reports the interval of
        // the current one.
        ASSERT_TRUE(view->openGLContext()->make_current());
        EXPECT_EQ(SDL_GL_GetSwapInterval(), 0);
        view->openGLContext()->clear_current();
    });
    render.join();
}
