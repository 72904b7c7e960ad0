// Frames into textures: what is made once and what is uploaded every frame, the hand-off to the
// renderer with the quilt layout, release, and the playback progress. Recording fakes, no GL.
#include <gtest/gtest.h>

#include "FilterFakes.h"
#include "ParamName.h"

using namespace filtertest;

namespace {

// A source place in a net without transitions, for binding frames into textures with no pass run
// and nothing drawn. The renderer records which textures were made and which are bound, and the
// net keeps the ones it can use again.
struct Binding {
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<FilterPlace> place = std::make_shared<FilterPlace>(source, L"");
    std::shared_ptr<FilterNet> net = std::make_shared<FilterNet>(place);

    // Hands the frame straight to the binding step instead of pulling it, so source->frame plays
    // no part. The source still matters, because its layout values are read during the binding.
    Results bind(const std::shared_ptr<Frame>& frame) { return place->frame_based_bind_source(frame, net, renderer); }
};

} // namespace

TEST(FrameBinding, PlanarYuvMakesThreeTexturesOnceAndUploadsEveryFrame)
{
    for (const int32_t format : {FRAME_PIX_FMT_YUV420P, FRAME_PIX_FMT_YUVJ420P}) {
        // A fresh net for each format: one net keeps its textures, so the second format would
        // otherwise find those of the first and the count of three would not hold.
        Binding b;
        ASSERT_EQ(b.bind(cpu_frame(format)), Completion);
        ASSERT_EQ(b.renderer->created.size(), 3u) << format;
        for (const auto& t : b.renderer->created) {
            EXPECT_EQ(t->Format(), PF_RED);
            EXPECT_EQ(t->uploads.size(), 1u);
        }
        EXPECT_EQ(b.renderer->created[0]->Width(), 8u);
        // 4:2:0 halves the chroma planes, so a luma width of 8 gives 8 / 2 = 4 here.
        EXPECT_EQ(b.renderer->created[1]->Width(), 4u);
        EXPECT_EQ(b.renderer->y, b.net->textures.y);
        EXPECT_EQ(b.renderer->v, b.net->textures.v);

        // A second frame of the same size and format must fill the existing three textures again,
        // which takes each from one upload to two.
        ASSERT_EQ(b.bind(cpu_frame(format)), Completion);
        EXPECT_EQ(b.renderer->created.size(), 3u) << "no texture for the second frame";
        for (const auto& t : b.renderer->created)
            EXPECT_EQ(t->uploads.size(), 2u);

        // Unbinding clears only what the renderer points at. The textures belong to the net and
        // stay there for the next frame.
        b.place->unbind(b.net, b.renderer, FilterPlaceBind_Input);
        EXPECT_FALSE(b.renderer->y);
        EXPECT_FALSE(b.renderer->u);
        EXPECT_TRUE(b.net->textures.y) << "the net keeps its textures";
    }
}

struct MadeCase {
    const char* name;
    int32_t format;
    ::Organization organization;
    // The image's height and the height expected of the texture. An interlaced image gives a
    // texture of one field, half the rows rounded down: 1080 / 2 = 540, and 1081 / 2 = 540 as
    // well.
    unsigned height, made_height;
    PixelFormats made_format;
    ::Organization made_organization;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const MadeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameBindingMade : public testing::TestWithParam<MadeCase> {};

TEST_P(FrameBindingMade, TextureTakesTheFieldSizeAndFormat)
{
    const auto& c = GetParam();
    Binding b;
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = c.format;
    // The plane says PF_RGBA in every case, the BGRA one included, so a BGRA texture can only come
    // from the frame's pixel_format.
    frame->planes[FRAME_PLANE_RGBA] = plane(16, c.height, PF_RGBA, c.organization, 5, 9, 0.75f);
    ASSERT_EQ(b.bind(frame), Completion);
    ASSERT_EQ(b.renderer->created.size(), 1u);
    const auto& t = *b.renderer->created[0];
    EXPECT_EQ(t.Height(), c.made_height);
    EXPECT_EQ(t.Format(), c.made_format);
    EXPECT_EQ(t.Organization(), c.made_organization);
    EXPECT_EQ(t.Columns(), 5u);
    ASSERT_EQ(t.uploads.size(), 1u);
    EXPECT_EQ(t.uploads[0].format, c.made_format) << "uploaded in the texture's own format";
    EXPECT_EQ(t.uploads[0].organization, c.organization) << "with the image's organisation";
}

// The interlaced cases turn into a texture of the matching single field, while an image that
// already is a single field keeps its 540 rows and is not halved again.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameBindingMade,
    testing::Values(
        MadeCase{"Rgba", FRAME_PIX_FMT_RGBA, ORGANIZATION_FRAME, 1080, 1080, PF_RGBA, ORGANIZATION_FRAME},
        MadeCase{"Bgra", FRAME_PIX_FMT_BGRA, ORGANIZATION_FRAME, 1080, 1080, PF_BGRA, ORGANIZATION_FRAME},
        MadeCase{"InterlacedTop", FRAME_PIX_FMT_RGBA, ORGANIZATION_INTERLACED_TOP, 1080, 540, PF_RGBA,
                 ORGANIZATION_FIELD_TOP},
        MadeCase{"InterlacedBottom", FRAME_PIX_FMT_RGBA, ORGANIZATION_INTERLACED_BOTTOM, 1081, 540, PF_RGBA,
                 ORGANIZATION_FIELD_BOTTOM},
        MadeCase{"SingleField", FRAME_PIX_FMT_RGBA, ORGANIZATION_FIELD_TOP, 540, 540, PF_RGBA,
                 ORGANIZATION_FIELD_TOP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameBinding, HapFrameWithAnAlphaPlaneIsNotBound)
{
    Binding b;
    auto frame = cpu_frame(FRAME_PIX_FMT_RGB0);
    frame->planes[FRAME_PLANE_HAP_ALPHA] = plane(8, 4, PF_RGTC1);
    // The frame is refused as a whole before any texture is made, so nothing is left half bound on
    // the renderer or held by the place.
    EXPECT_EQ(b.bind(frame), ErrorInParams);
    EXPECT_TRUE(b.renderer->created.empty());
    EXPECT_FALSE(b.renderer->rgba);
    EXPECT_FALSE(b.place->current_frame());

    // The same frame binds once this plane is gone, which shows that the alpha plane alone caused
    // the refusal.
    frame->planes[FRAME_PLANE_HAP_ALPHA].reset();
    ASSERT_EQ(b.bind(frame), Completion);
    ASSERT_EQ(b.renderer->created.size(), 1u);
    EXPECT_EQ(b.renderer->created[0]->Format(), PF_DXT1);
    EXPECT_EQ(b.renderer->rgba, b.renderer->created[0]);
}

TEST(FrameBinding, TextureFrameLendsItsPrelenticularTextureFirst)
{
    Binding b;
    auto own = std::make_shared<FakeTexture>(8, 8, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    auto frame = std::make_shared<Frame>(own);
    ASSERT_EQ(b.bind(frame), Completion);
    EXPECT_EQ(b.renderer->rgba, own);
    auto interleaved = std::make_shared<FakeTexture>(8, 8, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
    // Added to a frame that has already been bound once, so the choice between the two textures
    // has to be made again at each bind.
    frame->prelenticular_texture = interleaved;
    ASSERT_EQ(b.bind(frame), Completion);
    EXPECT_EQ(b.renderer->rgba, interleaved);
    EXPECT_TRUE(b.renderer->created.empty()) << "texture frames are bound without copying";
    EXPECT_TRUE(own->uploads.empty());
}

TEST(FrameBinding, TheSourcesLayoutBeatsTheTextures)
{
    Binding b;
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    frame->planes[FRAME_PLANE_RGBA] = plane(16, 16, PF_RGBA, ORGANIZATION_FRAME, 4, 8, 1.5f);
    // The source has no layout of its own yet, so the columns, rows and aspect of the picture
    // reach the renderer: 4, 8 and 1.5.
    ASSERT_EQ(b.bind(frame), Completion);
    EXPECT_EQ(b.renderer->vx, 4);
    EXPECT_EQ(b.renderer->vy, 8);
    EXPECT_FLOAT_EQ(b.renderer->aspect, 1.5f);

    // From here the source has its own values. The frame is the same, so the change to 5, 9 and
    // 0.75 can come only from the source.
    b.source->set_cols(5);
    b.source->set_rows(9);
    b.source->set_aspect(0.75f);
    ASSERT_EQ(b.bind(frame), Completion);
    EXPECT_EQ(b.renderer->vx, 5);
    EXPECT_EQ(b.renderer->vy, 9);
    EXPECT_FLOAT_EQ(b.renderer->aspect, 0.75f);
}

TEST(FrameBinding, FrameWithoutASummaryChangesNeitherLayoutNorProgress)
{
    Binding b;
    // A marker value: if the bind worked out progress from the frame's times, it would overwrite
    // the 42.
    b.net->set_progress(42.0f);
    auto frame = std::make_shared<Frame>(0, 1000, 2000);
    // A frame with neither planes nor a pixel format is accepted but not kept as the current
    // frame, whereas a null frame is an error.
    ASSERT_EQ(b.bind(frame), Completion);
    float progress = 0;
    b.net->get_progress(progress);
    EXPECT_FLOAT_EQ(progress, 42.0f);
    EXPECT_FLOAT_EQ(b.renderer->aspect, 0.0f);
    EXPECT_FALSE(b.place->current_frame());
    EXPECT_EQ(b.bind(nullptr), ErrorInParams);
}

struct ProgressCase {
    // Times in milliseconds. Position and playlist describe the whole playlist and take precedence
    // over pts and duration, which describe the single medium.
    int64_t pts, duration, position, playlist;
    // Expected progress in percent, from 0 to 100.
    float progress;
};

// Printed in test names and failure messages as what it is, not as its bytes.
[[maybe_unused]] void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << "pts " << c.pts << " duration " << c.duration << " position " << c.position << " playlist " << c.playlist;
}

class FrameBindingProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(FrameBindingProgress, FromThePlaylistElseTheMedium)
{
    const auto& c = GetParam();
    Binding b;
    auto frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    frame->pts_ms = c.pts;
    frame->duration_ms = c.duration;
    frame->playlist_position_ms = c.position;
    frame->playlist_duration_ms = c.playlist;
    ASSERT_EQ(b.bind(frame), Completion);
    // Starts outside the valid range, so the case that expects 0 fails if get_progress writes
    // nothing.
    float progress = -1;
    b.net->get_progress(progress);
    EXPECT_FLOAT_EQ(progress, c.progress);
}

// With a playlist length, 30000 / 60000 gives 50 although the medium alone would give 25. A
// playlist length of -1 or 0 falls back to 5000 / 20000 = 25, which also avoids dividing by zero.
// With no known times at all the result is 0.
INSTANTIATE_TEST_SUITE_P(Cases, FrameBindingProgress,
                         testing::Values(ProgressCase{5000, 20000, 30000, 60000, 50.0f},
                                         ProgressCase{5000, 20000, -1, -1, 25.0f},
                                         ProgressCase{5000, 20000, 0, 0, 25.0f},
                                         ProgressCase{-1, -1, -1, -1, 0.0f}), testsupport::ParamName());

// RGB-D net: source -> pass -> "RGBA_VIEW" -> pass -> "QUILT_VIEW". The render-target input
// takes over the net's RGBA texture; the upload texture must survive it.
TEST(FrameBinding, RenderTargetInputDoesNotCostTheUploadTexture)
{
    auto renderer = std::make_shared<FakeRenderer>();
    auto source = std::make_shared<FakeSource>();
    source->frame = cpu_frame(FRAME_PIX_FMT_RGBA);
    auto entry = std::make_shared<FilterPlace>(source, L"");
    auto rgba_view = std::make_shared<FilterPlace>(std::make_shared<FakeRenderTarget>(8, 4), L"RGBA_VIEW");
    auto quilt_view = std::make_shared<FilterPlace>(std::make_shared<FakeRenderTarget>(8, 4), L"QUILT_VIEW");
    link(entry, std::make_shared<FilterTransition>(L""), {rgba_view});
    link(rgba_view, std::make_shared<FilterTransition>(L""), {quilt_view});
    auto net = std::make_shared<FilterNet>(entry);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(net->execute(renderer), Completion);
    // If the second pass replaced the net's only reference to the upload texture, each run would
    // have to make a new one and this count would be 4.
    ASSERT_EQ(renderer->created.size(), 1u);
    EXPECT_EQ(renderer->created[0]->uploads.size(), 4u);
    // Four runs of two passes each give 4 * 2 = 8 draws, while only the first pass uploads, hence
    // the 4 uploads above.
    EXPECT_EQ(renderer->draws.size(), 8u);
    EXPECT_EQ(renderer->draws[0].rgba, renderer->created[0]);
}
