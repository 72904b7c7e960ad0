// The source on a frame-counted clock the test ticks: when frames are handed out, pause, stop
// and play, the end of the stream, the queue bound, and requests that can get no frame.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Eventually.h"
#include "TempDir.h"
#include "VideoFixtures.h"
#include "VideoPlayer.h"
#include "media/FrameSource.h"

using namespace videotest;
using testsupport::eventually;

namespace {

constexpr int kCounted = 20; // 10 frames a second: frame k is due at k x 100 ms

class VideoTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto args = pattern(kCounted, 10);
        args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p"});
        file = fixture("counted.mp4", args);
        ASSERT_FALSE(file.empty());
        source = std::make_shared<FrameSource>(file);
        source->set_frame_source_event_sink(sink);
    }
    // Constructs and waits until the decoder has filled the queue (all frames and end entries).
    void construct_full()
    {
        ASSERT_EQ(source->final_construct(nullptr), Completion);
        ASSERT_TRUE(eventually([&] { return source->queued_count() == FrameSource::kMaxQueued; }));
    }
    // The index handed out now; -1 for none.
    int64_t next()
    {
        std::shared_ptr<Frame> f;
        source->get_frame(player.renderer, f);
        return f ? int64_t(f->index) : -1;
    }

    std::string file;
    Player player;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FrameSource> source;
};

TEST_F(VideoTransport, FirstFrameAtOnceThenEachWhenItIsDue)
{
    construct_full();
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(next(), 1); // due within a period: taken
    EXPECT_EQ(next(), 1); // frame 2 is due more than a period ahead: held
    player.advance(90);
    EXPECT_EQ(next(), 1);
    player.advance(20); // 110 ms
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(sink->dropped, 0);
}

TEST_F(VideoTransport, WithTheClockFarAheadEveryRequestTakesTheNextFrameThenTheEndIsToldEachTime)
{
    construct_full();
    ASSERT_EQ(next(), 0); // the play clock starts here
    player.advance(100000);
    for (int k = 1; k < kCounted; ++k)
        ASSERT_EQ(next(), k);
    for (int i = 1; i <= 3; ++i) {
        std::shared_ptr<Frame> f;
        EXPECT_EQ(source->get_frame(player.renderer, f), Failure);
        EXPECT_FALSE(f);
        EXPECT_EQ(sink->exhausted, i);
    }
    EXPECT_EQ(sink->dropped, 0);
}

TEST_F(VideoTransport, PauseHoldsTheFrameAndIsNotPlayTime)
{
    construct_full();
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(next(), 1);
    source->pause(player.renderer);
    player.advance(5000);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 1);
    source->play(player.renderer);
    EXPECT_EQ(next(), 1); // five paused seconds later frame 2 is still not due
    player.advance(110);
    EXPECT_EQ(next(), 2);
}

TEST_F(VideoTransport, StopThenPlayStartsAgainFromTheFirstFrame)
{
    construct_full();
    ASSERT_EQ(next(), 0); // the play clock starts here
    player.advance(100000);
    for (int k = 1; k < 5; ++k)
        ASSERT_EQ(next(), k);
    source->stop(player.renderer);
    EXPECT_EQ(source->queued_count(), 0u);
    source->play(player.renderer);
    const auto frames = player.all_frames(*source);
    ASSERT_EQ(frames.size(), size_t(kCounted));
    for (int k = 0; k < kCounted; ++k)
        EXPECT_EQ(frames[k]->index, uint64_t(k));
}

TEST_F(VideoTransport, TheQueueNeverHoldsMoreThan31Entries)
{
    ASSERT_EQ(source->final_construct(nullptr), Completion);
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, source->queued_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(most, FrameSource::kMaxQueued);
    player.advance(100000);
    EXPECT_EQ(next(), 0); // taking one makes room for one more (an end entry)
    EXPECT_TRUE(eventually([&] { return source->queued_count() == FrameSource::kMaxQueued; }));
}

TEST_F(VideoTransport, ASourceWhosePreparationFailedAnswersAtOnceAndTellsItsSink)
{
    testsupport::TempDir dir;
    auto broken = std::make_shared<FrameSource>(dir.write("not-media.mp4", "plain text, not a movie").string());
    broken->set_frame_source_event_sink(sink);
    broken->play(player.renderer); // constructs; that fails with a code
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 3; ++i) {
        std::shared_ptr<Frame> f;
        EXPECT_EQ(broken->get_frame(player.renderer, f), Failure);
        EXPECT_EQ(sink->exhausted, i);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)); // no wait at all
}

TEST_F(VideoTransport, PausedBeforeTheFirstFrameAnswersAtOnceAndPlaysFromTheStartAfterPlay)
{
    source->pause(player.renderer);
    ASSERT_EQ(source->final_construct(nullptr), Completion);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<Frame> f;
        EXPECT_EQ(source->get_frame(player.renderer, f), Failure);
        EXPECT_FALSE(f);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(source->queued_count(), 0u);
    EXPECT_EQ(sink->exhausted, 0);
    source->play(player.renderer);
    const auto frames = player.all_frames(*source);
    ASSERT_EQ(frames.size(), size_t(kCounted));
    EXPECT_EQ(frames[0]->index, 0u);
}

TEST_F(VideoTransport, ASourceDestroyedWithAFullQueueStopsItsDecoder)
{
    construct_full();
    source.reset(); // joins the decoder thread waiting for room; a hang fails by timeout
    SUCCEED();
}

} // namespace
