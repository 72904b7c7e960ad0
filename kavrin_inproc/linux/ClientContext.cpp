/*
 * Records which OpenGL context the calling thread has current, whether it was bound through EGL or
 * GLX, and binds or unbinds it later from that record. The record's api field decides which
 * library does so, so the display, context and drawables go back only to the API they came from.
 * ClientGLContext holds such a record and compares it with a fresh one to tell whether its context
 * is current.
 */
#include "ClientContext.h"

#include <EGL/egl.h>
#include <GL/glx.h>

namespace kavrin_interop {

ClientContext current_client_context()
{
    ClientContext out;
    if (EGLContext context = eglGetCurrentContext(); context != EGL_NO_CONTEXT) {
        out.api = ClientContext::Egl;
        out.display = eglGetCurrentDisplay();
        out.context = context;
        out.draw = reinterpret_cast<uintptr_t>(eglGetCurrentSurface(EGL_DRAW));
        out.read = reinterpret_cast<uintptr_t>(eglGetCurrentSurface(EGL_READ));
        // The id stays 0 if the query fails. The shared-context code uses it to find the client's
        // exact configuration again.
        EGLint id = 0;
        eglQueryContext(out.display, context, EGL_CONFIG_ID, &id);
        out.config_id = id;
        return out;
    }
    if (GLXContext context = glXGetCurrentContext()) {
        out.api = ClientContext::Glx;
        out.display = glXGetCurrentDisplay();
        out.context = context;
        out.draw = glXGetCurrentDrawable();
        out.read = glXGetCurrentReadDrawable();
        int id = 0;
        glXQueryContext(static_cast<Display*>(out.display), context, GLX_FBCONFIG_ID, &id);
        out.config_id = id;
    }
    return out;
}

bool make_client_context_current(const ClientContext& context)
{
    switch (context.api) {
    case ClientContext::Egl:
        // EGL keeps the bound API per thread and starts with OpenGL ES, so it is set on whichever
        // thread takes the context.
        eglBindAPI(EGL_OPENGL_API);
        return eglMakeCurrent(context.display, reinterpret_cast<EGLSurface>(context.draw),
                              reinterpret_cast<EGLSurface>(context.read), context.context) == EGL_TRUE;
    case ClientContext::Glx:
        return glXMakeContextCurrent(static_cast<Display*>(context.display), context.draw, context.read,
                                     static_cast<GLXContext>(context.context)) == True;
    case ClientContext::NoApi: break;
    }
    return false;
}

void clear_current_client_context(const ClientContext& context)
{
    switch (context.api) {
    case ClientContext::Egl:
        eglMakeCurrent(context.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        break;
    case ClientContext::Glx:
        glXMakeContextCurrent(static_cast<Display*>(context.display), None, None, nullptr);
        break;
    case ClientContext::NoApi: break;
    }
}

void finish_current_context()
{
    using Finish = void (*)();
    // Stays null, and nothing is called, when neither API has a context current on this thread.
    Finish finish = nullptr;
    if (eglGetCurrentContext() != EGL_NO_CONTEXT)
        finish = reinterpret_cast<Finish>(eglGetProcAddress("glFinish"));
    else if (glXGetCurrentContext())
        finish = reinterpret_cast<Finish>(glXGetProcAddress(reinterpret_cast<const GLubyte*>("glFinish")));
    if (finish)
        finish();
}

void ClientGLContext::clear_current()
{
    if (is_current())
        clear_current_client_context(context_);
}

bool ClientGLContext::is_current() const
{
    const ClientContext now = current_client_context();
    // Surfaces are not compared, so the context counts as current even when it is bound to other
    // drawables.
    return now.api == context_.api && now.context == context_.context;
}

void* ClientGLContext::proc_address(const char* name) const
{
    if (context_.api == ClientContext::Egl)
        return reinterpret_cast<void*>(eglGetProcAddress(name));
    return reinterpret_cast<void*>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
}

} // namespace kavrin_interop
