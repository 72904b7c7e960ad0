// The Linux display window's logic over a fake platform window and a renderer without a GPU.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "IdlePlaylist.h"
#include "ShellFakes.h"
#include "displays/ICalibration.h"
#include "core/Events.h"
#include "core/Variant.h"
#include "linux/Window.h"
#include "gpu/Clock.h"
#include "gpu/Initialization.h"
#include "shell/BaseService.h"
#include "shell/ClassFactory.h"
#include "shell/WindowShareParams.h"

namespace {

using VeyraKavrin::Window;

// Runs the real Window against a platform window that writes down its calls and a renderer without
// a GPU, both handed in through the factories that make() passes. A test constructs the window,
// then shows, moves or sends it events, and compares the recorded calls and the renderer's
// counters. An event counts as the window's own when its source equals the platform window's id.
// Queued work lies in two services, the renderers' counting one and the process's BaseService, and
// the tests run it by hand.
class FakePlatformWindow : public IPlatformWindow {
public:
    // The default id is the source that the event tests send. Tests with two windows pass ids of
    // their own, as equal ones could not be told apart.
    explicit FakePlatformWindow(uint64_t id = 0x1234) : id(id) {}
    bool create(int x, int y, unsigned width, unsigned height, const OpenGLView::PixelFormat&) override
    {
        // Written down before the result is returned, so a failed creation leaves its entry too.
        // The form is "create 1920,0 1920x1080", position first and then size.
        calls.push_back("create " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
        return create_succeeds;
    }
    void place(int x, int y, unsigned width, unsigned height) override
    {
        calls.push_back("place " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                        std::to_string(height));
    }
    void raise() override { calls.push_back("raise"); }
    void hide() override { calls.push_back("hide"); }
    uint64_t native_id() const override { return id; }
    std::vector<Rect> screens() const override { return screen_list; }
    IGLContext* gl_context() const override { return nullptr; }

    const uint64_t id;
    bool create_succeeds = true;
    // From an array: GCC 12 at -O1 takes an initializer list of these for uninitialised.
    static constexpr Rect kTwoScreens[] = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    // Two screens side by side. Tests replace or extend this list to decide which points lie on a
    // screen.
    std::vector<Rect> screen_list{std::begin(kTwoScreens), std::end(kTwoScreens)};
    std::vector<std::string> calls;
};

// Counts what the renderers post: a show-state change is one post.
class CountingService : public renderertest::FakeService {
public:
    void post_to_current_queue(const RendererFunction& f) override
    {
        // Counted and then passed on, so the work is still queued and can be run later.
        ++posts;
        FakeService::post_to_current_queue(f);
    }
    std::atomic<int> posts{0};
};

// Display 1 sits at (1920, 0), 1920 x 1080; its calibration the test sets.
class Displays : public shelltest::FakeSystemInformation {
public:
    Displays() : FakeSystemInformation({true, true}) {}
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height, bool) override
    {
        // The index is unsigned, so a negative head converted to it becomes very large and is
        // refused here as well.
        if (index > 1)
            return ErrorInParams;
        // Display 0 starts at x = 0 and display 1 at 1 x 1920 = 1920, which are the origins of the
        // fake platform's two screens.
        x = static_cast<int>(index) * 1920;
        y = 0;
        width = 1920;
        height = 1080;
        return Completion;
    }
    Results monitor_read_calibration(unsigned, std::shared_ptr<ICalibration>& out, bool) override
    {
        // The index is not looked at: the one calibration serves both displays. When none is set,
        // the output is left as it was.
        if (!calibration)
            return Failure;
        out = calibration;
        return Completion;
    }
    std::shared_ptr<ICalibration> calibration;
};

class DisplayWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new service for each test, so neither queued work nor a request for an update carries
        // over from the test before.
        ClassFactory::set_service(std::make_shared<BaseService>());
        ClassFactory::set_system_information(displays);
    }
    void TearDown() override
    {
        // The windows end before the wait for the render loop, because a threaded window's
        // renderer may still be in it.
        for (auto& w : windows_)
            w->teardown_process();
        windows_.clear();
        EXPECT_TRUE(dependencies->wait_for_loop_end(std::chrono::seconds(3)));
        // No render loop runs the client-driven renderers' queued work, and each item holds its
        // renderer, which holds the service that queues it: run it so the ring breaks.
        service->execute_current_queue(nullptr);
        service->execute_destructors_in_render_thread(nullptr);
        // Runs main-thread work that the test left queued, while the service and the displays are
        // still installed.
        if (auto shell = ClassFactory::instance_service())
            shell->do_main_thread_work();
        ClassFactory::set_system_information(nullptr);
        ClassFactory::set_service(nullptr);
    }

    // Builds a window without constructing it: the test calls final_construct itself, so it can
    // prepare a failure first and check the result.
    std::shared_ptr<Window> make(int head, int x, int y, unsigned w, unsigned h,
                                 std::shared_ptr<WindowShareParams> share = nullptr,
                                 std::shared_ptr<ICalibration> calibration = nullptr,
                                 std::shared_ptr<FakePlatformWindow> own_platform = nullptr)
    {
        auto window = std::make_shared<Window>(
            head, x, y, w, h, std::move(share), std::move(calibration),
            [this, own_platform] { return own_platform ? own_platform : platform; },
            [this](std::shared_ptr<IRendererEventSink> sink) {
                // The member is overwritten each time a window makes its renderer, so a test with
                // two windows has to save the first before constructing the second.
                renderer = std::make_shared<renderertest::FakeRenderer>(dependencies, std::move(sink), false);
                return renderer;
            });
        windows_.push_back(window);
        return window;
    }
    // A client-driven window is not threaded, so no render loop competes with the test, which runs
    // the passes and queues itself.
    static std::shared_ptr<WindowShareParams> client_driven()
    {
        auto share = std::make_shared<WindowShareParams>();
        share->client_driven = true;
        return share;
    }

    std::shared_ptr<Displays> displays = std::make_shared<Displays>();
    std::shared_ptr<FakePlatformWindow> platform = std::make_shared<FakePlatformWindow>();
    // Declared before the dependencies, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    std::shared_ptr<CountingService> service = std::make_shared<CountingService>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<testsupport::RecordingLogger>());
    std::shared_ptr<renderertest::FakeRenderer> renderer;
    std::vector<std::shared_ptr<Window>> windows_;
};

// The screen size is a parameter because the tests need one that differs from the window's 1920 x
// 1080, to see which of the two is used.
std::shared_ptr<ICalibration> calibration_of_size(int screen_w, int screen_h)
{
    return ICalibration::instance(0.5f, 10.0f, -0.1f, screen_w, screen_h, 300.0f, 0.0f, 0, 0, nullptr);
}

TEST_F(DisplayWindowTest, TheRecordDescribesTheWindowForTheSharedRenderThread)
{
    auto window = make(1, 1920, 0, 1920, 1080);
    ASSERT_EQ(window->final_construct(), Completion);
    auto init = window->initialization();
    ASSERT_TRUE(init);
    EXPECT_TRUE(init->threaded);
    EXPECT_EQ(init->width, 1920);
    EXPECT_EQ(init->height, 1080);
    EXPECT_EQ(init->display_index, 1u);
    ASSERT_TRUE(init->clock);
    // No share parameters were given, and the window still has a clock, running at 30 Hz.
    EXPECT_FLOAT_EQ(init->clock->refresh_rate_hz(), 30.0f);
    EXPECT_TRUE(init->font_path.empty());
    EXPECT_FALSE(init->lenticular) << "no calibration for the display";
    // The one call is the creation: constructing the window neither places nor raises it.
    EXPECT_EQ(platform->calls, (std::vector<std::string>{"create 1920,0 1920x1080"}));
    EXPECT_TRUE(renderer) << "the window's own renderer, hidden at first";
}

TEST_F(DisplayWindowTest, AClientDrivenWindowIsNotThreadedAndCarriesTheClientsHandles)
{
    auto share = client_driven();
    // Only the address matters: it is passed on as a handle and compared, so a plain int will do.
    int device = 0;
    share->metal_device = &device;
    auto window = make(-2, 0, 0, 640, 480, share);
    ASSERT_EQ(window->final_construct(), Completion);
    EXPECT_FALSE(window->initialization()->threaded);
    EXPECT_EQ(window->initialization()->metal_device, &device);
}

TEST_F(DisplayWindowTest, TheCalibrationTakesTheWindowsSizeAsItsScreenSize)
{
    // The calibration states 1536 x 2048, a size that must not turn up in the record below.
    displays->calibration = calibration_of_size(1536, 2048);
    const auto& c = displays->calibration;
    auto window = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(window->final_construct(), Completion);
    auto init = window->initialization();
    EXPECT_TRUE(init->lenticular);
    EXPECT_EQ(std::pair(init->screen_width, init->screen_height), std::pair(1920, 1080));
    EXPECT_FLOAT_EQ(init->center, 0.5f);
    // Pitch and slope are compared with the calibration's own values and not with fixed numbers;
    // what the window replaces is the screen size.
    EXPECT_FLOAT_EQ(init->pitch, c->Pitch());
    EXPECT_FLOAT_EQ(init->slope, c->Slope());
    EXPECT_FLOAT_EQ(init->DPI, 300.0f);
}

TEST_F(DisplayWindowTest, LogTextWithAndWithoutCalibration)
{
    auto window = make(1, 1920, 0, 1920, 1080);
    // Old text that must be gone afterwards: the message replaces the string and is not added to
    // it.
    std::wstring text = L"old";
    EXPECT_EQ(window->final_constuct_log_message(text), Completion);
    EXPECT_EQ(text, L"Kavrin Window Instanced:\n\thead_index = 1\n\tx = 1920\n\ty = 0\n\tw = 1920\n\th = 1080\n"
                    L"\tlenticular = no");
    // Set after the first message on the same window. The second message shows it, so the
    // calibration is read anew for each.
    displays->calibration = calibration_of_size(1536, 2048);
    EXPECT_EQ(window->final_constuct_log_message(text), Completion);
    // Pitch and slope still fit the calibration's 1536 x 2048: 2048 / (1536 x -0.1) = -13.3333,
    // while 1920 x 1080 would give -5.625. Only the w and h lines carry the window's size.
    EXPECT_EQ(text, L"Kavrin Window Instanced:\n\thead_index = 1\n\tx = 1920\n\ty = 0\n\tw = 1920\n\th = 1080\n"
                    L"\tlenticular = yes\n\t\tcenter = 0.5\n\t\tpitch = 5.09459\n\t\tslope = -13.3333\n\t\tw = 1920\n\t\th = 1080");
}

TEST_F(DisplayWindowTest, ShowingTwiceTellsTheRendererOnce)
{
    auto window = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(window->final_construct(), Completion);
    platform->calls.clear();
    // The construction may have posted already, so the posts are counted from here. The first show
    // must add at least one and the second none.
    const int before = service->posts.load();
    EXPECT_EQ(window->show(true), Completion);
    const int after_first = service->posts.load();
    EXPECT_GT(after_first, before);
    EXPECT_EQ(window->show(true), Completion);
    EXPECT_EQ(service->posts.load(), after_first) << "the second show changes nothing";
    // One place and one raise for two shows, so the second does not reach the platform window
    // either. Placing comes before raising.
    EXPECT_EQ(platform->calls, (std::vector<std::string>{"place 1920,0 1920x1080", "raise"}));
    bool showing = false;
    window->get_showing(showing);
    EXPECT_TRUE(showing);

    EXPECT_EQ(window->show(false), Completion);
    EXPECT_EQ(platform->calls.back(), "hide");
    window->get_showing(showing);
    EXPECT_FALSE(showing);
}

TEST_F(DisplayWindowTest, AnUpdateWhileHiddenIsIgnoredAndShowTakesTheDisplaysRectangle)
{
    auto window = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(window->final_construct(), Completion);
    platform->calls.clear();
    // Reported as Completion though nothing happens: a caller cannot tell from the result that the
    // update was ignored.
    EXPECT_EQ(window->update_window_position(-1536, 40, 1536, 2048), Completion);
    EXPECT_TRUE(platform->calls.empty());
    EXPECT_EQ(window->show(true), Completion);
    // The ignored rectangle was not kept for later either: the window appears at the display's
    // 1920,0 and not at -1536,40.
    EXPECT_EQ(platform->calls, (std::vector<std::string>{"place 1920,0 1920x1080", "raise"}));

    // Shown, a move goes to the origin of the screen that holds the new point.
    platform->screen_list.push_back({-1536, 0, 1536, 2048});
    platform->calls.clear();
    // The point (-1536, 40) lies on the screen just added, so y goes from 40 to that screen's 0.
    // The size is taken as given.
    EXPECT_EQ(window->update_window_position(-1536, 40, 1536, 2048), Completion);
    EXPECT_EQ(platform->calls, (std::vector<std::string>{"place -1536,0 1536x2048", "raise"}));
}

TEST_F(DisplayWindowTest, NoScreenHoldingThePointLeavesThePlatformWindowAlone)
{
    platform->screen_list = {{0, 0, 1920, 1080}}; // (1920, 0) is on the right edge: not held
    auto window = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(window->final_construct(), Completion);
    platform->calls.clear();
    EXPECT_EQ(window->show(true), Completion);
    // Neither placed nor raised, since the rectangle's corner is on no screen. The renderer's
    // state and the platform window are thus handled apart.
    EXPECT_TRUE(platform->calls.empty());
    bool showing = false;
    window->get_showing(showing);
    EXPECT_TRUE(showing) << "showing changes as usual";
}

TEST_F(DisplayWindowTest, NoPixelFormatFailsTheConstructionWithoutARenderer)
{
    platform->create_succeeds = false;
    auto window = make(1, 1920, 0, 1920, 1080);
    // Creating the platform window comes before making the renderer, so a failure there leaves no
    // renderer to end and no record to hand out.
    EXPECT_EQ(window->final_construct(), Failure);
    EXPECT_FALSE(renderer);
    EXPECT_FALSE(window->initialization());
}

TEST_F(DisplayWindowTest, OnlyTheSourceWindowActsOnAKeyAndOnItsOwnRenderer)
{
    auto mine = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(mine->final_construct(), Completion);
    // The source is a parameter: 0x1234 is this window's platform id and 0x9999 belongs to no
    // window here.
    const auto key = [](unsigned long long source, char value) {
        return Event::create(Event::KEYDOWN, std::make_shared<Variant>(value, L"value"), source);
    };
    mine->event_sink(key(0x9999, 27));
    // Set to the opposite of what is expected, so the value must really come from the window.
    bool showing = true;
    mine->get_showing(showing);
    EXPECT_FALSE(showing) << "another window's escape";

    mine->event_sink(key(0x1234, 27));
    mine->get_showing(showing);
    EXPECT_TRUE(showing) << "escape shows a window never shown";
    mine->event_sink(key(0x1234, 27));
    mine->get_showing(showing);
    EXPECT_FALSE(showing) << "and hides a shown one";

    // Other characters do nothing; space asks the render thread for a pass to run its work.
    auto shell_service = ClassFactory::instance_service();
    mine->event_sink(key(0x1234, 'a'));
    // Also shows that the two escapes above raised no request, so the one seen after space comes
    // from space.
    EXPECT_FALSE(shell_service->get_request_update());
    mine->event_sink(key(0x1234, 32));
    EXPECT_TRUE(shell_service->get_request_update());
}

TEST_F(DisplayWindowTest, AnUpdateOfItsOwnPlatformWindowMakesTheRendererDrawItsPictureAgain)
{
    auto mine = make(1, 1920, 0, 1920, 1080, client_driven());
    ASSERT_EQ(mine->final_construct(), Completion);
    ASSERT_TRUE(renderer);
    // The frame cycle's own pass (the fake's stands in for the loop's): nothing playing, so the
    // window is drawn once and then left.
    const auto pass = [&] { renderer->Renderer::Render(); };
    pass();
    // The second pass must draw nothing. That makes the count of 1 below a settled state from
    // which one more draw can be told.
    pass();
    const uint64_t draws = renderer->window_draws();
    ASSERT_EQ(draws, 1u);
    mine->event_sink(Event::create(Event::UPDATE, nullptr, 0x9999));
    pass();
    EXPECT_EQ(renderer->window_draws(), draws) << "another window's update";
    mine->event_sink(Event::create(Event::UPDATE, nullptr, 0x1234));
    pass();
    EXPECT_EQ(renderer->window_draws(), draws + 1);
    // The request was used up by the pass before, so one update is worth one draw and not a draw
    // on each later pass.
    pass();
    EXPECT_EQ(renderer->window_draws(), draws + 1) << "once";
}

// A playlist that records the transport asked of it; paused follows pause and play as a real
// source's does.
class TransportSource : public testsupport::IdlePlaylist {
public:
    Results play(std::shared_ptr<IFrameSourceRenderer>) override { return record("play", false); }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override { return record("pause", true); }
    // Stepping hands back the current paused state, so moving through the list neither starts nor
    // stops playing.
    Results next() override { return record("next", paused); }
    Results previous() override { return record("previous", paused); }
    std::vector<std::string> calls;

private:
    Results record(const char* call, bool now_paused)
    {
        calls.push_back(call);
        paused = now_paused;
        return Completion;
    }
};

TEST_F(DisplayWindowTest, KeysActOnTheSourceWindowsOwnRendererWhicheverRendererTheQueueHands)
{
    // Each window has a platform window with its own id, so an event from 0x1111 concerns this one
    // alone.
    auto mine = make(1, 1920, 0, 1920, 1080, client_driven(), nullptr, std::make_shared<FakePlatformWindow>(0x1111));
    ASSERT_EQ(mine->final_construct(), Completion);
    auto mine_renderer = renderer;
    auto other = make(0, 0, 0, 1920, 1080, client_driven(), nullptr, std::make_shared<FakePlatformWindow>(0x2222));
    ASSERT_EQ(other->final_construct(), Completion);
    auto other_renderer = renderer;
    ASSERT_NE(mine_renderer, other_renderer);
    auto mine_source = std::make_shared<TransportSource>();
    auto other_source = std::make_shared<TransportSource>();
    for (auto [r, source] : {std::pair(mine_renderer, mine_source), std::pair(other_renderer, other_source)}) {
        r->SetFrameSource(source, nullptr);
        r->PreRender(); // the source becomes current
        // Becoming current may itself have called the source. Those calls are dropped, so the
        // lists below hold what the keys caused.
        source->calls.clear();
    }

    auto shell_service = ClassFactory::instance_service();
    const auto press = [&](std::shared_ptr<Variant> payload) {
        mine->event_sink(Event::create(Event::KEYDOWN, std::move(payload), 0x1111));
        EXPECT_TRUE(shell_service->get_request_update()) << "the render thread is asked for a pass";
        // The queue is run with the wrong renderer on purpose: work that acted on the one it is
        // handed would show up in the other source's calls.
        shell_service->execute_current_queue(other_renderer); // the queue hands the other display's
    };
    press(std::make_shared<Variant>(static_cast<char>(32), L"value"));
    // The first press found the source playing and paused it, which set its paused flag; the same
    // key now finds that flag and plays.
    press(std::make_shared<Variant>(static_cast<char>(32), L"value"));
    // 0x2193 leads to next and 0x2191 to previous. Neither fits into a char, so these keys arrive
    // as wchar_t, and the window has to accept both types of payload.
    press(std::make_shared<Variant>(static_cast<wchar_t>(0x2193), L"value"));
    press(std::make_shared<Variant>(static_cast<wchar_t>(0x2191), L"value"));
    EXPECT_EQ(mine_source->calls, (std::vector<std::string>{"pause", "play", "next", "previous"}))
        << "space twice: pause, then play";
    EXPECT_TRUE(other_source->calls.empty()) << "the other display's source was touched";

    // Backspace clears the playlist at once: nothing goes through the render queue.
    mine->event_sink(Event::create(Event::KEYDOWN, std::make_shared<Variant>(static_cast<char>(51), L"value"), 0x1111));
    EXPECT_FALSE(shell_service->get_request_update());
    // The clearing takes effect in the renderer's next PreRender, so that is run before the source
    // is tried again.
    mine_renderer->PreRender();
    // Space still asks for a pass, but its work finds no current source: the calls stay at pause,
    // play, next and previous.
    press(std::make_shared<Variant>(static_cast<char>(32), L"value"));
    EXPECT_EQ(mine_source->calls.size(), 4u) << "space after the clearing found the source still current";
}

TEST(DisplayWindowPixelFormat, TheAttributeListTranslatesToTheViewsFormat)
{
    // The window's own list: 24 bits of colour, 8 of alpha, 32 of depth, no stencil, double
    // buffered, version 4.1.
    const auto format = Window::translate_pixel_format(Window::kPixelFormatAttributes);
    EXPECT_EQ(format.color_size, 24);
    EXPECT_EQ(format.alpha_size, 8);
    EXPECT_EQ(format.depth_size, 32);
    EXPECT_EQ(format.stencil_size, 0);
    EXPECT_TRUE(format.double_buffer);
    EXPECT_EQ(std::pair(format.major_version, format.minor_version), std::pair(4, 1));

    // Read from the front: 8 is followed by the colour size 16, and 12 by the depth size 24. The 0
    // then ends the list, so the 5 after it has no effect.
    const auto single = Window::translate_pixel_format({8, 16, 12, 24, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(single.color_size, 16);
    EXPECT_EQ(single.depth_size, 24);
    EXPECT_FALSE(single.double_buffer) << "the list ends at its first 0";
}

} // namespace
