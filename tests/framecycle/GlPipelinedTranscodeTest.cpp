// A transcode into a real file while the sink encodes on its own thread: a cancellation or the
// deletion of the playlist in the middle still ends in a finished file holding every picture
// the encoder net handed over, in order.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <vector>

#include "FrameCycleFakes.h"
#include "GlFrameCycleFixture.h"
#include "TempDir.h"
#include "media/FrameSinkFactory.h"
#include "media/FrameSinkInitialization.h"
#include "media/IFrameSink.h"

using namespace framecycletest;
using testsupport::TempDir;

namespace {

// Counts the pictures handed to the file sink it wraps.
class CountingSink : public IFrameSink {
public:
    explicit CountingSink(std::shared_ptr<IFrameSink> sink) : sink_(std::move(sink)) {}
    uint32_t width() override { return sink_->width(); }
    uint32_t height() override { return sink_->height(); }
    Results final_construct() override { return sink_->final_construct(); }
    Results encode(std::shared_ptr<Image>& image) override
    {
        const Results result = sink_->encode(image);
        encoded += result == Completion;
        return result;
    }
    Results close() override
    {
        ++closed;
        return sink_->close();
    }
    int encoded = 0, closed = 0;

private:
    std::shared_ptr<IFrameSink> sink_;
};

// Keeps the red level at the centre of every picture it is given.
class CentreSink : public IFrameSink {
public:
    uint32_t width() override { return kOutWidth; }
    uint32_t height() override { return kOutHeight; }
    Results final_construct() override { return Completion; }
    Results encode(std::shared_ptr<Image>& image) override
    {
        if (closed)
            return Failure;
        reds.push_back(image->ImageData()[size_t(kOutHeight / 2) * image->Pitch() + size_t(kOutWidth / 2) * 4]);
        return Completion;
    }
    Results close() override
    {
        ++closed;
        return Completion;
    }
    std::vector<int> reds;
    int closed = 0;
};

std::shared_ptr<CountingSink> file_sink(const std::string& path)
{
    std::shared_ptr<IFrameSink> sink;
    EXPECT_EQ(FrameSinkFactory::instance(file_sink_settings(path), sink), Completion);
    return sink ? std::make_shared<CountingSink>(sink) : nullptr;
}

// The presentation times of a file's video packets in frames, in file order; empty when the
// file cannot be read (not finished).
std::vector<int64_t> packet_frames(const std::string& path)
{
    std::vector<int64_t> out;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0)
        return out;
    AVPacket* packet = av_packet_alloc();
    if (avformat_find_stream_info(input, nullptr) >= 0)
        while (av_read_frame(input, packet) >= 0) {
            const AVStream* stream = input->streams[packet->stream_index];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                out.push_back(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 30}));
            av_packet_unref(packet);
        }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return out;
}

std::vector<int64_t> zero_to(int n)
{
    std::vector<int64_t> out(size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
        out[size_t(i)] = i;
    return out;
}

class GlPipelinedTranscode : public GlFrameCycleTest {
protected:
    void SetUp() override
    {
        av_log_set_level(AV_LOG_QUIET);
        GlFrameCycleTest::SetUp();
        r->registry[L"owner"] = owner;
    }
    std::vector<std::wstring> sync_ends() const
    {
        std::vector<std::wstring> out;
        for (const auto& e : owner->events)
            if (e.what == L"end" && e.kind == L"Sync Progress")
                out.push_back(e.text);
        return out;
    }
    // A playlist of one item that shows a new frame every pass.
    std::shared_ptr<ScriptedPlaylist> playlist()
    {
        auto p = std::make_shared<ScriptedPlaylist>(std::vector<std::wstring>{L"item.png"});
        p->next = rgba_frame(20, 10, {9, 9, 9, 255});
        return p;
    }
    void passes(ScriptedPlaylist& p, int n)
    {
        for (int i = 0; i < n; ++i) {
            p.next = rgba_frame(20, 10, {static_cast<unsigned char>(20 * i), 80, 160, 255});
            r->pass();
        }
    }
    TempDir dir;
    std::shared_ptr<RecordingOrchestration> owner = std::make_shared<RecordingOrchestration>();
};

TEST_F(GlPipelinedTranscode, ACancellationMidwayFinishesTheFileWithEveryPictureInOrder)
{
    const std::string path = (dir.path() / "cancelled.mp4").string();
    auto sink = file_sink(path);
    ASSERT_TRUE(sink);
    auto source = playlist();
    ASSERT_EQ(r->Transcode(std::static_pointer_cast<IFrameSource>(source), sink, L"Clip", L"owner"), Completion);
    passes(*source, 7);
    int done = 0;
    ASSERT_EQ(r->TranscodeCancel(L"owner", [&] { ++done; }), Completion);
    r->pass();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(sink->closed, 1);
    ASSERT_GT(sink->encoded, 3) << "more pictures than the sink's queue holds";
    EXPECT_EQ(packet_frames(path), zero_to(sink->encoded));
}

TEST_F(GlPipelinedTranscode, DeletingThePlaylistMidwayFinishesTheFileAndReportsItCancelled)
{
    const std::string path = (dir.path() / "deleted.mp4").string();
    auto sink = file_sink(path);
    ASSERT_TRUE(sink);
    auto source = playlist();
    ASSERT_EQ(r->Transcode(source, std::vector<std::shared_ptr<IFrameSink>>{sink}, L"Show", L"owner"), Completion);
    passes(*source, 6);
    ASSERT_EQ(r->on_orchestration_playlist_delete(source), Completion);
    EXPECT_EQ(sink->closed, 1);
    EXPECT_EQ(sync_ends(), std::vector<std::wstring>{L"cancelled lenticular encoding of: \"Show\""});
    ASSERT_GT(sink->encoded, 3);
    EXPECT_EQ(packet_frames(path), zero_to(sink->encoded));
}

// Pictures are read back a pass or two late: however the transcode ends, the ones still on their
// way reach the sink before it is closed, in the order they were drawn.
TEST_F(GlPipelinedTranscode, EveryDrawnPictureReachesTheSinkInOrderHoweverTheTranscodeEnds)
{
    enum class End { SourceRunsOut, Cancelled };
    for (const End end : {End::SourceRunsOut, End::Cancelled}) {
        SCOPED_TRACE(end == End::SourceRunsOut ? "the source runs out" : "cancelled");
        auto sink = std::make_shared<CentreSink>();
        auto source = playlist();
        ASSERT_EQ(r->Transcode(std::static_pointer_cast<IFrameSource>(source), sink, L"Clip", L"owner"), Completion);
        r->pass(); // makes the playlist current and installs the net: its opening frame (red 9)
        passes(*source, 5); // red 0, 20, 40, 60, 80
        std::vector<int> expected{9, 0, 20, 40, 60, 80};
        if (end == End::SourceRunsOut) {
            source->next = nullptr;
            source->during_pull = [&] { r->on_frames_exhausted(); };
        } else {
            ASSERT_EQ(r->TranscodeCancel(L"owner", [] {}), Completion);
            expected.push_back(80); // the cancelling pass draws before the cancellation runs
        }
        r->pass();
        EXPECT_EQ(sink->closed, 1);
        ASSERT_EQ(sink->reds.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(sink->reds[i], expected[i], 2) << "picture " << i;
    }
}

} // namespace
