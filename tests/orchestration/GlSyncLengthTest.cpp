// A synced file holds its own item's frames, as many as the item's length gives at the file's
// rate, however slowly this machine renders: the display window's clock runs on the wall clock
// here, as a real window's does.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>

#include "SyncFixture.h"
#include "media/FrameSinkInitialization.h"
#include "media/LibAVFrameSink.h"

using namespace synctest;

namespace {

using Colour = std::array<unsigned char, 3>;
constexpr Colour kRed{230, 20, 20}, kGreen{20, 230, 20}, kBlue{20, 20, 230};

// The mean colour of every frame of a video file, in order; empty when it cannot be read.
std::vector<std::array<double, 3>> frame_colours(const fs::path& path)
{
    std::vector<std::array<double, 3>> colours;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return colours;
    const AVCodec* codec = nullptr;
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                           : -1;
    AVCodecContext* decoder = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    constexpr int kSide = 32; // the mean is taken over a picture scaled down to this
    std::vector<uint8_t> rgb(kSide * kSide * 3);
    SwsContext* scaler = nullptr;
    const auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format), kSide,
                                          kSide, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
            uint8_t* planes[1] = {rgb.data()};
            const int strides[1] = {kSide * 3};
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
            std::array<double, 3> mean{};
            for (size_t i = 0; i < rgb.size(); ++i)
                mean[i % 3] += rgb[i] / double(kSide * kSide);
            colours.push_back(mean);
        }
    };
    if (decoder && avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) >= 0)
                take();
            av_packet_unref(packet);
        }
        avcodec_send_packet(decoder, nullptr);
        take();
    }
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return colours;
}

// Which of `candidates` the colour is nearest to.
size_t nearest(const std::array<double, 3>& colour, const std::vector<Colour>& candidates)
{
    size_t best = 0;
    double best_distance = 1e30;
    for (size_t i = 0; i < candidates.size(); ++i) {
        double distance = 0.0;
        for (int c = 0; c < 3; ++c)
            distance += std::pow(colour[c] - candidates[i][c], 2.0);
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

struct Load {
    const char* what;
    std::chrono::milliseconds pass; // how long each pass takes beyond its rendering
};
// The window's period is 33 ms: a pass of 50 ms and more falls behind the wall clock.
const Load kLoads[] = {{"as fast as it goes", std::chrono::milliseconds(0)},
                       {"each pass slower than a frame", std::chrono::milliseconds(50)}};

class GlSyncLength : public SyncTest {
protected:
    GlSyncLength() { rig.clock = std::make_shared<Clock>(30.0f, ClockType_RealTime); }

    // Syncs the playlist onto an empty drive and waits for its end; the files are then there.
    void sync(const std::wstring& name)
    {
        for (const auto& file : drive_files())
            fs::remove(drive.path() / file);
        run(L"sync_overwrite_playlist", sync_bag(name));
        const size_t done = ++syncs;
        ASSERT_TRUE(pump_until([&] { return ends().size() >= done; }, std::chrono::seconds(300)));
        ASSERT_NE(ends().back().find("syncing playlist complete"), std::string::npos) << ends().back();
    }

    // Checks each file's frames: all of its own item's colour, and as many as expected.
    void expect_files(const std::vector<std::string>& files, const std::vector<Colour>& colours,
                      const std::vector<size_t>& counts)
    {
        for (size_t item = 0; item < files.size(); ++item) {
            SCOPED_TRACE(files[item]);
            const auto frames = frame_colours(drive.path() / files[item]);
            EXPECT_EQ(frames.size(), counts[item]);
            for (size_t f = 0; f < frames.size(); ++f)
                EXPECT_EQ(nearest(frames[f], colours), item)
                    << "frame " << f << " is (" << frames[f][0] << ", " << frames[f][1] << ", " << frames[f][2] << ")";
        }
    }

    size_t syncs = 0;
};

// The maker's panel.
class GlSyncLengthAtPanelSize : public GlSyncLength {
protected:
    GlSyncLengthAtPanelSize()
    {
        width = 1536;
        height = 2048;
    }
};

TEST_F(GlSyncLengthAtPanelSize, EachStillsFileHoldsOnlyItsColourForItsLength)
{
    for (const auto& load : kLoads) {
        SCOPED_TRACE(load.what);
        rig.slow_pass = load.pass;
        hold_items(L"stills", {still("red.png", kRed, 100), still("green.png", kGreen, 1000), still("blue.png", kBlue, 100)});
        sync(L"stills");
        // 100 ms and 1,000 ms at 30 frames a second.
        expect_files({"red.mp4", "green.mp4", "blue.mp4"}, {kRed, kGreen, kBlue}, {3, 30, 3});
    }
}

// A clip of `frames` frames of one colour at 30 a second, made by the sink the sync uses.
std::string clip(const fs::path& path, Colour colour, int frames)
{
    auto setup = std::make_shared<FrameSinkInitialization>();
    setup->destination_path = path.string();
    setup->encoder = "h264";
    setup->fps = 30.0f;
    setup->width = 64;
    setup->height = 48;
    setup->pixel_format = "yuv444p";
    auto sink = LibAVFrameSink::instance(setup);
    auto picture = std::make_shared<Image>(64, 48, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (unsigned i = 0; i < picture->ByteSize(); ++i)
        picture->ImageData()[i] = i % 4 == 3 ? 255 : colour[i % 4];
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ(sink->encode(picture), Completion);
    sink->close();
    return path.string();
}

TEST_F(GlSyncLength, AVideoItemKeepsEveryFrameAfterAStill)
{
    const std::string video = clip(media.path() / "clip.mp4", kGreen, 12);
    ASSERT_EQ(frame_colours(video).size(), 12u);
    for (const auto& load : kLoads) {
        SCOPED_TRACE(load.what);
        rig.slow_pass = load.pass;
        std::shared_ptr<IFrameSource> item;
        ASSERT_EQ(FrameSourceFactory::instance(video, item), Completion);
        hold_items(L"mixed", {still("red.png", kRed, 100), item});
        sync(L"mixed");
        expect_files({"red.mp4", "clip.mp4"}, {kRed, kGreen}, {3, 12});
    }
}

} // namespace
