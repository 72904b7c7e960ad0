#pragma once
// One OpenGL context as the engine sees it: make current, clear, query, present, and look up
// entry points. The SDL-backed context of the service implements it; the in-process library can
// wrap a context that the client application made itself (EGL or GLX), so nothing that uses this
// interface may assume SDL. Thread: a context is current on at most one thread at a time; each
// operation acts on the calling thread.
#include <memory>

class IGLContext {
public:
    virtual ~IGLContext() = default;

    // Makes this context current on the calling thread; false when the window system refused.
    virtual bool make_current() = 0;
    // Leaves the calling thread with no current context, when this one was current there.
    virtual void clear_current() = 0;
    // True when this context is the calling thread's current context.
    virtual bool is_current() const = 0;
    // Presents the back buffer of the context's surface.
    virtual void swap_buffers() = 0;
    // The address of an OpenGL function ("glViewport"), or null when the driver has none.
    virtual void* proc_address(const char* name) const = 0;
    // A context of its own that shares this one's objects, current on the calling thread; null
    // where the window system cannot make one (the caller then draws in this context).
    virtual std::shared_ptr<IGLContext> make_shared_context() { return nullptr; }
};
