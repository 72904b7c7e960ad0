// A source's play clock on a frame-counted window clock that ran before the source started.
#include <gtest/gtest.h>

#include "media/RelativeClock.h"
#include "gpu/Clock.h"

namespace {

class NoWait : public Clock::TimeSource {
public:
    Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(1); }
    void sleep_for(std::chrono::milliseconds) override {}
};

TEST(PlayClock, AFrameCountedClockCountsFromThePlayClocksOwnStart)
{
    auto clock = std::make_shared<Clock>(1.0f, ClockType_Fixed);
    NoWait time;
    for (int i = 0; i < 7; ++i)
        Clock::complete_tick({clock}, time);
    RelativeClock later(clock); // a second item starts after 7 s of the window's clock
    EXPECT_EQ(later.relative_ms(), 0);
    Clock::complete_tick({clock}, time);
    EXPECT_EQ(later.relative_ms(), 1000);
    later.pause();
    Clock::complete_tick({clock}, time);
    EXPECT_EQ(later.relative_ms(), 2000) << "a pause in progress does not hold the value";
    later.unpause();
    EXPECT_EQ(later.relative_ms(), 1000);
}

} // namespace
