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

namespace {

// The frames a transcode makes of an item shown for `shown_ms` at `rate`: one pull and one
// step a frame, until the item's play time reaches its length, as a still ends.
int frames_made(float rate, int shown_ms)
{
    auto clock = std::make_shared<Clock>(rate, ClockType_Stepped);
    for (int i = 0; i < 5; ++i)
        clock->step(); // the frames of an earlier item
    RelativeClock play(clock);
    int frames = 0;
    while (play.relative_ms() < shown_ms && frames < 100000) {
        ++frames;
        clock->step();
    }
    return frames;
}

TEST(PlayClock, ASteppedClockGivesAnItemItsLengthInWholeFramesRoundedAndAtLeastOne)
{
    const struct {
        float rate;
        int shown_ms;
        int frames;
    } cases[] = {{30.0f, 100, 3},   {30.0f, 1000, 30}, {30.0f, 110, 3},   {30.0f, 120, 4},  {30.0f, 10, 1},
                 {29.97f, 1000, 30}, {60.0f, 1000, 60}, {25.0f, 20000, 500}, {24.0f, 1, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(frames_made(c.rate, c.shown_ms), c.frames) << c.rate << " Hz, " << c.shown_ms << " ms";
}

TEST(PlayClock, PlayTimeCarriesOverOntoAnotherClock)
{
    auto window = std::make_shared<Clock>(1.0f, ClockType_Fixed);
    NoWait time;
    RelativeClock play(window);
    Clock::complete_tick({window}, time);
    Clock::complete_tick({window}, time);
    ASSERT_EQ(play.relative_ms(), 2000);
    auto stepped = std::make_shared<Clock>(10.0f, ClockType_Stepped);
    for (int i = 0; i < 7; ++i)
        stepped->step(); // its own origin lies elsewhere
    play.update(stepped);
    EXPECT_EQ(play.relative_ms(), 2050) << "on from where it was, timed at the middle of the frame";
    stepped->step();
    EXPECT_EQ(play.relative_ms(), 2150);
    play.update(stepped);
    EXPECT_EQ(play.relative_ms(), 2150) << "the same clock again changes nothing";
}

} // namespace
