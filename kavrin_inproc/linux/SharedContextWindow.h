#pragma once
// The platform part of a window whose renderer shares the client's OpenGL context: an SDL
// window (for its place on screen and its input) drawn through a context of the client's API
// (EGL or GLX) on the client's display and configuration, 4.1 core, sharing the client's
// objects. Offscreen windows and clients without a window surface draw into a pbuffer.
// Thread: main thread only, made and destroyed there; the context is current on no thread
// after create, so that the renderer's thread can take it.
#include <memory>

#include "ClientContext.h"
#include "linux/IPlatformWindow.h"

struct SDL_Window;

namespace kavrin_interop {

class SharedContextWindow final : public IPlatformWindow {
public:
    SharedContextWindow(const ClientContext& client, bool offscreen) : client_(client), offscreen_(offscreen) {}
    ~SharedContextWindow() override;
    SharedContextWindow(const SharedContextWindow&) = delete;
    SharedContextWindow& operator=(const SharedContextWindow&) = delete;

    bool create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat& format) override;
    void place(int x, int y, unsigned width, unsigned height) override;
    void raise() override;
    void hide() override;
    uint64_t native_id() const override;
    std::vector<Rect> screens() const override;
    IGLContext* gl_context() const override { return context_.get(); }

private:
    ClientContext client_;
    bool offscreen_;
    SDL_Window* window_ = nullptr;
    std::unique_ptr<IGLContext> context_;
};

} // namespace kavrin_interop
