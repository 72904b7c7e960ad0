#pragma once
// The GL surface of a display window: an SDL2 window (under X11, or SDL's headless offscreen
// surface) and the OpenGL context the window's renderer draws into. Vertical sync is asked for
// once, when the context is made.
// Thread: made and destroyed on the main thread, which owns the SDL window; the context is left
// current on no thread, so that the render thread can take it.
#include <memory>

struct SDL_Window;
class IGLContext;
class SDLGLContext;

class OpenGLView {
public:
    // The window's pixel format. "Accelerated" and "no recovery" have no counterpart here:
    // any renderer the driver offers is taken.
    struct PixelFormat {
        int color_size = 24;
        int alpha_size = 8;
        int depth_size = 32; // 24 where no configuration offers 32
        int stencil_size = 0;
        bool double_buffer = true;
        int major_version = 4; // core profile
        int minor_version = 1;
    };

    // A hidden, borderless, always-on-top window of the frame, kept off the taskbar, with its
    // context (sharing objects with `share` when given). Null, with an Error in the log, when
    // neither the format nor its 24-bit depth fallback can be had.
    static std::shared_ptr<OpenGLView> create(int x, int y, int width, int height, const PixelFormat& format,
                                              SDLGLContext* share = nullptr);
    ~OpenGLView();
    OpenGLView(const OpenGLView&) = delete;
    OpenGLView& operator=(const OpenGLView&) = delete;

    SDL_Window* window() const { return window_; }
    // The context the window hands to its renderer (Initialization::gl_context).
    IGLContext* openGLContext() const;
    SDLGLContext* sdl_context() const { return context_.get(); }
    // The depth size the window was made with.
    int depth_size() const { return depth_size_; }

private:
    OpenGLView() = default;

    SDL_Window* window_ = nullptr;
    std::shared_ptr<SDLGLContext> context_;
    int depth_size_ = 0;
};
