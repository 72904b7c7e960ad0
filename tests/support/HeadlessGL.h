#pragma once
// A real OpenGL 4.1+ core context with no display: SDL's offscreen video driver over EGL
// (Mesa llvmpipe here). Current on the constructing thread until destroyed.
#include <string>

struct SDL_Window;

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
    std::string renderer_name() const;
    int major_version() const;
    int minor_version() const;

private:
    SDL_Window* window_ = nullptr;
    void* context_ = nullptr;
};

} // namespace testsupport
