// The frame cycle of the OpenGL renderer on llvmpipe, driven client-style from the test thread:
// which net each frame kind builds, when a cached net is rebuilt, what a readback of a named
// place returns, and what the window shows after its source changes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "../renderer/RendererFakes.h"
#include "FilterNet.h"
#include "FrameCycleRendererFakes.h"
#include "GpuRelease.h"
#include "Image.h"
#include "OpenGLRenderer.h"
#include "OpenGLView.h"
#include "RenderTarget.h"
#include "Texture.h"

using namespace framecycletest;
using renderertest::FakeService;
using renderertest::NullSink;
using renderertest::RecordingLogger;

namespace {

constexpr int kOutWidth = 32, kOutHeight = 24;

class CountingRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned w, unsigned h, PixelFormats f) override
    {
        ++targets_made;
        return OpenGLRenderer::CreateRenderTarget(w, h, f);
    }
    using Renderer::playback_net;
    using Renderer::prelenticular_net;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
    int targets_made = 0;
};

class GlFrameCycleTest : public ::testing::Test {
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
        r = std::make_shared<CountingRenderer>(dependencies, std::make_shared<NullSink>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread renders
        init->gl_context = view->openGLContext();
        init->width = kOutWidth;
        init->height = kOutHeight;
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

    // Shows `source` (current from the second pass) and draws `passes` passes with it.
    void show(std::shared_ptr<IFrameSource> source, int passes = 2)
    {
        r->SetFrameSource(std::move(source), nullptr);
        for (int i = 0; i < passes; ++i)
            r->pass();
    }
    // Reads `place` back through a full request, capture and delivery.
    std::shared_ptr<Image> read(const std::wstring& place)
    {
        std::shared_ptr<Image> got;
        bool called = false;
        EXPECT_EQ(r->Readback(
                      [&](std::shared_ptr<Image> image) {
                          got = std::move(image);
                          called = true;
                      },
                      place),
                  Pending);
        r->pass();
        r->pass();
        EXPECT_TRUE(called);
        return got;
    }
    // How many pixels are within 3 of `colour` (alpha ignored).
    static int pixels_near(const std::shared_ptr<Image>& image, std::array<int, 3> colour)
    {
        int n = 0;
        for (unsigned i = 0; image && i < image->Width() * image->Height(); ++i) {
            const unsigned char* p = image->ImageData() + 4 * i;
            n += std::abs(p[0] - colour[0]) <= 3 && std::abs(p[1] - colour[1]) <= 3 && std::abs(p[2] - colour[2]) <= 3;
        }
        return n;
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<CountingRenderer> r;
};

TEST_F(GlFrameCycleTest, AQuiltIsDrawnThroughTheLenticularNetAndReadBackAsTheDisplayShowsIt)
{
    auto source = std::make_shared<ScriptedSource>();
    source->next = rgba_frame(20, 10, {200, 40, 40, 255});
    show(source);
    ASSERT_TRUE(r->playback_net());
    EXPECT_FALSE(r->prelenticular_net());
    auto shown = read(L"RENDERER_VIEW");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Width(), unsigned(kOutWidth));
    EXPECT_EQ(shown->Height(), unsigned(kOutHeight));
    EXPECT_GT(pixels_near(shown, {200, 40, 40}), 0);
    EXPECT_EQ(read(L"RGBA_VIEW"), nullptr) << "a quilt's net has no such place";
    EXPECT_EQ(read(L""), nullptr);
}

TEST_F(GlFrameCycleTest, EachFrameKindBuildsItsNet)
{
    struct Case {
        const char* what;
        std::shared_ptr<Frame> frame;
        bool prelenticular;
        bool playback_net, prelenticular_net, rgba_view;
    };
    const Case cases[] = {
        {"RGBA quilt", rgba_frame(20, 10, {0, 0, 255, 255}), false, true, false, false},
        {"planar YUV", yuv_frame(16, 8, 120, 90, 200), false, true, false, true},
        {"prelenticular RGBA", rgba_frame(20, 10, {0, 0, 255, 255}), true, false, true, false},
        {"prelenticular YUV", yuv_frame(16, 8, 120, 90, 200), true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<ScriptedSource>(std::wstring(L"kind-") + std::wstring(c.what, c.what + 3));
        source->set_is_prelenticular(c.prelenticular);
        source->next = c.frame;
        show(source);
        EXPECT_EQ(r->playback_net() != nullptr, c.playback_net);
        EXPECT_EQ(r->prelenticular_net() != nullptr, c.prelenticular_net);
        auto net = c.prelenticular ? r->prelenticular_net() : r->playback_net();
        ASSERT_TRUE(net);
        std::shared_ptr<RenderTarget> target;
        EXPECT_EQ(net->get_named_place_render_target(L"RENDERER_VIEW", target), Completion);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->Texture()->Width(), unsigned(kOutWidth));
        target.reset();
        EXPECT_EQ(net->get_named_place_render_target(L"RGBA_VIEW", target) == Completion, c.rgba_view);
        if (c.rgba_view) {
            ASSERT_TRUE(target);
            EXPECT_EQ(target->Texture()->Width(), 16u);
            EXPECT_EQ(target->Texture()->Height(), 8u);
        }
    }
}

TEST_F(GlFrameCycleTest, AUyvyFrameOutsideTheRgbdPathDrawsNothing)
{
    auto source = std::make_shared<ScriptedSource>();
    auto frame = std::make_shared<Frame>(0, 0, 1000);
    frame->pixel_format = FRAME_PIX_FMT_UYVY422;
    frame->planes[FRAME_PLANE_UYVY] = std::make_shared<Image>(8, 4, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    source->next = frame;
    r->SetFrameSource(source, nullptr);
    r->pass();
    ASSERT_EQ(r->PreRender(), Completion);
    EXPECT_EQ(r->Render(), Failure);
    r->PostRender(true);
    EXPECT_FALSE(r->playback_net());
}

TEST_F(GlFrameCycleTest, TheCachedNetIsRebuiltOnlyWhenItsShapeChangesAndTargetsArePooledBySize)
{
    auto source = std::make_shared<ScriptedSource>();
    source->next = rgba_frame(20, 10, {10, 200, 10, 255});
    show(source);
    const auto first = r->playback_net();
    const int targets = r->targets_made;
    for (int i = 0; i < 3; ++i)
        r->pass();
    EXPECT_EQ(r->playback_net(), first) << "same layout and size: reused";

    source->next = rgba_frame(24, 12, {10, 200, 10, 255});
    r->pass();
    const auto resized = r->playback_net();
    EXPECT_NE(resized, first);
    EXPECT_EQ(r->targets_made, targets) << "the output-size target comes from the pool";

    auto parameters = std::make_shared<VariantMap>();
    (*parameters)[L"updateRequested"] = Variant(1, L"updateRequested");
    source->SetParameters(parameters);
    r->pass();
    const auto updated = r->playback_net();
    EXPECT_NE(updated, resized);
    std::shared_ptr<VariantMap> now;
    ASSERT_EQ(source->GetParameters(now), Completion);
    int32_t value = -1;
    ASSERT_TRUE(read_parameter(*now, L"updateRequested", value));
    EXPECT_EQ(value, 0);
    r->pass();
    EXPECT_EQ(r->playback_net(), updated) << "the request is honoured once";

    source->next = yuv_frame(24, 12, 120, 90, 200);
    r->pass();
    EXPECT_NE(r->playback_net(), updated) << "planar YUV changes the shape";
    EXPECT_EQ(r->targets_made, targets + 1) << "only the new RGBA_VIEW target";
}

TEST_F(GlFrameCycleTest, ReadbackAfterAVideoThenAStillOfTheSameLayoutReturnsTheStill)
{
    auto video = std::make_shared<ScriptedSource>(L"video.mp4");
    video->next = rgba_frame(20, 10, {220, 20, 20, 255});
    show(video);
    ASSERT_GT(pixels_near(read(L"RENDERER_VIEW"), {220, 20, 20}), 0);

    auto still = std::make_shared<ScriptedSource>(L"still.png");
    still->next = rgba_frame(20, 10, {20, 20, 220, 255});
    show(still);
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_GT(pixels_near(shown, {20, 20, 220}), 0);
    EXPECT_EQ(pixels_near(shown, {220, 20, 20}), 0) << "nothing of the video is left";
    const int video_pulls = video->pulls;
    r->pass();
    EXPECT_EQ(video->pulls, video_pulls) << "the old source is no longer pulled";
}

TEST_F(GlFrameCycleTest, AfterPlaybackAPrelenticularSourceIsReadFromItsOwnNet)
{
    auto quilt = std::make_shared<ScriptedSource>(L"quilt.png");
    quilt->next = rgba_frame(20, 10, {220, 20, 20, 255});
    show(quilt);
    auto flat = std::make_shared<ScriptedSource>(L"flat.png");
    flat->set_is_prelenticular(true);
    flat->next = rgba_frame(20, 10, {20, 220, 20, 255});
    show(flat);
    EXPECT_FALSE(r->playback_net());
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_EQ(pixels_near(shown, {20, 220, 20}), kOutWidth * kOutHeight) << "copied over the whole output";
}

TEST_F(GlFrameCycleTest, AConvertedStillAfterAVideoIsWhatTheReadbackReturns)
{
    auto video = std::make_shared<ScriptedSource>(L"video.mp4");
    video->next = rgba_frame(20, 10, {220, 20, 20, 255});
    show(video);
    ASSERT_TRUE(r->playback_net());

    std::shared_ptr<Texture> converted;
    EXPECT_EQ(r->ConvertQuiltToPrelenticular(nullptr, converted), ErrorInParams);
    ASSERT_EQ(r->ConvertQuiltToPrelenticular(rgba_frame(20, 10, {20, 20, 220, 255}), converted), Completion);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->Width(), unsigned(kOutWidth));
    EXPECT_EQ(converted->Height(), unsigned(kOutHeight));

    auto still = std::make_shared<ScriptedSource>(L"still.png");
    auto frame = rgba_frame(20, 10, {20, 20, 220, 255});
    frame->prelenticular_texture = converted;
    still->next = frame;
    show(still);
    EXPECT_TRUE(r->playback_net()) << "the video's net stays cached";
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_GT(pixels_near(shown, {20, 20, 220}), 0);
    EXPECT_EQ(pixels_near(shown, {220, 20, 20}), 0) << "not the video's stale picture";
}

} // namespace
