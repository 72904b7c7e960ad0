#pragma once
// The OpenGL context that the client application has current on its thread, as the library
// keeps it to hand it back after a window's pass. Implemented by the platform folder.
// Thread: every function acts on the calling thread's current context.
#include <cstdint>

#include "gpu/IGLContext.h"

namespace kavrin_interop {

struct ClientContext {
    enum Api { NoApi, Egl, Glx };
    Api api = NoApi;
    void* display = nullptr;   // EGLDisplay or X11 Display*
    void* context = nullptr;   // EGLContext or GLXContext
    uintptr_t draw = 0;        // EGLSurface or GLXDrawable
    uintptr_t read = 0;
    int config_id = 0;         // EGL_CONFIG_ID or GLX_FBCONFIG_ID of the client's context
    explicit operator bool() const { return api != NoApi && context; }
};

// The calling thread's current context, EGL first, then GLX; `api` NoApi when there is none.
ClientContext current_client_context();
// Makes the whole context (display, context, draw and read surfaces) current again.
bool make_client_context_current(const ClientContext& context);
// Leaves the calling thread with no context of that API current.
void clear_current_client_context(const ClientContext& context);
// The client's context as the engine's renderers see it: they make it current again after a pass.
class ClientGLContext final : public IGLContext {
public:
    explicit ClientGLContext(const ClientContext& context) : context_(context) {}
    bool make_current() override { return make_client_context_current(context_); }
    void clear_current() override;
    bool is_current() const override;
    void swap_buffers() override {}
    void* proc_address(const char* name) const override;
    const ClientContext& context() const { return context_; }

private:
    ClientContext context_;
};

// glFinish on whatever context is current on the calling thread (nothing when none is).
void finish_current_context();

} // namespace kavrin_interop
