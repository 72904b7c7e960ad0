#pragma once
// A client-driven renderer without a GPU whose frame-counted clock the test ticks by hand, and
// helpers that pull frames from a source on it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "media/IFrameSourceEventSink.h"
#include "gpu/Clock.h"

namespace videotest {

class RecordingSink : public IFrameSourceEventSink {
public:
    void on_dropped_frame() override { ++dropped; }
    void on_frames_exhausted() override { ++exhausted; }
    void on_playlist_advance() override {}
    std::atomic<int> dropped{0}, exhausted{0};
};

class Player {
public:
    static constexpr float kRate = 100.0f; // 10 ms a tick

    Player()
    {
        auto init = std::make_shared<Initialization>();
        init->threaded = false;
        init->width = 64;
        init->height = 32;
        init->clock = clock;
        EXPECT_EQ(renderer->Initialize(init), Completion);
    }
    // The dependencies list the renderer until it uninitialises: without this, both stay.
    ~Player() { renderer->Uninitialize(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    // Moves the play clock on by `ms` (whole ticks).
    void advance(int64_t ms)
    {
        struct NoSleep : Clock::TimeSource {
            Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365); }
            void sleep_for(std::chrono::milliseconds) override {}
        } no_sleep;
        for (int64_t t = 0; t < ms; t += 10)
            Clock::complete_tick({clock}, no_sleep);
    }
    int64_t now_ms() const { return clock->frame_count() * 10; }

    // Every frame up to the end (at most `limit` requests), the clock far ahead. Sets the sink.
    std::vector<std::shared_ptr<Frame>> all_frames(IFrameSource& source, int limit = 200)
    {
        auto sink = std::make_shared<RecordingSink>();
        source.set_frame_source_event_sink(sink);
        std::vector<std::shared_ptr<Frame>> frames;
        // The play clock starts at the first request; only ticks after it are play time.
        // A request the decoder is behind for starts nothing: ask until the first frame is there.
        std::shared_ptr<Frame> first;
        for (int i = 0; i < limit && !first && sink->exhausted == 0; ++i)
            source.get_frame(renderer, first);
        if (first)
            frames.push_back(first);
        advance(100000);
        for (int i = 0; i < limit && sink->exhausted == 0; ++i) {
            std::shared_ptr<Frame> f;
            source.get_frame(renderer, f); // 2 without the sink told: nothing decoded yet
            if (!f || (!frames.empty() && frames.back() == f)) // the decoder behind: ask again
                continue;
            frames.push_back(f);
        }
        return frames;
    }

    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<renderertest::RecordingLogger> logger = std::make_shared<renderertest::RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(kRate, ClockType_Fixed);
    std::shared_ptr<renderertest::FakeRenderer> renderer =
        std::make_shared<renderertest::FakeRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
};

} // namespace videotest
