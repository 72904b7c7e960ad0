/*
 * Puts the display window on screen through SDL and keeps it above others and on every desktop. A
 * successful create builds the view the window calls work on; without it, placing, raising and
 * hiding do nothing, and native_id and gl_context give 0 and null. The sticky state is requested
 * from X11 directly, since SDL 2 has no call for it.
 */
#include "linux/SDLPlatformWindow.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "linux/SDLGLContext.h"

bool SDLPlatformWindow::create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat& format)
{
    view_ = OpenGLView::create(x, y, static_cast<int>(width), static_cast<int>(height), format);
    if (!view_)
        return false;
    // Black from the start: the renderer draws nothing until the window is shown.
    auto* context = view_->sdl_context();
    if (context && context->make_current()) {
        using ClearColor = void (*)(float, float, float, float);
        using Clear = void (*)(unsigned);
        auto clear_color = reinterpret_cast<ClearColor>(context->proc_address("glClearColor"));
        auto clear = reinterpret_cast<Clear>(context->proc_address("glClear"));
        if (clear_color && clear) {
            clear_color(0, 0, 0, 1);
            clear(0x00004000); // GL_COLOR_BUFFER_BIT
        }
        context->swap_buffers();
        // A context can be current on only one thread at a time, so it is released here for
        // whichever thread renders next.
        context->clear_current();
    }
    SDL_ShowWindow(view_->window());
    SDL_RaiseWindow(view_->window());
    return true;
}

void SDLPlatformWindow::place(int x, int y, unsigned width, unsigned height)
{
    if (!view_)
        return;
    SDL_Window* window = view_->window();
    SDL_SetWindowPosition(window, x, y);
    SDL_SetWindowSize(window, static_cast<int>(width), static_cast<int>(height));
    SDL_SetWindowAlwaysOnTop(window, SDL_TRUE);
    set_sticky();
}

void SDLPlatformWindow::raise()
{
    if (!view_)
        return;
    SDL_ShowWindow(view_->window());
    SDL_RaiseWindow(view_->window());
}

void SDLPlatformWindow::hide()
{
    if (view_)
        SDL_HideWindow(view_->window());
}

// The value is the SDL_Window pointer, not the X11 window number, so it has meaning only inside
// this process.
uint64_t SDLPlatformWindow::native_id() const
{
    return view_ ? reinterpret_cast<uint64_t>(view_->window()) : 0;
}

std::vector<IPlatformWindow::Rect> SDLPlatformWindow::screens() const
{
    std::vector<Rect> out;
    const int count = SDL_GetNumVideoDisplays();
    // A failed count is negative and skips the loop. A display whose bounds fail is left out, so
    // positions in the result may differ from SDL's display indexes.
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds;
        if (SDL_GetDisplayBounds(i, &bounds) == 0)
            out.push_back({bounds.x, bounds.y, bounds.w, bounds.h});
    }
    return out;
}

IGLContext* SDLPlatformWindow::gl_context() const
{
    return view_ ? view_->openGLContext() : nullptr;
}

// On every desktop. A window manager takes the request as a client message; without one the
// property itself is what there is to read.
void SDLPlatformWindow::set_sticky()
{
    // The flag is set only once the request is sent: a window not on X11 is tried again at the
    // next place, and the atom is not appended twice.
    if (sticky_)
        return;
    SDL_SysWMinfo info;
    // SDL reads this version to learn which struct layout the caller was built with, so it must be
    // filled before the call.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(view_->window(), &info) || info.subsystem != SDL_SYSWM_X11)
        return;
    Display* display = info.info.x11.display;
    const ::Window window = info.info.x11.window;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // add
    event.xclient.data.l[1] = static_cast<long>(sticky);
    event.xclient.data.l[3] = 1; // from an application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    // Appending keeps the states already in the property, such as always-on-top.
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&sticky), 1);
    XFlush(display);
    sticky_ = true;
}
