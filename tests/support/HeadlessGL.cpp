#include "HeadlessGL.h"

#include <SDL2/SDL.h>
#include <GL/glcorearb.h>

#include <mutex>
#include <stdexcept>

namespace testsupport {

namespace {

void init_video_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            throw std::runtime_error(std::string("SDL offscreen video failed: ") + SDL_GetError());
    });
}

} // namespace

HeadlessGL::HeadlessGL(int width, int height)
{
    init_video_once();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    window_ = SDL_CreateWindow("kavrin-test", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window_)
        throw std::runtime_error(std::string("SDL_CreateWindow failed: ") + SDL_GetError());
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) {
        SDL_DestroyWindow(window_);
        throw std::runtime_error(std::string("SDL_GL_CreateContext failed: ") + SDL_GetError());
    }
    make_current();
}

HeadlessGL::~HeadlessGL()
{
    SDL_GL_MakeCurrent(window_, nullptr);
    SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_));
    SDL_DestroyWindow(window_);
}

void* HeadlessGL::proc(const char* name) const
{
    return SDL_GL_GetProcAddress(name);
}

void HeadlessGL::make_current() const
{
    if (SDL_GL_MakeCurrent(window_, static_cast<SDL_GLContext>(context_)) != 0)
        throw std::runtime_error(std::string("SDL_GL_MakeCurrent failed: ") + SDL_GetError());
}

std::string HeadlessGL::renderer_name() const
{
    auto get_string = reinterpret_cast<PFNGLGETSTRINGPROC>(proc("glGetString"));
    const auto* text = get_string ? get_string(GL_RENDERER) : nullptr;
    return text ? reinterpret_cast<const char*>(text) : "";
}

int HeadlessGL::major_version() const
{
    int value = 0;
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &value);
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
