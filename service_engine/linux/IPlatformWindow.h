#pragma once
// The one seam between a display window and SDL: everything the window asks of the windowing
// system. Thread: main thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "linux/OpenGLView.h"

class IGLContext;

class IPlatformWindow {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        // Half-open: the left and top edges belong to the rectangle, the right and bottom do not.
        bool holds(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    };

    virtual ~IPlatformWindow() = default;
    // A borderless, always-on-top window off the taskbar with its GL context, shown black with
    // the context released; false when the pixel format cannot be had.
    virtual bool create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat& format) = 0;
    // Moves and resizes the window, keeps it above the others and on every desktop.
    virtual void place(int x, int y, unsigned width, unsigned height) = 0;
    // Shows the window and raises it to the front.
    virtual void raise() = 0;
    virtual void hide() = 0;
    // The window's identity as the source of its key events (the SDL window's address).
    virtual uint64_t native_id() const = 0;
    // The screens, in the system's order.
    virtual std::vector<Rect> screens() const = 0;
    // The context handed to the renderer; null before create.
    virtual IGLContext* gl_context() const = 0;
};
