// The display window over real SDL on a private Xvfb (its renderer without a GPU): where it
// lands, what it tells the X server, and how showing, hiding and moving reach it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "../renderer/RendererFakes.h"
#include "Eventually.h"
#include "ShellFakes.h"
#include "TempDir.h"
#include "XvfbServer.h"
#include "linux/Window.h"
#include "shell/WindowShareParams.h"

namespace {

using namespace shelltest;
using VeyraKavrin::Window;

// Display 0 is the whole 1536 x 2048 screen.
class OneDisplay : public FakeSystemInformation {
public:
    OneDisplay() : FakeSystemInformation({true}) {}
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height, bool) override
    {
        // Any other index is refused before the outputs are written, so the caller's values stay
        // as they were.
        if (index != 0)
            return ErrorInParams;
        x = 0;
        y = 0;
        width = 1536;
        height = 2048;
        return Completion;
    }
};

// Two connections reach the private server: SDL's own, which the window under test uses, and a
// plain Xlib one, through which the checks read what the server itself holds rather than what SDL
// believes.
class X11DisplayWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().empty()) << server.error();
        // Must come before SDL_VideoInit, which picks its X server from DISPLAY.
        env.set("DISPLAY", server.display());
        SDL_VideoQuit(); // another test of this program may have opened SDL on another display
        ASSERT_EQ(SDL_VideoInit(nullptr), 0) << SDL_GetError();
        display = XOpenDisplay(server.display().c_str());
        ASSERT_TRUE(display);
        ClassFactory::set_service(std::make_shared<BaseService>());
        ClassFactory::set_system_information(information);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, so the window and the display
        // connection may still be null here.
        if (window)
            window->teardown_process();
        window.reset();
        EXPECT_TRUE(dependencies->wait_for_loop_end(std::chrono::seconds(3)));
        // With no render thread, the work and destructors left in the queues are run here by hand,
        // once the window is gone and its loop has ended.
        service->execute_current_queue(nullptr);
        service->execute_destructors_in_render_thread(nullptr);
        if (auto shell = ClassFactory::instance_service())
            shell->do_main_thread_work();
        // The factory's statics outlive the test, so this fixture's objects are taken out of it.
        ClassFactory::set_system_information(nullptr);
        ClassFactory::set_service(nullptr);
        if (display)
            XCloseDisplay(display);
        // Both connections close while the server still runs: it is a member, destroyed only after
        // TearDown.
        SDL_VideoQuit();
    }

    // Only builds the window; the test must still call final_construct(). Keeping it in the member
    // lets TearDown dismantle it even when the test stops early.
    std::shared_ptr<Window> make(int x, int y, unsigned width, unsigned height)
    {
        auto share = std::make_shared<WindowShareParams>();
        share->client_driven = true; // no render thread: the GPU-less renderer draws nothing
        window = std::make_shared<Window>(0, x, y, width, height, share, nullptr, nullptr,
                                          [this](std::shared_ptr<IRendererEventSink> sink) {
                                              return std::make_shared<renderertest::FakeRenderer>(dependencies,
                                                                                                  std::move(sink), false);
                                          });
        return window;
    }
    ::Window x_window() const
    {
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo fails unless the caller has first filled in the version it was
        // compiled against.
        SDL_VERSION(&info.version);
        // The native id is SDL's window pointer, not the X id, which has to be asked of SDL. The
        // result is 0, no valid X window, when either step fails.
        auto* sdl = reinterpret_cast<SDL_Window*>(window->native_id());
        return sdl && SDL_GetWindowWMInfo(sdl, &info) ? info.info.x11.window : 0;
    }
    struct Geometry {
        int x, y;
        unsigned width, height;
        bool viewable;
        bool operator==(const Geometry&) const = default;
    };
    // Needs an existing window: a request on window 0 is an X error, and Xlib's default handler
    // ends the program. The test therefore asserts x_window() first.
    Geometry geometry() const
    {
        XSync(display, False);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, x_window(), &attributes);
        Geometry g{0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                   attributes.map_state == IsViewable};
        ::Window child = 0;
        // The attributes give a position relative to the parent window, so the window's own corner
        // (0, 0) is translated to root coordinates instead.
        XTranslateCoordinates(display, x_window(), DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child);
        return g;
    }
    bool has_state(const char* name) const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads at most 64 atoms without deleting the property. If the property is absent, data
        // stays null and the answer is false.
        XGetWindowProperty(display, x_window(), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &after, &data);
        const Atom wanted = XInternAtom(display, name, False);
        // Xlib hands format 32 items over as an array of long, the size of an Atom even where that
        // is 64 bits, so the cast and the count both step in whole atoms.
        const bool found = data && format == 32 &&
                           std::find(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count, wanted) !=
                               reinterpret_cast<Atom*>(data) + count;
        if (data)
            XFree(data);
        return found;
    }
    // SDL's requests reach the server as SDL flushes them: asked for within a bounded wait.
    bool becomes(const Geometry& wanted)
    {
        return testsupport::eventually([&] {
            // Each attempt lets SDL handle its pending X events before the geometry is read
            // afresh.
            SDL_PumpEvents();
            return geometry() == wanted;
        });
    }

    // The same size as OneDisplay reports, at 24 bits of depth. Declared first, so destroyed last.
    x11test::XvfbServer server{"1536x2048x24"};
    testsupport::ScopedEnv env;
    Display* display = nullptr;
    std::shared_ptr<OneDisplay> information = std::make_shared<OneDisplay>();
    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<testsupport::RecordingLogger>());
    std::shared_ptr<Window> window;
};

TEST_F(X11DisplayWindowTest, TheWindowCoversItsDisplayAboveTheOthersAndMovesWhileShown)
{
    ASSERT_EQ(make(0, 0, 1536, 2048)->final_construct(), Completion);
    ASSERT_NE(x_window(), 0u);
    EXPECT_TRUE(becomes({0, 0, 1536, 2048, true})) << "made visible (and black) at the display's rectangle";
    EXPECT_TRUE(has_state("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_state("_NET_WM_STATE_SKIP_TASKBAR"));

    window->show(true);
    EXPECT_TRUE(has_state("_NET_WM_STATE_STICKY")) << "on every desktop once shown";
    window->show(false);
    EXPECT_TRUE(becomes({0, 0, 1536, 2048, false})) << "hidden";
    window->update_window_position(0, 0, 800, 600);
    // The 800 x 600 request leaves both the size and the hidden state alone.
    EXPECT_TRUE(becomes({0, 0, 1536, 2048, false})) << "a hidden window is not moved";

    window->show(true);
    // Nor is that request applied late: the window returns at its full size.
    EXPECT_TRUE(becomes({0, 0, 1536, 2048, true}));
    // Shown, a new rectangle is taken at the origin of the screen holding its corner.
    window->update_window_position(100, 200, 800, 600);
    // The corner (100, 200) lies on display 0, whose origin is (0, 0), so only the size 800 x 600
    // is taken from the request.
    EXPECT_TRUE(becomes({0, 0, 800, 600, true}));
}

} // namespace
