#pragma once
// A real OpenGL 4.1+ core context with no display: SDL's offscreen video driver over EGL
// (Mesa llvmpipe here), made through the engine's SDLGLContext. Current on the constructing
// thread until destroyed.
#include <memory>
#include <string>

struct SDL_Window;
class SDLGLContext;

namespace testsupport {

class HeadlessGL {
public:
    explicit HeadlessGL(int width = 64, int height = 64);
    ~HeadlessGL();
    HeadlessGL(const HeadlessGL&) = delete;
    HeadlessGL& operator=(const HeadlessGL&) = delete;

    void* proc(const char* name) const;
    void make_current() const;
    SDL_Window* window() const { return window_; }
    SDLGLContext& context() const { return *context_; }
    std::string renderer_name() const;
    int major_version() const;
    int minor_version() const;

private:
    SDL_Window* window_ = nullptr;
    std::shared_ptr<SDLGLContext> context_;
};

} // namespace testsupport
