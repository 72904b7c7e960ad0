#pragma once
// A client-driven OpenGL renderer of type R on llvmpipe, drawing into an offscreen SDL view of
// Width x Height, whose passes (and frame clock, when it has one) the test runs itself.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <memory>

#include "../renderer/RendererFakes.h"
#include "linux/OpenGLView.h"
#include "gpu/Clock.h"
#include "gpu/GpuRelease.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"

namespace testsupport {

template <class R, int Width = 32, int Height = 24>
class ClientGlRendererTest : public ::testing::Test {
protected:
    static constexpr int kOutWidth = Width, kOutHeight = Height;

    // `seconds_per_tick`: the frame clock's fixed period; without one, the renderer has no clock.
    explicit ClientGlRendererTest(float seconds_per_tick = 0)
        : clock(seconds_per_tick > 0 ? std::make_shared<Clock>(seconds_per_tick, ClockType_Fixed) : nullptr)
    {
    }
    // Settings of the renderer made before it initialises.
    virtual void configure(R&) {}
    static void SetUpTestSuite()
    {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override
    {
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        view = OpenGLView::create(0, 0, kOutWidth, kOutHeight, OpenGLView::PixelFormat{});
        ASSERT_TRUE(view);
        r = std::make_shared<R>(dependencies, std::make_shared<renderertest::NullSink>(), true);
        configure(*r);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread renders
        init->gl_context = view->openGLContext();
        init->width = kOutWidth;
        init->height = kOutHeight;
        init->clock = clock;
        ASSERT_EQ(r->Initialize(init), Completion);
    }
    void TearDown() override
    {
        service->execute_destructors_in_render_thread(r);
        EXPECT_EQ(r->Uninitialize(), Completion);
        service->execute_destructors_in_render_thread(r);
        r.reset();
        view.reset();
        SetGpuReleasePoster({});
    }
    // Completes `n` ticks of the clock at once: its time source is far past every deadline.
    void tick(int n = 1)
    {
        struct NoWait : Clock::TimeSource {
            Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365); }
            void sleep_for(std::chrono::milliseconds) override {}
        } no_wait;
        for (int i = 0; i < n; ++i)
            Clock::complete_tick({clock}, no_wait);
    }

    std::shared_ptr<Clock> clock;
    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<renderertest::RecordingLogger> logger = std::make_shared<renderertest::RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<R> r;
};

} // namespace testsupport
