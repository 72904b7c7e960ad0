// A source's play clock on a frame-counted window clock, ticked without waiting.
#include <gtest/gtest.h>

#include "../renderer/RendererFakes.h"
#include "FilterFakes.h"
#include "media/RelativeClock.h"
#include "gpu/Clock.h"

namespace {

// A time far past every deadline: ticks count at once.
class NoWait : public Clock::TimeSource {
public:
    Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(1); }
    // Returns at once, so a tick that asks this source to wait costs the test no real time.
    void sleep_for(std::chrono::milliseconds) override {}
};

} // namespace

TEST(RelativeClock, FrameCountedClockSubtractsThePauseOnceResumed)
{
    auto clock = std::make_shared<Clock>(1.0f, ClockType_Fixed); // 1000 ms a frame
    NoWait time;
    // Each call ticks the one shared clock that `play` also reads, so a call moves play time on by
    // one 1000 ms frame.
    const auto tick = [&] { Clock::complete_tick({clock}, time); };
    RelativeClock play(clock);
    tick();
    EXPECT_EQ(play.relative_ms(), 1000);
    play.pause();
    tick();
    tick();
    // The two ticks made during the pause still count here: 1000 + 2 * 1000 = 3000.
    EXPECT_EQ(play.relative_ms(), 3000) << "a pause in progress does not hold the value";
    play.unpause();
    // Resuming takes off the 2000 ms spent paused, so 3000 drops back to the 1000 reached before
    // the pause.
    EXPECT_EQ(play.relative_ms(), 1000);
    tick();
    EXPECT_EQ(play.relative_ms(), 2000);

}

class RelativeClockFromRenderer : public renderertest::LoopFixture {};

TEST_F(RelativeClockFromRenderer, MadeFromTheRenderersClockOnlyWhenThereIsOne)
{
    filtertest::FakeSource source;
    EXPECT_EQ(source.update_relative_clock(nullptr), Failure);
    auto idle = renderer();
    EXPECT_EQ(source.update_relative_clock(idle), Failure) << "a renderer without a record has no clock";
    // Neither failed call may leave a clock behind on the source.
    EXPECT_FALSE(source.has_play_clock());

    auto unthreaded = renderer();
    // An assert, since the checks below mean nothing unless the renderer has its record.
    ASSERT_EQ(unthreaded->Initialize(record(false)), Completion);
    EXPECT_EQ(source.update_relative_clock(unthreaded), Completion);
    EXPECT_TRUE(source.has_play_clock());
}
