#include "linux/SDLGLContext.h"

#include <SDL2/SDL.h>

#include <string>

#include "shell/ClassFactory.h"

namespace {

void log_sdl_failure(const char* what)
{
    ClassFactory::instance_logger()->log_message(ILogger::Error, std::string(what) + " failed: " + SDL_GetError());
}

// SDL keeps the current window and context in thread-local storage that it frees only for its
// own threads; a render or worker thread of ours would leave it behind when it ends.
void free_sdl_thread_storage_at_exit()
{
    struct Cleanup {
        ~Cleanup() { SDL_TLSCleanup(); }
    };
    thread_local Cleanup cleanup;
    (void)cleanup;
}

} // namespace

void SDLGLContext::request_attributes()
{
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
}

std::shared_ptr<SDLGLContext> SDLGLContext::create(SDL_Window* window, SDLGLContext* share)
{
    auto context = make(window, share);
    // Not every surface can wait for the vertical blank; presenting without it still works.
    if (context)
        SDL_GL_SetSwapInterval(1);
    return context;
}

std::shared_ptr<SDLGLContext> SDLGLContext::make(SDL_Window* window, SDLGLContext* share)
{
    if (!window)
        return nullptr;
    request_attributes();
    // SDL shares with whatever context is current on this thread at creation.
    if (share && !share->make_current())
        return nullptr;
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, share ? 1 : 0);
    SDL_GLContext context = SDL_GL_CreateContext(window);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    if (!context) {
        log_sdl_failure("SDL_GL_CreateContext");
        return nullptr;
    }
    free_sdl_thread_storage_at_exit();
    if (SDL_GL_MakeCurrent(window, context) != 0) {
        log_sdl_failure("SDL_GL_MakeCurrent");
        SDL_GL_DeleteContext(context);
        return nullptr;
    }
    return std::shared_ptr<SDLGLContext>(new SDLGLContext(window, context));
}

SDLGLContext::~SDLGLContext()
{
    clear_current();
    SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_));
}

bool SDLGLContext::make_current()
{
    free_sdl_thread_storage_at_exit();
    return SDL_GL_MakeCurrent(window_, static_cast<SDL_GLContext>(context_)) == 0;
}

void SDLGLContext::clear_current()
{
    if (is_current())
        SDL_GL_MakeCurrent(window_, nullptr);
}

bool SDLGLContext::is_current() const
{
    return SDL_GL_GetCurrentContext() == context_;
}

void SDLGLContext::swap_buffers()
{
    SDL_GL_SwapWindow(window_);
}

void* SDLGLContext::proc_address(const char* name) const
{
    return SDL_GL_GetProcAddress(name);
}

std::shared_ptr<IGLContext> SDLGLContext::make_shared_context()
{
    // The interval belongs to the window's drawable, which the window's renderer paces (and
    // remembers what it set): a helper on the same drawable leaves it alone.
    return make(window_, this);
}
