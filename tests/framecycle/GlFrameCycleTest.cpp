// The frame cycle of the OpenGL renderer on llvmpipe, driven client-style from the test thread:
// which net each frame kind builds, when a cached net is rebuilt, what a readback of a named
// place returns, and what the window shows after its source changes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>

#include "../renderer/RendererFakes.h"
#include "FrameCycleRendererFakes.h"
#include "GlFrameCycleFixture.h"
#include "YuvReference.h"
#include "graph/FilterNet.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "gpu/GpuRelease.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

using namespace framecycletest;
using renderertest::FakeService;
using renderertest::NullSink;
using renderertest::RecordingLogger;

namespace {

// The net is checked before the pixels: a quilt must build the playback net and leave the
// prelenticular one unset, and the readback has the output's size rather than the 20x10 of the
// frame.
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
    // read() itself expects its callback to run, so a place the net lacks must be answered with a
    // null image rather than with silence.
    EXPECT_EQ(read(L"RGBA_VIEW"), nullptr) << "a quilt's net has no such place";
    EXPECT_EQ(read(L""), nullptr);
}

TEST_F(GlFrameCycleTest, EachFrameKindBuildsItsNet)
{
    // After the frame and its prelenticular mark come the expected results: which of the two nets
    // exists after the show, and whether that net has an RGBA_VIEW place.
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
        // The source name takes the first three letters of the case, so "RGBA quilt" becomes
        // "kind-RGB"; both prelenticular cases are called "kind-pre".
        auto source = std::make_shared<ScriptedSource>(std::wstring(L"kind-") + std::wstring(c.what, c.what + 3));
        source->set_is_prelenticular(c.prelenticular);
        source->next = c.frame;
        show(source);
        // One renderer serves all the cases in turn, so the first prelenticular case also shows
        // that the playback net built for the YUV case before it is let go.
        EXPECT_EQ(r->playback_net() != nullptr, c.playback_net);
        EXPECT_EQ(r->prelenticular_net() != nullptr, c.prelenticular_net);
        auto net = c.prelenticular ? r->prelenticular_net() : r->playback_net();
        ASSERT_TRUE(net);
        std::shared_ptr<RenderTarget> target;
        EXPECT_EQ(net->get_named_place_render_target(L"RENDERER_VIEW", target), Completion);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->Texture()->Width(), unsigned(kOutWidth));
        // Emptied before the next lookup, otherwise the target of RENDERER_VIEW could pass for the
        // one of RGBA_VIEW in the assertion below.
        target.reset();
        EXPECT_EQ(net->get_named_place_render_target(L"RGBA_VIEW", target) == Completion, c.rgba_view);
        if (c.rgba_view) {
            ASSERT_TRUE(target);
            // RGBA_VIEW has the size of the YUV frame, 16x8, not that of the output: the
            // conversion to RGBA comes before any scaling.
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
    // UYVY packs two pixels into four bytes, so each RGBA texel of this plane carries a pair of
    // pixels.
    frame->planes[FRAME_PLANE_UYVY] = std::make_shared<Image>(8, 4, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    source->next = frame;
    r->SetFrameSource(source, nullptr);
    r->pass();
    // The second pass is run step by step because pass() discards what Render returns, and that
    // result is what the test is about. PostRender still follows the failed Render, which closes
    // the cycle that PreRender opened.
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
    // targets_made counts the calls of CreateRenderTarget. The later checks are all relative to
    // this one snapshot, so a target made by any of the rebuilds in between would show up in them.
    const int targets = r->targets_made;
    for (int i = 0; i < 3; ++i)
        r->pass();
    EXPECT_EQ(r->playback_net(), first) << "same layout and size: reused";

    // Only the frame size changes, from 20x10 to 24x12. That asks for a new net, while the output
    // keeps its size and its target can be taken over.
    source->next = rgba_frame(24, 12, {10, 200, 10, 255});
    r->pass();
    const auto resized = r->playback_net();
    EXPECT_NE(resized, first);
    EXPECT_EQ(r->targets_made, targets) << "the output-size target comes from the pool";

    auto parameters = std::make_shared<VariantMap>();
    (*parameters)[L"updateRequested"] = Variant(1, L"updateRequested");
    // The frame stays the same here, so a new net can only come from the request in the
    // parameters.
    source->SetParameters(parameters);
    r->pass();
    const auto updated = r->playback_net();
    EXPECT_NE(updated, resized);
    std::shared_ptr<VariantMap> now;
    ASSERT_EQ(source->GetParameters(now), Completion);
    // Starts at -1, so that the 0 expected below must really have been read from the map.
    int32_t value = -1;
    ASSERT_TRUE(read_parameter(*now, L"updateRequested", value));
    // Building the net sets the request back to 0. If it stayed at 1, each following pass would
    // build another net.
    EXPECT_EQ(value, 0);
    r->pass();
    EXPECT_EQ(r->playback_net(), updated) << "the request is honoured once";

    // Same 24x12 size as before, so only the change from RGBA to planar YUV can call for the new
    // net and its one additional target.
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
    // The still has the 20x10 size and RGBA layout of the video, so the cached net fits both and
    // nothing about its shape reveals that the source has changed. Only the colour tells whether
    // the net was run again for the still.
    still->next = rgba_frame(20, 10, {20, 20, 220, 255});
    show(still);
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_GT(pixels_near(shown, {20, 20, 220}), 0);
    EXPECT_EQ(pixels_near(shown, {220, 20, 20}), 0) << "nothing of the video is left";
    // Taken after the two passes of show() and the two of read(), by which time the change of
    // source is complete; one more pass must then leave the count alone.
    const int video_pulls = video->pulls;
    r->pass();
    EXPECT_EQ(video->pulls, video_pulls) << "the old source is no longer pulled";
}

// The quilt comes first so that a playback net exists when the prelenticular source takes over.
// That net has to be gone afterwards, or a readback could find the old red picture in its
// RENDERER_VIEW.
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
    // All 32 * 24 = 768 pixels must match, since a prelenticular picture is stretched from 20x10
    // over the output without being interleaved.
    EXPECT_EQ(pixels_near(shown, {20, 220, 20}), kOutWidth * kOutHeight) << "copied over the whole output";
}

// Here the playback net of the video survives, unlike after a prelenticular source, because a
// frame with a finished texture needs no net of its own kind. The readback therefore has two
// candidates for RENDERER_VIEW and must choose the finished picture.
TEST_F(GlFrameCycleTest, AConvertedStillAfterAVideoIsWhatTheReadbackReturns)
{
    auto video = std::make_shared<ScriptedSource>(L"video.mp4");
    video->next = rgba_frame(20, 10, {220, 20, 20, 255});
    show(video);
    ASSERT_TRUE(r->playback_net());

    std::shared_ptr<Texture> converted;
    EXPECT_EQ(r->ConvertQuiltToPrelenticular(nullptr, converted), ErrorInParams);
    // Converted between passes, while the video is still the source. The result already has the
    // output's size, so it can be shown without another trip through the lenticular net.
    ASSERT_EQ(r->ConvertQuiltToPrelenticular(rgba_frame(20, 10, {20, 20, 220, 255}), converted), Completion);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->Width(), unsigned(kOutWidth));
    EXPECT_EQ(converted->Height(), unsigned(kOutHeight));

    auto still = std::make_shared<ScriptedSource>(L"still.png");
    auto frame = rgba_frame(20, 10, {20, 20, 220, 255});
    // The finished texture travels on the frame beside its RGBA plane; with it set, the frame is
    // shown from the texture.
    frame->prelenticular_texture = converted;
    still->next = frame;
    show(still);
    EXPECT_TRUE(r->playback_net()) << "the video's net stays cached";
    const auto shown = read(L"RENDERER_VIEW");
    EXPECT_GT(pixels_near(shown, {20, 20, 220}), 0);
    EXPECT_EQ(pixels_near(shown, {220, 20, 20}), 0) << "not the video's stale picture";
}

} // namespace

namespace {

// A client texture of one colour, made in the renderer's context as a client's would be.
std::shared_ptr<Texture> client_texture(CountingRenderer& r, unsigned w, unsigned h, std::array<unsigned char, 4> c)
{
    // The texture can come back null; the upload is then skipped and the caller's assertion
    // reports it.
    auto texture = r.CreateTexture(w, h, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    std::vector<unsigned char> pixels(4 * w * h);
    // i counts bytes, four to a pixel, so each step writes one whole RGBA value.
    for (size_t i = 0; i < pixels.size(); i += 4)
        std::copy(c.begin(), c.end(), pixels.begin() + i);
    if (texture)
        texture->Update(0, 0, w, h, 4 * w, PF_RGBA, pixels.data(), 1, 1, 1.0f, ORGANIZATION_FRAME);
    return texture;
}

// NativeHandle points at the GL name, which is read out and widened for SetInteropQuiltTexture.
// The name is just a number and keeps nothing alive, so the caller must hold on to the texture for
// as long as the renderer draws from it.
unsigned long long gl_name(const std::shared_ptr<Texture>& texture)
{
    return *static_cast<unsigned*>(texture->NativeHandle());
}

TEST_F(GlFrameCycleTest, AClientTextureIsDrawnThroughOneCachedNetWhileThereIsNoSource)
{
    r->pass(); // the GL set-up
    const auto texture = client_texture(*r, 20, 10, {30, 200, 60, 255});
    ASSERT_TRUE(texture);
    // Passes the name with its format and size, as a client would. The local `texture` stays in
    // scope to the end of the test and keeps that name valid.
    ASSERT_EQ(r->SetInteropQuiltTexture(gl_name(texture), PF_RGBA, 20, 10, 1, 1, 1.0f, 1.0f), Completion);
    r->pass();
    const auto net = r->playback_net();
    ASSERT_TRUE(net);
    // Counted after the first pass with the texture, so the three passes that follow must manage
    // without a new net and without a new target.
    const int targets = r->targets_made;
    for (int i = 0; i < 3; ++i)
        r->pass();
    EXPECT_EQ(r->playback_net(), net) << "the same client texture keeps its net";
    EXPECT_EQ(r->targets_made, targets);
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {30, 200, 60}), 0);

    // A source, once set, is what the window shows.
    auto source = std::make_shared<ScriptedSource>();
    source->next = rgba_frame(20, 10, {200, 40, 40, 255});
    // The client texture is still set at this point. The new net and the red pixels show that a
    // source takes precedence over it.
    show(source);
    EXPECT_NE(r->playback_net(), net);
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {200, 40, 40}), 0);
}

// Tells accepted from refused formats by what Render returns. No source is set, so the client
// texture is all there is to draw.
TEST_F(GlFrameCycleTest, ClientTexturesOfFormatsThePassCannotSampleAreRefused)
{
    r->pass();
    const auto texture = client_texture(*r, 8, 8, {1, 2, 3, 255});
    // The texture itself is RGBA in both halves of the test; only the format named in the call
    // differs. The renderer must therefore decide by the format it is told.
    ASSERT_EQ(r->SetInteropQuiltTexture(gl_name(texture), PF_BGRA, 8, 8, 1, 1, 1.0f, 1.0f), Completion);
    EXPECT_EQ(r->Render(), Failure);
    EXPECT_FALSE(r->playback_net());
    // The whole list is compared, so this must be the one error logged so far.
    EXPECT_EQ(logger->texts(ILogger::Error),
              std::vector<std::wstring>{
                  L"Tried to interop a non-RGBA, non-RGBA_INTEGER, non-RGB10_A2 quilt -- not currently supported!"});
    // A refusal must not stick: a call with a usable format replaces the refused one, and the very
    // next Render succeeds.
    ASSERT_EQ(r->SetInteropQuiltTexture(gl_name(texture), PF_RGB10_A2, 8, 8, 1, 1, 1.0f, 1.0f), Completion);
    EXPECT_EQ(r->Render(), Completion);
    EXPECT_TRUE(r->playback_net());
}

TEST_F(GlFrameCycleTest, PooledObjectsAreSharedByEqualKeys)
{
    r->pass();
    // Equality of the returned pointers is the test: the pool hands out one shared object for
    // equal keys, so two users with the same key draw into and read from the same texture.
    const auto texture = r->PooledTexture(64, 32, PF_RGBA, 5, 9, 0.75f, ORGANIZATION_FRAME);
    ASSERT_TRUE(texture);
    EXPECT_EQ(r->PooledTexture(64, 32, PF_RGBA, 5, 9, 0.75f, ORGANIZATION_FRAME), texture);
    EXPECT_EQ(r->PooledTexture(64, 32, PF_RGBA, 5, 9, 0.7500001f, ORGANIZATION_FRAME), texture)
        << "the key prints the aspect as 0.75";
    // 0.751 survives the printing and gives another key, whereas 0.7500001 is rounded to 0.75.
    // Aspects that differ only beyond the printed digits thus share a texture.
    EXPECT_NE(r->PooledTexture(64, 32, PF_RGBA, 5, 9, 0.751f, ORGANIZATION_FRAME), texture);
    const auto buffer = r->PooledPixelBuffer(64, 32, 256);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(r->PooledPixelBuffer(64, 32, 256), buffer);
    // Width and height are equal, so the last argument alone must be enough to separate two
    // buffers.
    EXPECT_NE(r->PooledPixelBuffer(64, 32, 512), buffer);
}

} // namespace

namespace {

// The statistics line, drawn over what the pass showed when the window asks for it.
class GlStatisticsOverlayTest : public GlFrameCycleTest, public ::testing::WithParamInterface<bool> {};

// Brings its own view and renderer, because the 32x24 window of the fixture has no room for a line
// of text. Two passes are looked at: one that draws a frame, and one whose frame cannot be drawn.
TEST_P(GlStatisticsOverlayTest, IsDrawnOnlyWhenAskedForAndOnlyOverADrawnPass)
{
    const bool asked = GetParam();
    constexpr int w = 1400, h = 400;
    auto big_view = OpenGLView::create(0, 0, w, h, OpenGLView::PixelFormat{});
    ASSERT_TRUE(big_view);
    auto big = std::make_shared<CountingRenderer>(dependencies, std::make_shared<NullSink>(), true);
    auto init = std::make_shared<Initialization>();
    // Without a render thread the test thread runs the passes itself and can read the window in
    // the middle of one.
    init->threaded = false;
    init->gl_context = big_view->openGLContext();
    init->width = w;
    init->height = h;
    init->statistics_overlay = asked;
    ASSERT_EQ(big->Initialize(init), Completion);
    auto source = std::make_shared<ScriptedSource>();
    // A dark picture: no channel exceeds 90, so a pixel above 200 in all three channels cannot
    // come from the frame and must belong to the statistics.
    source->next = rgba_frame(20, 10, {20, 20, 90, 255});
    big->SetFrameSource(source, nullptr);
    big->pass();

    // White pixels in the corner where the line stands, read before the pass presents.
    const auto white_in_corner = [&] {
        std::vector<unsigned char> pixels(4u * w * h);
        big->ReadPixels(0, 0, w, h, 0x1908, 0x1401, pixels.data());
        int n = 0;
        // With h = 400 this covers rows 100 to 399, and x stays below 700, so the search takes in
        // the upper left part of the window.
        for (int y = h - 300; y < h; ++y) // rows count from the bottom
            for (int x = 0; x < w / 2; ++x) {
                const unsigned char* p = &pixels[4u * (y * w + x)];
                n += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        return n;
    };
    ASSERT_EQ(big->PreRender(), Completion);
    ASSERT_EQ(big->Render(), Completion);
    if (asked)
        EXPECT_GT(white_in_corner(), 100);
    else
        EXPECT_EQ(white_in_corner(), 0);
    big->PostRender(true);

    // Replaces the drawable frame but not the source. The pass before it drew and, when asked,
    // showed the line, so leftovers of either would be found by the count below.
    auto uyvy = std::make_shared<Frame>(0, 0, 1000);
    uyvy->pixel_format = 15; // UYVY422: nothing to draw outside the RGB-D path
    source->next = uyvy;
    ASSERT_EQ(big->PreRender(), Completion);
    EXPECT_EQ(big->Render(), Failure);
    EXPECT_EQ(white_in_corner(), 0) << "a pass that drew nothing shows no statistics";
    big->PostRender(true);

    // GL objects are released through a queue that belongs to the renderer's context. It is
    // emptied before Uninitialize and once more after it, both times while big_view still keeps
    // the context alive.
    service->execute_destructors_in_render_thread(big);
    EXPECT_EQ(big->Uninitialize(), Completion);
    service->execute_destructors_in_render_thread(big);
}

// Bool() runs the test with false and with true; the lambda turns these into readable suffixes for
// the test names.
INSTANTIATE_TEST_SUITE_P(GlOverlay, GlStatisticsOverlayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "asked" : "not_asked"; });

} // namespace

namespace {

// Parameters of a source marked RGB-D, with its depth beside its colour.
std::shared_ptr<ParameterMap> rgbd_parameters(float quilt_x, float quilt_y)
{
    // The sizes are taken as floats so that a test can also pass zero, a negative number, NaN or a
    // value far too large.
    auto map = std::make_shared<ParameterMap>();
    (*map)[L"isRGBD"] = Variant(1, L"isRGBD");
    (*map)[L"depth_loc"] = Variant(2, L"depth_loc");
    (*map)[L"quilt_size_x"] = Variant(quilt_x, L"quilt_size_x");
    (*map)[L"quilt_size_y"] = Variant(quilt_y, L"quilt_size_y");
    return map;
}

std::pair<unsigned, unsigned> place_size(const std::shared_ptr<FilterNet>& net, const std::wstring& place)
{
    std::shared_ptr<RenderTarget> target;
    // A missing net, an unknown place and a null target all become {0, 0}, which lets a test check
    // that a place is absent with the same comparison it uses for sizes.
    if (!net || net->get_named_place_render_target(place, target) != Completion || !target)
        return {0, 0};
    return {target->Texture()->Width(), target->Texture()->Height()};
}

TEST_F(GlFrameCycleTest, AnRgbdFrameIsTurnedIntoAQuiltOfTheSourcesQuiltSize)
{
    auto source = std::make_shared<ScriptedSource>(L"portrait-rgbd.png");
    // The quilt size comes from the source's parameters and differs from the 3840x2160 of the
    // frame, so a quilt that merely took over the frame's size would fail.
    source->SetParameters(rgbd_parameters(4096.0f, 4096.0f));
    source->next = rgba_frame(3840, 2160, {200, 120, 40, 255});
    show(source);
    const auto net = r->playback_net();
    ASSERT_TRUE(net);
    EXPECT_EQ(place_size(net, L"QUILT_VIEW"), std::make_pair(4096u, 4096u));
    EXPECT_EQ(place_size(net, L"RGBA_VIEW"), std::make_pair(0u, 0u)) << "an RGBA frame needs no YUV pass";
    EXPECT_EQ(place_size(net, L"RENDERER_VIEW"), std::make_pair(unsigned(kOutWidth), unsigned(kOutHeight)));

    // Reads an inner place of the net rather than the output, which shows that the quilt is really
    // drawn and not just allocated.
    const auto quilt = read(L"QUILT_VIEW");
    ASSERT_TRUE(quilt);
    EXPECT_EQ(quilt->Width(), 4096u);
    EXPECT_EQ(quilt->Height(), 4096u);
    EXPECT_GT(pixels_near(quilt, {200, 120, 40}), 0);
}

TEST_F(GlFrameCycleTest, APlanarYuvRgbdFrameIsConvertedWithItsMatrixBeforeItIsQuiltified)
{
    // A green that BT.601 would show as (41,179,63).
    const testsupport::Rgb8 colour{30, 160, 60};
    // The YUV values are computed from the wanted colour, so the expected result is known exactly.
    // The frame has to name the same matrix and range below, or the way back would not lead to
    // this colour.
    const auto yuv = testsupport::rgb_to_yuv8(colour, YUV_MATRIX_BT709, YUV_RANGE_LIMITED);
    auto source = std::make_shared<ScriptedSource>(L"clip-rgbd.mp4");
    source->SetParameters(rgbd_parameters(64.0f, 48.0f));
    source->next = yuv_frame(16, 8, uint8_t(yuv[0]), uint8_t(yuv[1]), uint8_t(yuv[2]));
    source->next->color_matrix = YUV_MATRIX_BT709;
    source->next->color_range = YUV_RANGE_LIMITED;
    show(source);
    const auto net = r->playback_net();
    // The two sizes give the order of the steps: conversion at the frame's 16x8 first, then the
    // quilt at the 64x48 of the parameters.
    EXPECT_EQ(place_size(net, L"RGBA_VIEW"), std::make_pair(16u, 8u));
    EXPECT_EQ(place_size(net, L"QUILT_VIEW"), std::make_pair(64u, 48u));

    const auto quilt = read(L"QUILT_VIEW");
    ASSERT_TRUE(quilt);
    int near = 0;
    testsupport::Rgb8 centre{};
    for (unsigned i = 0; i < quilt->Width() * quilt->Height(); ++i) {
        const unsigned char* p = quilt->ImageData() + 4 * i;
        const testsupport::Rgb8 shown{p[0], p[1], p[2]};
        // The BT.601 reading is already 19 off in green (179 against 160), so a limit of 6 absorbs
        // rounding but does not let the wrong matrix through.
        near += testsupport::rgb_distance(shown, colour) <= 6;
        // For 64x48 this is 64 * 24 + 32 = 1568, the pixel in the middle. It is used only in the
        // failure message.
        if (i == quilt->Width() * (quilt->Height() / 2) + quilt->Width() / 2)
            centre = shown;
    }
    // More than half of the 3072 pixels, that is over 1536, must show the colour; the rest is left
    // open for the edges of the views.
    EXPECT_GT(near, int(quilt->Width() * quilt->Height()) / 2)
        << "the quilt's centre shows (" << centre[0] << "," << centre[1] << "," << centre[2] << ")";
}

TEST_F(GlFrameCycleTest, UnusableQuiltSizesFromOutsideFallBackToTheUsualQuilt)
{
    struct Case {
        const char* what;
        float x, y;
        std::pair<unsigned, unsigned> quilt;
    };
    // Zero, negative numbers and NaN give 4096 on that axis, while a number that is too large is
    // cut to 16384. The last case keeps its 32, so one unusable axis leaves the other as it was
    // asked for.
    const Case cases[] = {
        {"zero", 0.0f, 0.0f, {4096, 4096}},
        {"negative and NaN", -5.0f, std::nanf(""), {4096, 4096}},
        {"beyond an image", 1e9f, 32.0f, {16384, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<ScriptedSource>(std::wstring(L"rgbd-") + std::wstring(c.what, c.what + 4));
        source->SetParameters(rgbd_parameters(c.x, c.y));
        source->next = rgba_frame(8, 4, {1, 2, 3, 255});
        show(source, 1);
        EXPECT_EQ(place_size(r->playback_net(), L"QUILT_VIEW"), c.quilt);
    }
}

// A still RGB-D source that converts its picture once, on its first pull, as the still-image
// source does, and then answers with the finished texture.
class ConvertingSource : public ScriptedSource {
public:
    using ScriptedSource::ScriptedSource;
    // The renderer calls this during a pass, so the conversion runs in the middle of the frame
    // cycle it belongs to.
    Results get_frame(std::shared_ptr<IFrameSourceRenderer> renderer, std::shared_ptr<Frame>& frame) override
    {
        if (!converted) {
            converted = rgba_frame(40, 20, {30, 200, 90, 255});
            std::shared_ptr<Texture> texture;
            // The outcome is kept in `result` because get_frame answers Completion either way.
            // shared_from_this needs the source to be owned by a shared_ptr, as it is when made
            // with make_shared.
            result = renderer->ConvertRGBDToPrelenticular(shared_from_this(), converted, texture);
            converted->prelenticular_texture = texture;
        }
        // The same Frame object is handed out on each pull, finished texture included, so nothing
        // is converted again.
        frame = converted;
        return Completion;
    }
    std::shared_ptr<Frame> converted;
    // Starts as Failure, so a source that was never pulled cannot look like a successful
    // conversion.
    Results result = Failure;
};

TEST_F(GlFrameCycleTest, AConvertedRgbdStillShowsItsPictureAndItsQuiltCanBeRead)
{
    auto source = std::make_shared<ConvertingSource>(L"still-rgbd.png");
    source->SetParameters(rgbd_parameters(96.0f, 64.0f));
    show(source);
    EXPECT_EQ(source->result, Completion);
    ASSERT_TRUE(source->converted->prelenticular_texture);
    EXPECT_EQ(source->converted->prelenticular_texture->Width(), unsigned(kOutWidth));
    EXPECT_FALSE(r->playback_net()) << "a finished picture is drawn as it is";

    // No playback net exists, so the quilt has to come from the conversion. Its 96x64 is the size
    // in the parameters and differs from both the 40x20 frame and the output.
    const auto quilt = read(L"QUILT_VIEW");
    ASSERT_TRUE(quilt);
    EXPECT_EQ(quilt->Width(), 96u);
    EXPECT_EQ(quilt->Height(), 64u);
    EXPECT_GT(pixels_near(quilt, {30, 200, 90}), 0);
    EXPECT_GT(pixels_near(read(L"RENDERER_VIEW"), {30, 200, 90}), 0);
}

TEST_F(GlFrameCycleTest, ConvertingAnRgbdFrameNeedsTheSourceTheFrameAndItsParameters)
{
    // The conversions below are called outside a frame cycle, so one pass runs first to set up GL.
    r->pass();
    auto source = std::make_shared<ScriptedSource>();
    const auto frame = rgba_frame(8, 4, {1, 2, 3, 255});
    std::shared_ptr<Texture> out;
    EXPECT_EQ(r->ConvertRGBDToPrelenticular(nullptr, frame, out), ErrorInParams);
    EXPECT_EQ(r->ConvertRGBDToPrelenticular(source, nullptr, out), ErrorInParams);
    EXPECT_EQ(r->ConvertRGBDToPrelenticular(source, frame, out), ErrorInParams) << "no parameter map";
    // All three refusals share `out`, so this one check shows that none of them wrote to it.
    EXPECT_FALSE(out);
}

} // namespace

namespace {

// The order is what counts: uninitialize, drop the last reference to the texture, delete the
// context, and only then run the queue. Were the queue run before the view is reset, the context
// would still exist and the release would simply succeed.
TEST_F(GlFrameCycleTest, ReleasesLeftForAContextItsWindowDeletedAreDropped)
{
    r->pass();
    auto texture = r->CreateTexture(8, 8, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_TRUE(texture);
    ASSERT_EQ(r->Uninitialize(), Completion);
    texture.reset(); // its release is queued for a context that is about to go
    view.reset();    // the window deletes its context
    // Must not make the deleted context current (ASan reports the use after free otherwise).
    service->execute_destructors_in_render_thread(r);
}

} // namespace
