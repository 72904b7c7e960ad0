// Video sources through a client-driven OpenGL renderer on llvmpipe, its frame clock ticked by
// the test: solid-colour runs of an h264 and a Hap1 file show each colour at its own passes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdlib>

#include "../renderer/RendererFakes.h"
#include "Eventually.h"
#include "VideoFixtures.h"
#include "graph/Image.h"
#include "linux/OpenGLView.h"
#include "media/FrameSource.h"
#include "rendering/Clock.h"
#include "rendering/GpuRelease.h"
#include "rendering/OpenGLRenderer.h"

using namespace videotest;

namespace {

constexpr int kOutWidth = 32, kOutHeight = 24;

class PassRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
};

class GlVideoPlayback : public ::testing::TestWithParam<const char*> {
protected:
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
        r = std::make_shared<PassRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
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
    // One frame period of the clock (100 ms).
    void tick()
    {
        struct NoSleep : Clock::TimeSource {
            Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365); }
            void sleep_for(std::chrono::milliseconds) override {}
        } no_sleep;
        Clock::complete_tick({clock}, no_sleep);
    }
    std::shared_ptr<Image> read()
    {
        std::shared_ptr<Image> got;
        EXPECT_EQ(r->Readback([&](std::shared_ptr<Image> image) { got = std::move(image); }, L"RENDERER_VIEW"),
                  Pending);
        r->pass();
        r->pass();
        return got;
    }
    // The colour most pixels of the read-back are near: 0 red, 1 green, 2 blue, -1 none.
    int colour_shown()
    {
        const auto image = read();
        int counts[3] = {};
        for (unsigned i = 0; image && i < image->Width() * image->Height(); ++i) {
            const unsigned char* p = image->ImageData() + 4 * i;
            for (int c = 0; c < 3; ++c) {
                bool near = true;
                for (int k = 0; k < 3; ++k)
                    near = near && std::abs(int(p[k]) - (k == c ? 255 : 0)) <= 24;
                counts[c] += near;
            }
        }
        for (int c = 0; c < 3; ++c)
            if (counts[c] > kOutWidth * kOutHeight / 2)
                return c;
        return -1;
    }

    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<renderertest::RecordingLogger> logger = std::make_shared<renderertest::RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(10.0f, ClockType_Fixed);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<PassRenderer> r;
};

// Ten frames each of red, green and blue at 10 frames a second.
std::string colour_runs(const std::string& name, std::vector<std::string> codec)
{
    std::vector<std::string> args;
    for (const char* c : {"red", "lime", "blue"})
        args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + c + ":s=64x48:r=10:d=1"});
    args.insert(args.end(), {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0"});
    args.insert(args.end(), codec.begin(), codec.end());
    return fixture(name, args);
}

TEST_P(GlVideoPlayback, EachColourShowsFromTheFrameThatIsDue)
{
    const std::string which = GetParam();
    const std::string file =
        which == "h264" ? colour_runs("runs.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"})
                        : colour_runs("runs-hap1.mov", {"-c:v", "hap", "-format", "hap"});
    ASSERT_FALSE(file.empty());
    std::shared_ptr<IFrameSource> made;
    ASSERT_EQ(FrameSource::instance(file, made), Completion);
    auto source = std::static_pointer_cast<FrameSource>(made);
    // Everything decoded first, so no pass waits on the decoder.
    ASSERT_TRUE(testsupport::eventually([&] { return source->queued_count() == FrameSource::kMaxQueued; }));
    r->SetFrameSource(source, nullptr);
    r->pass();

    // At play time t each pass may take the frame due by t + one period: frame t/100 + 1.
    const int expected_by_time[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    for (int t = 0; t < int(std::size(expected_by_time)); ++t) {
        SCOPED_TRACE("play time " + std::to_string(t * 100) + " ms");
        EXPECT_EQ(colour_shown(), expected_by_time[t]);
        tick();
    }
}

INSTANTIATE_TEST_SUITE_P(GlCodecs, GlVideoPlayback, ::testing::Values("h264", "hap1"));

} // namespace
