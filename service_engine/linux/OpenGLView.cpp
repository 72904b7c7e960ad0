/*
 * Makes a hidden SDL window together with its OpenGL context, and takes them down again. create
 * sets the wanted attributes, makes the window and then the context; if either fails it starts
 * over with a 24-bit depth buffer. A view is returned only when both exist, and its context is
 * then released from the calling thread.
 */
#include "linux/OpenGLView.h"

#include <SDL2/SDL.h>

#include <string>

#include "linux/SDLGLContext.h"
#include "shell/ClassFactory.h"

namespace {

// SDL keeps these attributes as global state and reads them when a window is made, so this must
// run before SDL_CreateWindow.
void request(const OpenGLView::PixelFormat& format, int depth_size)
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, format.major_version);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, format.minor_version);
    // The colour size covers three channels: 24 gives 8 bits each.
    const int channel = format.color_size / 3;
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, format.alpha_size);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depth_size);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, format.stencil_size);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, format.double_buffer ? 1 : 0);
}

constexpr Uint32 kWindowFlags =
    SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR;

} // namespace

std::shared_ptr<OpenGLView> OpenGLView::create(int x, int y, int width, int height, const PixelFormat& format,
                                               SDLGLContext* share)
{
    std::shared_ptr<OpenGLView> view(new OpenGLView());
    for (const int depth : {format.depth_size, 24}) {
        request(format, depth);
        view->window_ = SDL_CreateWindow("Veyra Kavrin", x, y, width, height, kWindowFlags);
        if (!view->window_)
            continue;
        // The context takes the engine's own attributes, which match this format but for depth.
        view->context_ = SDLGLContext::create(view->window_, share);
        if (view->context_) {
            view->depth_size_ = depth;
            view->context_->clear_current(); // the render thread makes it current
            return view;
        }
        // The window goes too, since its pixel format was fixed when it was made; the next round
        // needs a new one.
        SDL_DestroyWindow(view->window_);
        view->window_ = nullptr;
        // When the format already asked for 24, a second round would only repeat this attempt.
        if (depth == 24)
            break;
    }
    ClassFactory::instance_logger()->log_message(ILogger::Error,
                                                 std::string("OpenGL view could not be made: ") + SDL_GetError());
    return nullptr;
}

OpenGLView::~OpenGLView()
{
    // The context draws into the window, so it must be released first.
    context_.reset();
    if (window_)
        SDL_DestroyWindow(window_);
}

IGLContext* OpenGLView::openGLContext() const
{
    return context_.get();
}
