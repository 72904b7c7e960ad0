#pragma once
// The display window's platform part over SDL2 and its OpenGL view.
// Thread: main thread only, made and destroyed there.
#include <memory>

#include "linux/IPlatformWindow.h"

class SDLPlatformWindow final : public IPlatformWindow {
public:
    bool create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat& format) override;
    void place(int x, int y, unsigned width, unsigned height) override;
    void raise() override;
    void hide() override;
    uint64_t native_id() const override;
    std::vector<Rect> screens() const override;
    IGLContext* gl_context() const override;

private:
    void set_sticky();

    std::shared_ptr<OpenGLView> view_;
    bool sticky_ = false;
};
