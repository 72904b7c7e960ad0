/*
 * Opens an X connection and builds an EGL display, an OpenGL context and a small offscreen surface
 * on it, leaving the context current on the calling thread. Textures can be made only after open()
 * has succeeded, since the GL calls act on the current context. The object owns its handles, and
 * the destructor releases them in reverse, closing the X connection last.
 */
#pragma once
// The client of the in-process library as a test or benchmark plays it: an OpenGL 4.1 core
// context of its own, made through EGL on an X display, current on the calling thread.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace inproctest {

struct EglClient {
    Display* x = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;

    // Stops with false at the first step that fails. Whatever was made by then stays in the
    // members for the destructor, so the caller has nothing to clean up. Call it once per object,
    // as a second call would overwrite the handles.
    bool open(const std::string& name)
    {
        x = XOpenDisplay(name.c_str());
        if (!x)
            return false;
        display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
            return false;
        // The pbuffer bit serves this client's own surface and the window bit a window drawn with
        // the same config. The sizes are minimums, so deeper configs can be returned too.
        const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT | EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                 EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_NONE};
        EGLConfig configs[64];
        EGLint count = 0;
        if (!eglChooseConfig(display, wanted, configs, 64, &count) || count < 1)
            return false;
        // The window surface of the library's window needs the screen's own visual.
        const VisualID root_visual = XVisualIDFromVisual(DefaultVisual(x, DefaultScreen(x)));
        // If no config has the root visual, the first one stands in.
        EGLConfig config = configs[0];
        for (EGLint i = 0; i < count; ++i) {
            EGLint visual = 0;
            eglGetConfigAttrib(display, configs[i], EGL_NATIVE_VISUAL_ID, &visual);
            if (static_cast<VisualID>(visual) == root_visual) {
                config = configs[i];
                break;
            }
        }
        // EGL creates OpenGL ES contexts unless told otherwise, so the API must be bound on this
        // thread before eglCreateContext.
        eglBindAPI(EGL_OPENGL_API);
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, size);
        return context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
               eglMakeCurrent(display, surface, surface, context);
    }
    ~EglClient()
    {
        // The context is released from the thread first, because EGL puts off destroying one that
        // is current. EGL ends before XCloseDisplay since it works over that connection.
        if (display != EGL_NO_DISPLAY) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surface != EGL_NO_SURFACE)
                eglDestroySurface(display, surface);
            if (context != EGL_NO_CONTEXT)
                eglDestroyContext(display, context);
            eglTerminate(display);
        }
        if (x)
            XCloseDisplay(x);
    }
    // Asks about the calling thread only. Before open() both sides are EGL_NO_CONTEXT, so the
    // answer is true.
    bool current() const { return eglGetCurrentContext() == context; }

    // A texture of the client's context, every texel `rgba`.
    GLuint solid_texture(int width, int height, std::array<unsigned char, 4> rgba) const
    {
        auto gen = reinterpret_cast<PFNGLGENTEXTURESPROC>(eglGetProcAddress("glGenTextures"));
        auto bind = reinterpret_cast<PFNGLBINDTEXTUREPROC>(eglGetProcAddress("glBindTexture"));
        auto image = reinterpret_cast<PFNGLTEXIMAGE2DPROC>(eglGetProcAddress("glTexImage2D"));
        auto parameter = reinterpret_cast<PFNGLTEXPARAMETERIPROC>(eglGetProcAddress("glTexParameteri"));
        std::vector<unsigned char> texels(static_cast<size_t>(width) * height * 4);
        for (size_t i = 0; i < texels.size(); i += 4)
            std::copy(rgba.begin(), rgba.end(), texels.begin() + static_cast<long>(i));
        GLuint name = 0;
        gen(1, &name);
        bind(GL_TEXTURE_2D, name);
        // Only level 0 is uploaded, and the default minifying filter needs mipmaps, without which
        // the texture would be incomplete and not sample its colour.
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        image(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        bind(GL_TEXTURE_2D, 0);
        return name;
    }
};

} // namespace inproctest
