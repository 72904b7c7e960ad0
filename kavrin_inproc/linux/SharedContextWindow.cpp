/*
 * Builds windows whose OpenGL contexts share objects with a context the client already has. The
 * maker registered by install_window_maker copies the client's record into a factory for
 * SharedContextWindow; create() then makes the SDL window, looks up the client's framebuffer
 * configuration by id and creates an EGL or GLX context on it. After that the rest works through
 * IGLContext and need not know the API. Order matters at both ends: the GLX visual must be chosen
 * before the window exists, and the context must go before the window it draws to.
 */
#include "linux/SharedContextWindow.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>

#include <algorithm>
#include <optional>
#include <string>

#include "HostSdl.h"
#include "PlatformWindows.h"
#include "linux/Window.h"
#include "shell/ClassFactory.h"
#include "shell/WindowShareParams.h"

namespace kavrin_interop {

namespace {

void log_error(const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(ILogger::Error, text);
}

// Owns the context and the surface but not the display, which belongs to the client and is never
// terminated here. The surface may be a window surface, a pbuffer or EGL_NO_SURFACE; window_ is
// true only for the first.
class EglSharedContext final : public IGLContext {
public:
    EglSharedContext(EGLDisplay display, EGLContext context, EGLSurface surface, bool window)
        : display_(display), context_(context), surface_(surface), window_(window)
    {
    }
    ~EglSharedContext() override
    {
        // EGL puts off destroying a context while it is current, so it is unbound first. This
        // reaches only the calling thread: a context still current on another thread lives on
        // until released there.
        clear_current();
        eglDestroyContext(display_, context_);
        if (surface_ != EGL_NO_SURFACE)
            eglDestroySurface(display_, surface_);
    }
    bool make_current() override
    {
        eglBindAPI(EGL_OPENGL_API);
        return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
    }
    void clear_current() override
    {
        if (is_current())
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    bool is_current() const override { return eglGetCurrentContext() == context_; }
    void swap_buffers() override
    {
        // Only a window surface has a back buffer to present; for a pbuffer or no surface this
        // does nothing.
        if (window_)
            eglSwapBuffers(display_, surface_);
    }
    void* proc_address(const char* name) const override { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

private:
    EGLDisplay display_;
    EGLContext context_;
    EGLSurface surface_;
    bool window_;
};

// The drawable is either SDL's X window, which this class must not destroy, or the same id as
// pbuffer_, which it owns. A nonzero pbuffer_ therefore marks both what to free and that there is
// nothing to swap.
class GlxSharedContext final : public IGLContext {
public:
    GlxSharedContext(Display* display, GLXContext context, GLXDrawable drawable, GLXPbuffer pbuffer)
        : display_(display), context_(context), drawable_(drawable), pbuffer_(pbuffer)
    {
    }
    ~GlxSharedContext() override
    {
        clear_current();
        glXDestroyContext(display_, context_);
        if (pbuffer_)
            glXDestroyPbuffer(display_, pbuffer_);
    }
    bool make_current() override { return glXMakeContextCurrent(display_, drawable_, drawable_, context_) == True; }
    void clear_current() override
    {
        if (is_current())
            glXMakeContextCurrent(display_, 0, 0, nullptr);
    }
    bool is_current() const override { return glXGetCurrentContext() == context_; }
    void swap_buffers() override
    {
        if (!pbuffer_)
            glXSwapBuffers(display_, drawable_);
    }
    void* proc_address(const char* name) const override
    {
        return reinterpret_cast<void*>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
    }

private:
    Display* display_;
    GLXContext context_;
    GLXDrawable drawable_;
    GLXPbuffer pbuffer_;
};

std::unique_ptr<IGLContext> make_egl(const ClientContext& client, unsigned long x_window, unsigned width,
                                     unsigned height, const OpenGLView::PixelFormat& format)
{
    auto* display = static_cast<EGLDisplay>(client.display);
    // Given EGL_CONFIG_ID, eglChooseConfig ignores other criteria, so this yields the client's own
    // configuration or none. Using the same one keeps the two contexts compatible for sharing.
    const EGLint wanted[] = {EGL_CONFIG_ID, client.config_id, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1)
        return nullptr;
    // eglCreateContext makes a context for the API bound on this thread; without this it could ask
    // for an OpenGL ES one.
    eglBindAPI(EGL_OPENGL_API);
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, format.major_version, EGL_CONTEXT_MINOR_VERSION,
                                 format.minor_version, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // The third argument is the share context: textures and buffers made in either context are
    // then visible in both.
    EGLContext context = eglCreateContext(display, config, static_cast<EGLContext>(client.context), attributes);
    if (context == EGL_NO_CONTEXT)
        return nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    bool window = false;
    if (x_window) {
        surface = eglCreateWindowSurface(display, config, static_cast<EGLNativeWindowType>(x_window), nullptr);
        window = surface != EGL_NO_SURFACE;
    }
    // Reached with no X window and also when the window surface could not be made. Sizes are
    // raised to at least 1, so a 0 by 600 request gives a 1 by 600 pbuffer.
    if (surface == EGL_NO_SURFACE) {
        const EGLint size[] = {EGL_WIDTH, EGLint(std::max(width, 1u)), EGL_HEIGHT, EGLint(std::max(height, 1u)),
                               EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, size); // none: surfaceless, when the driver allows
    }
    return std::make_unique<EglSharedContext>(display, context, surface, window);
}

std::unique_ptr<IGLContext> make_glx(const ClientContext& client, unsigned long x_window, unsigned width,
                                     unsigned height, const OpenGLView::PixelFormat& format)
{
    auto* display = static_cast<Display*>(client.display);
    const int wanted[] = {GLX_FBCONFIG_ID, client.config_id, 0};
    int found = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), wanted, &found);
    if (!configs || found < 1) {
        if (configs)
            XFree(configs);
        return nullptr;
    }
    // XFree releases only the array, not the configurations, so the handle is copied out first and
    // stays usable.
    const GLXFBConfig config = configs[0];
    XFree(configs);
    using CreateContext = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
    auto create_context = reinterpret_cast<CreateContext>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    // The function comes from an extension, so it is looked up at run time rather than linked.
    if (!create_context)
        return nullptr;
    const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, format.major_version, GLX_CONTEXT_MINOR_VERSION_ARB,
                              format.minor_version, GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, 0};
    GLXContext context = create_context(display, config, static_cast<GLXContext>(client.context), True, attributes);
    if (!context)
        return nullptr;
    GLXPbuffer pbuffer = 0;
    // With an X window, pbuffer stays 0, which tells GlxSharedContext to swap buffers and destroy
    // no drawable.
    GLXDrawable drawable = x_window;
    if (!drawable) {
        const int size[] = {GLX_PBUFFER_WIDTH, int(std::max(width, 1u)), GLX_PBUFFER_HEIGHT, int(std::max(height, 1u)),
                            0};
        pbuffer = glXCreatePbuffer(display, config, size);
        drawable = pbuffer;
    }
    return std::make_unique<GlxSharedContext>(display, context, drawable, pbuffer);
}

// The visual of the client's GLX configuration, which the window must be made with.
unsigned long glx_visual(const ClientContext& client)
{
    auto* display = static_cast<Display*>(client.display);
    const int wanted[] = {GLX_FBCONFIG_ID, client.config_id, 0};
    int found = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), wanted, &found);
    // Stays 0 when the configuration is not found or has no X visual.
    unsigned long id = 0;
    if (configs && found > 0) {
        if (XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[0])) {
            id = info->visualid;
            XFree(info);
        }
    }
    if (configs)
        XFree(configs);
    return id;
}

// Windows start hidden so that nothing shows before the context works; create() shows them last,
// and offscreen ones are left hidden.
constexpr Uint32 kWindowFlags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                SDL_WINDOW_SKIP_TASKBAR;

} // namespace

SharedContextWindow::~SharedContextWindow()
{
    // The context may hold a surface on the X window that SDL_DestroyWindow takes away, so it is
    // destroyed while that window still exists.
    context_.reset();
    if (window_)
        SDL_DestroyWindow(window_);
}

bool SharedContextWindow::create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat& format)
{
    const bool glx = client_.api == ClientContext::Glx;
    {
        // A GLX context can only be bound to a window whose visual matches its configuration, and
        // an X window's visual is fixed at creation. The optional leaves EGL clients without the
        // hint, and the block limits its life to this one SDL_CreateWindow call.
        std::optional<ScopedSdlHint> visual;
        if (glx)
            visual.emplace(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, std::to_string(glx_visual(client_)).c_str());
        window_ = SDL_CreateWindow("Veyra Kavrin", x, y, static_cast<int>(std::max(width, 1u)),
                                   static_cast<int>(std::max(height, 1u)), kWindowFlags);
    }
    if (!window_) {
        log_error(std::string("Shared-context window could not be made: ") + SDL_GetError());
        return false;
    }
    unsigned long x_window = 0;
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo reads the version from the struct, so it must be filled in before the
    // call.
    SDL_VERSION(&info.version);
    // Offscreen windows and clients drawing without a window surface get a pbuffer.
    const bool client_has_surface = client_.draw != 0;
    // When SDL runs on something other than X11, such as Wayland, x_window also stays 0 and a
    // pbuffer is used.
    if (!offscreen_ && client_has_surface && SDL_GetWindowWMInfo(window_, &info) && info.subsystem == SDL_SYSWM_X11)
        x_window = info.info.x11.window;
    context_ = glx ? make_glx(client_, x_window, width, height, format) : make_egl(client_, x_window, width, height, format);
    // The trial binding catches what the makers let through, such as a pbuffer that could not be
    // created. It replaces the context this thread had current for the same API, and the clear
    // below leaves none bound.
    if (!context_ || !context_->make_current()) {
        log_error("Shared-context window: no context sharing the client's could be made");
        // window_ is kept after this failure and destroyed by the destructor.
        context_.reset();
        return false;
    }
    context_->clear_current();
    if (!offscreen_) {
        SDL_ShowWindow(window_);
        SDL_RaiseWindow(window_);
    }
    return true;
}

void SharedContextWindow::place(int x, int y, unsigned width, unsigned height)
{
    if (!window_)
        return;
    SDL_SetWindowPosition(window_, x, y);
    SDL_SetWindowSize(window_, static_cast<int>(width), static_cast<int>(height));
    SDL_SetWindowAlwaysOnTop(window_, SDL_TRUE);
}

void SharedContextWindow::raise()
{
    if (!window_)
        return;
    SDL_ShowWindow(window_);
    SDL_RaiseWindow(window_);
}

void SharedContextWindow::hide()
{
    if (window_)
        SDL_HideWindow(window_);
}

uint64_t SharedContextWindow::native_id() const
{
    // This is the SDL_Window pointer, not the X11 window id: the input pump matches events to
    // windows by comparing native_id with such a pointer. It is 0 before create() succeeds in
    // making a window.
    return reinterpret_cast<uint64_t>(window_);
}

std::vector<IPlatformWindow::Rect> SharedContextWindow::screens() const
{
    std::vector<Rect> out;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds;
        // A display whose bounds cannot be read is skipped, so positions in the result may differ
        // from SDL's display indexes.
        if (SDL_GetDisplayBounds(i, &bounds) == 0)
            out.push_back({bounds.x, bounds.y, bounds.w, bounds.h});
    }
    return out;
}

} // namespace kavrin_interop

namespace kavrin_interop {

void install_window_maker()
{
    ClassFactory::set_window_maker([](int head, int x, int y, unsigned width, unsigned height,
                                      std::shared_ptr<WindowShareParams> share,
                                      std::shared_ptr<ICalibration> calibration) -> std::shared_ptr<IWindow> {
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
            return nullptr;
        VeyraKavrin::Window::PlatformMaker platform;
        if (share && share->gl_context) {
            // The cast is unchecked: gl_context must point to a ClientGLContext. The record is
            // copied, so the factory does not depend on share, which is moved away below.
            const ClientContext client = static_cast<ClientGLContext*>(share->gl_context)->context();
            const bool offscreen = head == -2;
            platform = [client, offscreen] { return std::make_shared<SharedContextWindow>(client, offscreen); };
        }
        return std::make_shared<VeyraKavrin::Window>(head, x, y, width, height, std::move(share),
                                                     std::move(calibration), std::move(platform));
    });
}

} // namespace kavrin_interop
