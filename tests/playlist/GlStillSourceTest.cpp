// Still images shown through a client-driven renderer on llvmpipe, on a frame-counted clock of
// one tick a second ticked by hand.
#include <malloc.h>

#include <cstring>
#include <functional>
#include <thread>

#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionLenticular.h"
#include "graph/FilterTransitionRGBD.h"
#include "gpu/Initialization.h"
#include "linux/OpenGLView.h"

#include "GLTestKit.h"
#include "GlStillRig.h"
#include "ProcessFigures.h"
#include "IdleSource.h"
#include "PlaylistFakes.h"
#include "RecordingLogger.h"
#include "shell/ClassFactory.h"

namespace {

using playlisttest::GlStillRig;

// Freed memory goes back first, as the program gives it back at its quiet moments: what is left
// is what is still held.
double trimmed_resident_mb()
{
    malloc_trim(0);
    return testsupport::process_figures(getpid()).rss_mb;
}

class GlStillSource : public GlStillRig {
protected:
    std::shared_ptr<IFrameSource> still(const std::string& name, std::shared_ptr<ParameterMap> parameters = nullptr,
                                        unsigned w = 8, unsigned h = 6)
    {
        const auto path = save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, w, h), name);
        std::shared_ptr<IFrameSource> source;
        EXPECT_EQ(StillFrameSource::instance(path.string(), source), Completion);
        if (source && parameters)
            source->SetParameters(parameters);
        return source;
    }
    std::shared_ptr<Frame> frame_of(IFrameSource& source)
    {
        std::shared_ptr<Frame> frame;
        source.get_frame(r, frame);
        return frame;
    }
};

TEST_F(GlStillSource, ShownForTwentySecondsByDefault)
{
    auto source = still("plain.png");
    r->SetFrameSource(source, nullptr);
    r->pass(); // the first request starts the showing
    EXPECT_EQ(passes_until_done(40), 20);
    float rate = 0;
    source->video_frame_rate(rate);
    EXPECT_FLOAT_EQ(rate, 1.0f);
}

// The software rasterizer keeps the scenes a context binned last, with the textures they drew
// from, until it bins as many more: once a large quilt still has gone and the renderer rests,
// its texture goes back too.
TEST_F(GlStillSource, AStillThatWentLeavesNoTextureInTheDriverOnceTheRendererRests)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps what was freed";
#endif
    const auto show_and_rest = [&](const std::string& name, unsigned side) {
        r->SetFrameSource(still(name, map_of({{L"durationMS", 1000}}), side, side), nullptr);
        ASSERT_GT(passes_until_done(5), 0);
        step(2);
        service->execute_destructors_in_render_thread(r);
        ASSERT_TRUE(r->take_let_go()) << "the renderer lost its last source";
        r->release_driver_scenes();
        service->execute_destructors_in_render_thread(r);
    };
    show_and_rest("warm_qs2x2a1.png", 64); // programs and first costs
    const double before = trimmed_resident_mb();
    show_and_rest("large_qs2x2a1.png", 4096); // a texture of 64 MiB
    EXPECT_EQ(r->live_textures(4096, 4096), 0u) << "the renderer or the still kept its texture";
    EXPECT_LT(trimmed_resident_mb(), before + 32) << "the still's texture stayed";
}

TEST_F(GlStillSource, AShowingTimeOfZeroEndsAtOnce)
{
    auto source = still("zero.png", map_of({{L"durationMS", 0}}));
    r->SetFrameSource(source, nullptr);
    r->pass();
    r->pass();
    EXPECT_FALSE(r->current_source());
}

TEST_F(GlStillSource, QuiltsAndRgbdAreConvertedOncePlainImagesNever)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const wchar_t*, int>> parameters;
        int quilt, rgbd;
    };
    const Case cases[] = {
        {"plain_qs1x1a1.png", {}, 0, 0}, // an untagged name is a 5 x 9 quilt
        {"quilt_qs2x2a1.png", {}, 1, 0},
        {"depth_qs1x1a1.png", {{L"isRGBD", 1}}, 0, 1},
        {"skipped_qs2x2a1.png", {{L"skipPrelenticular", 1}}, 0, 0},
        {"skipped_depth.png", {{L"isRGBD", 1}, {L"skipPrelenticular", 1}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r->quilt_conversions = 0;
        r->rgbd_conversions = 0;
        auto map = std::make_shared<ParameterMap>();
        for (const auto& [key, value] : c.parameters)
            (*map)[key] = Variant(value, key);
        auto source = still(c.name, map);
        r->SetFrameSource(source, nullptr);
        step(5);
        EXPECT_EQ(r->quilt_conversions, c.quilt);
        EXPECT_EQ(r->rgbd_conversions, c.rgbd);
        const auto frame = frame_of(*source);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Type(), 2);
        EXPECT_EQ(frame->pixel_format, FRAME_PIX_FMT_RGBA);
        EXPECT_EQ(frame->prelenticular_texture != nullptr, c.quilt + c.rgbd > 0);
    }
}

// An RGB-D still's quilt is as large as the route asks (8192 x 8192 by default): once converted
// it keeps no depth buffer, and it goes as soon as another picture is drawn, not only once
// nothing is shown.
TEST_F(GlStillSource, AnRgbdConversionsQuiltKeepsNoDepthAndGoesWhenAnotherPictureIsDrawn)
{
    constexpr unsigned kQuilt = 96;
    auto map = map_of({{L"isRGBD", 1}, {L"cols", 2}, {L"rows", 2}, {L"depth_loc", 2}});
    for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
        (*map)[key] = Variant(float(kQuilt), key);
    auto rgbd = still("depth_qs1x1a1.png", map, 16, 8);
    r->SetFrameSource(rgbd, nullptr);
    step(2);
    ASSERT_EQ(r->rgbd_conversions, 1);
    std::weak_ptr<RenderTarget> quilt;
    {
        const auto quilts = r->live_targets(kQuilt, kQuilt);
        ASSERT_EQ(quilts.size(), 1u) << "the shown still's quilt stays readable";
        quilts.front()->Bind();
        EXPECT_EQ(testsupport::bound_depth_buffer(), 0u) << "the finished quilt kept its depth buffer";
        quilts.front()->Unbind();
        quilt = quilts.front();
    }

    // A plain still drawn through the playback net; the RGB-D source is still held here.
    auto plain = still("plain_qs1x1a1.png");
    r->SetFrameSource(plain, nullptr);
    step(2);
    EXPECT_TRUE(quilt.expired()) << "the renderer holds an RGB-D quilt no longer shown";
}

// Nets rebuilt for other pictures leave no targets of theirs in the renderer's pool.
TEST_F(GlStillSource, ThePoolKeepsNoTargetOfANetGone)
{
    constexpr unsigned kQuilt = 88;
    auto map = map_of({{L"isRGBD", 1}, {L"skipPrelenticular", 1}, {L"cols", 2}, {L"rows", 2}, {L"depth_loc", 2}});
    for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
        (*map)[key] = Variant(float(kQuilt), key);
    auto rgbd = still("unconverted_depth.png", map, 16, 8);
    r->SetFrameSource(rgbd, nullptr);
    step(2);
    ASSERT_EQ(r->rgbd_conversions, 0);
    ASSERT_EQ(r->live_targets(kQuilt, kQuilt).size(), 1u) << "the playback net draws the quilt each pass";
    auto plain = still("plain_qs1x1a1.png");
    r->SetFrameSource(plain, nullptr);
    step(2);
    EXPECT_EQ(r->live_targets(kQuilt, kQuilt).size(), 0u) << "the pool kept the quilt of a net gone";
}

TEST_F(GlStillSource, AnUpdateRequestRebuildsAtTheNextRequest)
{
    auto source = still("quilt_qs2x2a1.png");
    r->SetFrameSource(source, nullptr);
    step(2);
    const int textures = r->textures, conversions = r->quilt_conversions;
    auto plain = map_of({{L"zoom", 2}});
    source->SetParameters(plain);
    step(2);
    EXPECT_EQ(r->textures, textures) << "other changes only replace the map";
    source->SetParameters(map_of({{L"updateRequested", 1}}));
    EXPECT_EQ(r->textures, textures) << "the request thread leaves the texture to the render thread";
    step(1);
    EXPECT_EQ(r->textures, textures + 1);
    EXPECT_EQ(r->quilt_conversions, conversions + 1);
    std::shared_ptr<ParameterMap> now;
    source->GetParameters(now);
    int32_t requested = -1;
    read_parameter(*now, L"updateRequested", requested);
    EXPECT_EQ(requested, 0) << "the renderer stores 0 back";

    // Sent from another thread while the render thread pulls.
    std::thread request([&] { source->SetParameters(map_of({{L"updateRequested", 1}})); });
    for (int i = 0; i < 3; ++i)
        step();
    request.join();
    step();
    EXPECT_EQ(r->textures, textures + 2);
}

TEST_F(GlStillSource, APauseLengthensTheShowing)
{
    auto source = still("paused.png", map_of({{L"durationMS", 10000}}));
    r->SetFrameSource(source, nullptr);
    r->pass();
    step(2);
    ASSERT_EQ(r->WorkItem_TransportControlPause(), Completion);
    step(3);
    const auto paused_frame = frame_of(*source);
    ASSERT_TRUE(paused_frame);
    EXPECT_EQ(paused_frame->pts_ms, 2000) << "the paused frame keeps its last time stamp";
    bool paused = false;
    EXPECT_EQ(r->WorkItem_TransportControlTogglePause(paused), Completion);
    EXPECT_FALSE(paused);
    // The frame-counted clock does not stand still during the pause; the paused time is taken
    // off once the source resumes.
    EXPECT_EQ(passes_until_done(20), 8) << "10 s of showing plus the 3 s pause";
}

TEST_F(GlStillSource, AnImageInMemoryIsShownWithoutAFile)
{
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(StillFrameSource::instance(Image::CreatePattern(IMAGE_PATTERN_WHITE, 6, 4), source), Completion);
    source->SetParameters(map_of({{L"durationMS", 3000}}));
    r->SetFrameSource(source, nullptr);
    r->pass();
    const auto frame = frame_of(*source);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->source_texture);
    EXPECT_EQ(frame->source_texture->Width(), 6u);
    EXPECT_EQ(passes_until_done(10), 3);
}

TEST_F(GlStillSource, ARemoteStillEqualsTheLocalFileAndTakesItsLayoutFromTheUri)
{
    auto cache = std::make_shared<playlisttest::FakeFileCache>();
    const auto png = save(Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 20, 18), "bars.png");
    for (const std::string format : {"png", "tga", "tif", "gif", "bmp", "jpg"}) {
        SCOPED_TRACE(format);
        const auto local = dir.path() / ("local_qs5x9." + format);
        ASSERT_TRUE(convert(png, local));
        const auto copy = dir.path() / ("9a8b7c6d5e_" + format); // the cache's digest name
        std::filesystem::copy_file(local, copy, std::filesystem::copy_options::overwrite_existing);
        const std::wstring uri = L"http://127.0.0.1:8080/media/remote_qs5x9." + utf8_to_wide_lossy(format);
        cache->map(uri, copy);
        std::shared_ptr<IFrameSource> remote, near;
        ASSERT_EQ(StillFrameSource::instance(wide_to_utf8_lossy(uri), remote, cache), Completion);
        ASSERT_EQ(StillFrameSource::instance(local.string(), near, cache), Completion);
        std::shared_ptr<Frame> frames[2];
        int k = 0;
        for (auto& source : {remote, near}) {
            source->SetParameters(map_of({{L"skipPrelenticular", 1}}));
            ASSERT_EQ(source->final_construct(cache), Completion);
            ASSERT_EQ(static_cast<StillFrameSource&>(*source).load_frames(r), Completion);
            frames[k++] = frame_of(*source);
        }
        ASSERT_TRUE(frames[0] && frames[1]);
        const auto& texture = frames[0]->source_texture;
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->Columns(), 5u);
        EXPECT_EQ(texture->Rows(), 9u);
        EXPECT_FLOAT_EQ(Image::PercentDifference(read(texture), read(frames[1]->source_texture)), 0.0f);
    }
}

// A source that looks at the renderer's parameters while it is being started.
class AskingSource : public testsupport::IdleSourceOf<IFrameSource> {
public:
    Results play(std::shared_ptr<IFrameSourceRenderer> renderer) override
    {
        std::dynamic_pointer_cast<Renderer>(renderer)->GetParameters(seen);
        return Completion;
    }
    std::shared_ptr<ParameterMap> seen;
};

TEST_F(GlStillSource, ASourceBeingStartedIsTheOneWhoseParametersTheRendererGives)
{
    auto first = std::make_shared<AskingSource>(), second = std::make_shared<AskingSource>();
    first->SetParameters(map_of({{L"zoom", 1}}));
    second->SetParameters(map_of({{L"zoom", 2}}));
    r->SetFrameSource(first, nullptr);
    r->pass();
    r->SetFrameSource(second, nullptr); // a still converts itself inside its play
    std::shared_ptr<ParameterMap> own;
    second->GetParameters(own);
    EXPECT_EQ(second->seen, own);
    r->pass();
    std::shared_ptr<ParameterMap> now;
    EXPECT_EQ(r->GetParameters(now), Completion);
    EXPECT_EQ(now, own);
}


// An RGB-D still of 3 x 3 views in a 1024 x 1024 quilt: drawn three views a pass.
class GlRgbdStill : public GlStillSource {
protected:
    static constexpr unsigned kQuilt = 1024;
    std::shared_ptr<IFrameSource> rgbd_still(const std::string& name, unsigned quilt = kQuilt)
    {
        auto map = map_of({{L"isRGBD", 1}, {L"cols", 3}, {L"rows", 3}, {L"depth_loc", 2}, {L"durationMS", 5000}});
        for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
            (*map)[key] = Variant(float(quilt), key);
        return still(name, map, 64, 32);
    }
    // Passes (a tick before each) until a conversion made its picture, at most `limit`: how many.
    int passes_until_converted(int limit)
    {
        for (int i = 1; i <= limit; ++i) {
            step();
            if (r->rgbd_done)
                return i;
        }
        return -1;
    }
    // What a readback of the window gets, asked before a pass and answered in the next.
    std::shared_ptr<Image> read_back()
    {
        std::shared_ptr<Image> got;
        EXPECT_EQ(r->Readback([&](std::shared_ptr<Image> image) { got = std::move(image); }, L"RENDERER_VIEW"),
                  Pending);
        step(2);
        return got;
    }
    // Passes until a conversion under way made its picture, at most `limit`: how many. No pass
    // before it presents, and a readback asked in the second pass is answered before it, with
    // `kept`.
    int converted_while_kept(const std::shared_ptr<Image>& kept, int limit)
    {
        r->rgbd_done = false;
        std::shared_ptr<Image> got;
        bool answered = false;
        for (int i = 1; i <= limit; ++i) {
            if (i == 2) {
                EXPECT_EQ(r->Readback(
                              [&](std::shared_ptr<Image> image) {
                                  got = std::move(image);
                                  answered = !r->rgbd_done;
                              },
                              L"RENDERER_VIEW"),
                          Pending);
            }
            const uint64_t presents = r->presents();
            step();
            if (r->rgbd_done) {
                EXPECT_TRUE(answered) << "the readback waited for the picture being made";
                EXPECT_TRUE(same(got, kept)) << "the readback read another picture than the one kept";
                return i;
            }
            EXPECT_EQ(r->presents(), presents) << "pass " << i << " presented before the picture was there";
        }
        return -1;
    }
    static std::shared_ptr<Image> read_target(const std::shared_ptr<RenderTarget>& target)
    {
        return target ? read(target->Texture()) : nullptr;
    }
    static bool same(const std::shared_ptr<Image>& a, const std::shared_ptr<Image>& b)
    {
        return a && b && a->ByteSize() == b->ByteSize() && std::memcmp(a->ImageData(), b->ImageData(), a->ByteSize()) == 0;
    }
    // The quilt (of the source's quilt size) and the picture of `frame` made in one go, through
    // the net of frame source, RGB-D pass, quilt, lenticular pass and picture.
    std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>> one_go(const std::shared_ptr<IFrameSource>& source,
                                                                      std::shared_ptr<Frame> frame)
    {
        auto entry = std::make_shared<FilterPlace>(source, frame, L"");
        std::shared_ptr<FilterTransition> quiltify = std::make_shared<FilterTransitionRGBD>(L"");
        std::shared_ptr<ParameterMap> map;
        source->GetParameters(map);
        float width = 0.0f, height = 0.0f;
        read_parameter(*map, L"quilt_size_x", width);
        read_parameter(*map, L"quilt_size_y", height);
        auto quilt = std::make_shared<FilterPlace>(
            r->CreateRenderTarget(unsigned(width), unsigned(height), PF_RGBA), L"QUILT_VIEW");
        std::shared_ptr<FilterTransition> lenticular =
            std::make_shared<FilterTransitionLenticular>(frame->Width(), frame->Height(), L"");
        auto view = std::make_shared<FilterPlace>(r->CreateRenderTarget(kOutWidth, kOutHeight, PF_RGBA), L"VIEW");
        entry->add_video_pin(quiltify);
        quiltify->add_video_pin(quilt);
        quilt->add_video_pin(lenticular);
        lenticular->add_video_pin(view);
        std::make_shared<FilterNet>(entry)->execute(r);
        r->SetRenderTarget(nullptr);
        return {read_target(quilt->render_target()), read_target(view->render_target())};
    }
};

TEST_F(GlRgbdStill, IsDrawnOverPassesIntoThePictureOfOneGo)
{
    r->pass(); // the window's clear colour, which the quilt is cleared to, as in every later pass
    // Made where the stepped conversion made its picture: the lenticular pass depends on the
    // renderer's state in that pass.
    std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>> reference;
    r->after_rgbd = [&](const std::shared_ptr<IFrameSource>& converted, const std::shared_ptr<Frame>& frame) {
        reference = one_go(converted, frame);
    };
    auto source = rgbd_still("depth_qs3x3a1.png");
    r->SetFrameSource(source, nullptr);
    EXPECT_EQ(passes_until_converted(10), 2) << "nine views, three a slice: one as it starts, one a pass";
    EXPECT_EQ(r->rgbd_conversions, 1);
    EXPECT_EQ(r->rgbd_continuations, 2);
    EXPECT_EQ(r->current_source(), source) << "a still being converted is neither done nor failed";
    const auto frame = frame_of(*source);
    ASSERT_TRUE(frame && frame->prelenticular_texture);
    std::shared_ptr<Image> stepped_quilt;
    for (const auto& quilt : r->live_targets(kQuilt, kQuilt))
        if (quilt->Texture() != nullptr && !same(read_target(quilt), reference.first))
            stepped_quilt = read_target(quilt);
    EXPECT_FALSE(stepped_quilt) << "a quilt differs from the one drawn in one go";
    EXPECT_TRUE(same(read(frame->prelenticular_texture), reference.second)) << "the picture differs";
}

// An update mid-way starts the conversion again only when it changes a value the quilt is drawn
// with; either way the picture is the one drawn in one go with the values it ends with.
TEST_F(GlRgbdStill, AnUpdateStartsItAgainOnlyWhenItChangesAValueTheQuiltReads)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const wchar_t*, Variant>> update;
        int passes, conversions;
    };
    const std::vector<Case> cases{
        {"an update request alone", {{L"updateRequested", Variant(1, L"updateRequested")}}, 1, 1},
        {"the values it had", {{L"focus", Variant(0.0f, L"focus")}, {L"cols", Variant(3, L"cols")}}, 1, 1},
        {"a key the quilt does not read", {{L"zoom", Variant(1.5f, L"zoom")}}, 1, 1},
        {"another depthiness", {{L"depthiness", Variant(0.9f, L"depthiness")}}, 3, 2},
        {"another quilt size", {{L"quilt_size_x", Variant(512.0f, L"quilt_size_x")}}, 3, 2},
    };
    r->pass();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r->rgbd_done = false;
        r->rgbd_conversions = 0;
        std::shared_ptr<Image> reference;
        r->after_rgbd = [&](const std::shared_ptr<IFrameSource>& converted, const std::shared_ptr<Frame>& frame) {
            reference = one_go(converted, frame).second;
        };
        auto source = rgbd_still("depth_qs3x3a1.png");
        r->SetFrameSource(source, nullptr);
        step();
        ASSERT_FALSE(r->rgbd_done);
        std::shared_ptr<ParameterMap> map;
        source->GetParameters(map);
        auto updated = std::make_shared<ParameterMap>(*map);
        for (const auto& [key, value] : c.update)
            (*updated)[key] = value;
        source->SetParameters(updated);
        EXPECT_EQ(passes_until_converted(10), c.passes);
        EXPECT_EQ(r->rgbd_conversions, c.conversions);
        const auto frame = frame_of(*source);
        ASSERT_TRUE(frame && frame->prelenticular_texture);
        EXPECT_TRUE(same(read(frame->prelenticular_texture), reference)) << "the picture differs";
        r->SetFrameSource(nullptr, nullptr);
        step();
    }
}

TEST_F(GlRgbdStill, ItsShowingTimeStartsWithItsPicture)
{
    auto source = rgbd_still("depth_qs3x3a1.png");
    r->SetFrameSource(source, nullptr);
    ASSERT_EQ(passes_until_converted(10), 2);
    EXPECT_EQ(passes_until_done(20), 5) << "the full 5 s once the picture is there";
}

// A quilt is shown, then an RGB-D still of the route's default quilt, 8192 x 8192 in 5 x 9
// views, drawn one view a pass: until its picture is drawn the window keeps the quilt's, and a
// readback meanwhile reads that. The same when an update request starts it over: the first
// RGB-D picture stays until the second is drawn.
TEST_F(GlRgbdStill, TheShownPictureStaysUntilTheConvertedOneIsDrawn)
{
    auto logger = std::make_shared<testsupport::RecordingLogger>();
    ClassFactory::set_logger(logger);
    r->SetFrameSource(still("shown_qs2x2a1.png", nullptr, 64, 64), nullptr);
    step();
    const auto quilt_picture = read_back();
    ASSERT_TRUE(quilt_picture);

    auto map = map_of({{L"isRGBD", 1}, {L"cols", 5}, {L"rows", 9}, {L"depth_loc", 2}, {L"durationMS", 600000}});
    for (const wchar_t* key : {L"quilt_size_x", L"quilt_size_y"})
        (*map)[key] = Variant(8192.0f, key);
    auto source = still("route_default.png", map, 64, 32);
    r->SetFrameSource(source, nullptr);
    EXPECT_GE(converted_while_kept(quilt_picture, 120), 40) << "about one view of 45 a pass";
    const auto frame = frame_of(*source);
    ASSERT_TRUE(frame && frame->prelenticular_texture);
    const auto rgbd_picture = read_back();
    EXPECT_FALSE(same(rgbd_picture, quilt_picture));

    std::shared_ptr<ParameterMap> shown_map;
    source->GetParameters(shown_map);
    auto updated = std::make_shared<ParameterMap>(*shown_map);
    (*updated)[L"depthiness"] = Variant(2.0f, L"depthiness");
    (*updated)[L"updateRequested"] = Variant(1, L"updateRequested");
    source->SetParameters(updated);
    EXPECT_GE(converted_while_kept(rgbd_picture, 120), 40);
    const auto redrawn = read_back();
    EXPECT_FALSE(same(redrawn, rgbd_picture)) << "the update was not drawn";
    EXPECT_FALSE(same(redrawn, quilt_picture));

    size_t loads = 0;
    for (const auto& [level, text] : logger->narrow_entries())
        loads += text.rfind("Loading ", 0) == 0 && text.find("route_default.png") != std::string::npos;
    EXPECT_EQ(loads, 2u) << "one line per build of the picture, not one per pass";
    ClassFactory::set_logger(nullptr);
}

// A second window on the same thread, showing a plain still, with a readback asked of it.
TEST_F(GlRgbdStill, AnotherWindowIsDrawnAndAnsweredWhileOneConverts)
{
    auto other_view = OpenGLView::create(0, 0, kOutWidth, kOutHeight, OpenGLView::PixelFormat{});
    ASSERT_TRUE(other_view);
    auto other = std::make_shared<playlisttest::CountingGlRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
    auto init = std::make_shared<Initialization>();
    init->threaded = false;
    init->gl_context = other_view->openGLContext();
    init->width = kOutWidth;
    init->height = kOutHeight;
    init->clock = clock;
    ASSERT_EQ(other->Initialize(init), Completion);
    other->SetFrameSource(still("plain_qs1x1a1.png"), nullptr);
    other->pass();

    auto source = rgbd_still("depth_qs3x3a1.png");
    r->SetFrameSource(source, nullptr);
    int answered_at = 0;
    ASSERT_EQ(other->Readback([&](std::shared_ptr<Image>) { answered_at = r->rgbd_done ? -1 : 1; }, L"RENDERER_VIEW"),
              Pending);
    for (int i = 0; i < 10 && !r->rgbd_done; ++i) {
        other->pass();
        step();
    }
    EXPECT_TRUE(r->rgbd_done);
    EXPECT_EQ(answered_at, 1) << "the other window's readback waited for the conversion";

    service->execute_destructors_in_render_thread(other);
    EXPECT_EQ(other->Uninitialize(), Completion);
    service->execute_destructors_in_render_thread(other);
}

// The software rasterizer keeps what a context drew into, and the memory it binned the draws in,
// until that context draws as much again; the renderer's context, which only draws small frames
// after a conversion, would keep them for good.
TEST_F(GlRgbdStill, AFinishedConversionLeavesNoQuiltInTheProcessOnceItsStillGoes)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps what was freed";
#endif
    // The grid, the programs and the pass context's first costs come with the first conversion.
    r->SetFrameSource(rgbd_still("warm_qs3x3a1.png"), nullptr);
    ASSERT_GT(passes_until_converted(10), 0);
    r->SetFrameSource(still("plain_qs1x1a1.png"), nullptr);
    step(3);
    service->execute_destructors_in_render_thread(r);
    const double before = trimmed_resident_mb();

    constexpr unsigned kLarge = 4096; // a quilt of 64 MiB and its depth of as much
    r->SetFrameSource(rgbd_still("large_qs3x3a1.png", kLarge), nullptr);
    ASSERT_GT(passes_until_converted(40), 0);
    ASSERT_GT(trimmed_resident_mb(), before + 48) << "the quilt was drawn";
    ASSERT_GT(passes_until_done(20), 0);
    // A still drawn after it samples its own picture, and then the renderer rests, as the render
    // loop has it rest once its source went: the driver's scenes that drew the quilt go too.
    r->SetFrameSource(still("after_qs1x1a1.png", map_of({{L"durationMS", 2000}})), nullptr);
    ASSERT_GT(passes_until_done(20), 0);
    step(2);
    service->execute_destructors_in_render_thread(r);
    ASSERT_TRUE(r->take_let_go()) << "the renderer lost its last source";
    r->release_driver_scenes();
    service->execute_destructors_in_render_thread(r);
    EXPECT_EQ(r->live_targets(kLarge, kLarge).size(), 0u);
    EXPECT_LT(trimmed_resident_mb(), before + 32) << "what the conversion drew stayed";
}

TEST_F(GlRgbdStill, AConversionLeftMidwayLeavesNoTarget)
{
    struct Case {
        const char* what;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"replaced",
         [this] {
             r->SetFrameSource(still("plain_qs1x1a1.png"), nullptr);
             step(2);
         }},
        {"renderer ended",
         [this] {
             service->execute_destructors_in_render_thread(r);
             EXPECT_EQ(r->Uninitialize(), Completion);
             service->execute_destructors_in_render_thread(r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r->targets.clear();
        auto source = rgbd_still("left" + std::to_string(&c - cases) + "_qs3x3a1.png");
        r->SetFrameSource(source, nullptr);
        step();
        ASSERT_FALSE(r->rgbd_done);
        ASSERT_EQ(r->live_targets(kQuilt, kQuilt).size(), 1u);
        c.leave();
        EXPECT_EQ(r->live_targets(kQuilt, kQuilt).size(), 0u);
        EXPECT_FALSE(r->rgbd_done);
    }
}

} // namespace
