#pragma once
// The window's OpenGL 4.1 core context on Linux, made through SDL2, so that a window under X11
// and a headless surface (SDL's offscreen driver over EGL) share one code path. Stands in for
// the context object of the window's OpenGL view. Created on the thread that owns the window;
// afterwards made current on whichever thread renders. Does not own the window, which must
// outlive the context.
#include <memory>

#include "gpu/IGLContext.h"

struct SDL_Window;

class SDLGLContext final : public IGLContext {
public:
    // Asks SDL for the surface format and context version the engine draws with (8-bit RGBA,
    // 24-bit depth, double buffered, OpenGL 4.1 core). Call before creating the window.
    static void request_attributes();

    // The window's context, sharing its objects with `share` when given; current on the
    // calling thread afterwards, with a swap interval of 1 (every swap waits for the vertical
    // blank; the only place here where the interval is set). Null, and an Error in the log, on
    // failure.
    static std::shared_ptr<SDLGLContext> create(SDL_Window* window, SDLGLContext* share = nullptr);

    ~SDLGLContext() override;
    SDLGLContext(const SDLGLContext&) = delete;
    SDLGLContext& operator=(const SDLGLContext&) = delete;

    bool make_current() override;
    void clear_current() override;
    bool is_current() const override;
    void swap_buffers() override;
    void* proc_address(const char* name) const override;
    // A helper on this context's window, sharing its objects; the window's swap interval stays
    // as it was.
    std::shared_ptr<IGLContext> make_shared_context() override;

    SDL_Window* window() const { return window_; }

private:
    SDLGLContext(SDL_Window* window, void* context) : window_(window), context_(context) {}
    // As create, without touching the swap interval.
    static std::shared_ptr<SDLGLContext> make(SDL_Window* window, SDLGLContext* share);

    SDL_Window* window_;
    void* context_; // SDL_GLContext
};
