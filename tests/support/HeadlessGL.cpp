/*
 * Gives a test a real GL context without a display, by pairing a hidden SDL window with a context
 * made on it. SDL's video subsystem comes up once per process, on the first construction. The GL
 * queries look up their functions through the context and need it to be current on the calling
 * thread.
 */
#include "HeadlessGL.h"

#include <SDL2/SDL.h>
#include <GL/glcorearb.h>

#include <mutex>
#include <stdexcept>

#include "linux/SDLGLContext.h"

namespace testsupport {

namespace {

void init_video_once()
{
    // If the initialisation throws, call_once leaves the flag unset and the next construction
    // tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        // Has to precede SDL_InitSubSystem, which is where SDL picks its driver.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            throw std::runtime_error(std::string("SDL offscreen video failed: ") + SDL_GetError());
    });
}

} // namespace

HeadlessGL::HeadlessGL(int width, int height)
{
    init_video_once();
    SDLGLContext::request_attributes();
    window_ = SDL_CreateWindow("kavrin-test", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_)
        throw std::runtime_error(std::string("SDL_CreateWindow failed: ") + SDL_GetError());
    context_ = SDLGLContext::create(window_);
    if (!context_) {
        // The destructor doesn't run when the constructor throws, so the window is released by
        // hand.
        SDL_DestroyWindow(window_);
        throw std::runtime_error(std::string("SDL_GL_CreateContext failed: ") + SDL_GetError());
    }
}

HeadlessGL::~HeadlessGL()
{
    context_.reset();
    SDL_DestroyWindow(window_);
}

void* HeadlessGL::proc(const char* name) const
{
    return context_->proc_address(name);
}

void HeadlessGL::make_current() const
{
    if (!context_->make_current())
        throw std::runtime_error(std::string("SDL_GL_MakeCurrent failed: ") + SDL_GetError());
}

std::string HeadlessGL::renderer_name() const
{
    auto get_string = reinterpret_cast<PFNGLGETSTRINGPROC>(proc("glGetString"));
    const auto* text = get_string ? get_string(GL_RENDERER) : nullptr;
    // Empty when either the function or the string is missing, so a caller can compare the result
    // without a null check.
    return text ? reinterpret_cast<const char*>(text) : "";
}

int HeadlessGL::major_version() const
{
    int value = 0;
    auto get_integer = reinterpret_cast<PFNGLGETINTEGERVPROC>(proc("glGetIntegerv"));
    get_integer(GL_MAJOR_VERSION, &value);
    return value;
}

int HeadlessGL::minor_version() const
{
    int value = 0;
    auto get_integer = reinterpret_cast<PFNGLGETINTEGERVPROC>(proc("glGetIntegerv"));
    get_integer(GL_MINOR_VERSION, &value);
    return value;
}

} // namespace testsupport
