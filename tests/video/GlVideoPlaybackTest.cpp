// Video sources through a client-driven OpenGL renderer on llvmpipe, its frame clock ticked by
// the test: solid-colour runs of each codec, local and remote, show each colour at its own
// passes; a Hap1 plane reaches the GPU as DXT1 blocks.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdlib>

#include "../renderer/RendererFakes.h"
#include "ClientGlRendererTest.h"
#include "Eventually.h"
#include "MediaServer.h"
#include "TempDir.h"
#include "VideoFixtures.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "media/Frame.h"
#include "media/FrameSource.h"
#include "media/IPlaylist.h"
#include "gpu/Clock.h"
#include "gpu/GpuRelease.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/Texture.h"

using namespace videotest;

namespace {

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

class GlVideo : public testsupport::ClientGlRendererTest<PassRenderer> {
protected:
    GlVideo() : ClientGlRendererTest(10.0f) {}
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
};

class GlVideoPlayback : public GlVideo, public ::testing::WithParamInterface<const char*> {};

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
    std::string file;
    if (which == "h264" || which == "remote h264")
        file = colour_runs("runs.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"});
    else if (which == "h265")
        file = colour_runs("runs-h265.mp4",
                           {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"});
    else if (which == "vp9")
        file = colour_runs("runs.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-deadline", "realtime"});
    else
        file = colour_runs("runs-hap1.mov", {"-c:v", "hap", "-format", "hap"});
    ASSERT_FALSE(file.empty());
    std::unique_ptr<MediaServer> server;
    if (which == "remote h264") { // through the process's file cache
        server = std::make_unique<MediaServer>();
        server->put("/runs.mp4", {testsupport::read_file(file), 1700000000});
        file = server->uri("/runs.mp4");
    }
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

INSTANTIATE_TEST_SUITE_P(GlCodecs, GlVideoPlayback, ::testing::Values("h264", "h265", "vp9", "hap1", "remote h264"));

// Plane 6 of a Hap1 frame uploaded as a DXT1 texture and read back: FFmpeg's own decode of the
// frame, within the rounding of the block colours.
TEST_F(GlVideo, AHap1PlaneUploadedAsDxt1ReadsBackAsFFmpegDecodesIt)
{
    auto args = pattern(1);
    args.insert(args.end(), {"-c:v", "hap", "-format", "hap"});
    const std::string file = fixture("pattern-hap1.mov", args);
    ASSERT_FALSE(file.empty());
    std::shared_ptr<IFrameSource> source;
    ASSERT_EQ(FrameSource::instance(file, source), Completion);
    const auto frames = [&] {
        std::vector<std::shared_ptr<Frame>> got;
        tick();
        for (int i = 0; i < 100 && got.empty(); ++i) {
            std::shared_ptr<Frame> f;
            if (source->get_frame(r, f) == Completion && f)
                got.push_back(f);
        }
        return got;
    }();
    ASSERT_EQ(frames.size(), 1u);
    Image& plane = *frames[0]->planes[FRAME_PLANE_HAP_COLOR];
    auto texture = r->CreateTexture(plane.Width(), plane.Height(), PF_DXT1, 1, 1, 1.0f, ORGANIZATION_FRAME);
    ASSERT_TRUE(texture);
    ASSERT_EQ(texture->Update(0, 0, plane.Width(), plane.Height(), plane.Pitch(), PF_DXT1, plane.ImageData(), 1, 1,
                              1.0f, ORGANIZATION_FRAME),
              Completion);
    auto back = std::make_shared<Image>(plane.Width(), plane.Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    ASSERT_EQ(texture->readback(back), Completion);
    const std::string theirs = ffmpeg_first_frame(file, "rgba");
    ASSERT_EQ(theirs.size(), size_t(back->ByteSize()));
    int worst = 0;
    for (size_t i = 0; i < theirs.size(); ++i)
        if (i % 4 != 3)
            worst = std::max(worst, std::abs(int(back->ImageData()[i]) - int(uint8_t(theirs[i]))));
    EXPECT_LE(worst, 2);
}

// A looping playlist of one video, prepared by the factory and adopted (let go again) by the list.
std::pair<std::shared_ptr<IPlaylist>, std::shared_ptr<FrameSource>> video_playlist(const std::string& file)
{
    std::shared_ptr<IFrameSource> item;
    EXPECT_EQ(FrameSource::instance(file, item), Completion);
    std::shared_ptr<IPlaylist> list;
    EXPECT_EQ(IPlaylist::instance(PlaylistType_Playlist, nullptr, list), Completion);
    list->push_back(item);
    list->set_loop(true);
    return {list, std::dynamic_pointer_cast<FrameSource>(item)};
}

// The window is gone: the video on screen and the one about to be stop decoding, their decoder
// threads (and libavcodec's) end, and nothing they decoded stays queued.
TEST_F(GlVideo, TheRenderersTeardownEndsItsCurrentAndPendingVideos)
{
    auto args = pattern(300);
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string file = fixture("teardown.mp4", args);
    ASSERT_FALSE(file.empty());
    auto [shown, shown_item] = video_playlist(file);
    auto [pending, pending_item] = video_playlist(file);
    ASSERT_TRUE(shown_item && pending_item);
    r->SetFrameSource(shown, nullptr);
    for (int i = 0; i < 5; ++i) {
        tick();
        r->pass();
    }
    ASSERT_EQ(r->PlayingSource(), shown);
    r->SetFrameSource(pending, nullptr); // played, not yet current
    ASSERT_TRUE(testsupport::eventually([&] { return pending_item->queued_count() > 0; }));
    ASSERT_TRUE(shown_item->decoding());

    EXPECT_EQ(r->teardown_process(), Completion);
    EXPECT_FALSE(r->PlayingSource());
    EXPECT_FALSE(shown_item->decoding());
    EXPECT_FALSE(pending_item->decoding());
    EXPECT_EQ(shown_item->queued_count(), 0u);
    EXPECT_EQ(pending_item->queued_count(), 0u);
}

} // namespace
