/*
 * Checks how a clock turns a refresh rate into frame times and how ticks wait for their deadlines.
 * A tick is opened with start_tick and closed with complete_tick, which waits for the earliest
 * deadline among the given clocks and then counts a frame on each. Most waiting tests pass in a
 * scripted time source, so the sleeps requested can be compared exactly and no real time is spent.
 * The fixed and stepped clocks are checked against arithmetic on their start time instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gpu/Clock.h"

using namespace std::chrono_literals;

namespace {

// Time that moves only when slept through, or by a small step per reading (a spinning caller).
class SteppingTime : public Clock::TimeSource {
public:
    // The step has to be above zero: a caller that spins on now() until a deadline would otherwise
    // loop forever.
    explicit SteppingTime(Clock::time_point start, std::chrono::microseconds step = 100us) : now_(start), step_(step) {}
    Clock::time_point now() override
    {
        // The reading is returned before the step is added, so the first call gives exactly the
        // start time. The unpaced test relies on this when it expects t0 itself back.
        const auto reading = now_;
        now_ += step_;
        return reading;
    }
    void sleep_for(std::chrono::milliseconds d) override
    {
        sleeps.push_back(d);
        now_ += d;
    }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    Clock::time_point now_;
    std::chrono::microseconds step_;
};

} // namespace

TEST(ClockTest, FrameDurationFollowsTheRate)
{
    const struct {
        float rate;
        long long ms;
    } cases[] = {{60.0f, 16}, {59.94f, 16}, {120.0f, 8}, {0.0f, 0}, {-1.0f, 0}, {1000.0f, 1}};
    // Durations are cut to whole milliseconds: 1000 / 60 is 16.67 and gives 16, 1000 / 120 is 8.33
    // and gives 8. Zero and negative rates give 0, yet the rate itself is reported unchanged.
    for (const auto& c : cases) {
        Clock clock(c.rate, ClockType_RealTime);
        EXPECT_EQ(clock.frame_duration().count(), c.ms) << c.rate;
        EXPECT_EQ(clock.refresh_rate_hz(), c.rate);
        EXPECT_EQ(clock.frame_count(), 0);
    }
}

TEST(ClockTest, FixedScheduleTicksAtMultiplesOfTheFrameDuration)
{
    auto shared = std::make_shared<Clock>(60.0f, ClockType_Fixed);
    const auto s = shared->now(); // frame 0 starts at the construction time
    EXPECT_EQ(shared->start_tick(), s);
    for (int n = 1; n <= 3; ++n) {
        // An hour past the tick start puts the deadline behind this time source, so complete_tick
        // has nothing to wait for.
        SteppingTime past(shared->tick_start() + 1h);
        Clock::complete_tick({shared}, past);
        EXPECT_EQ(shared->frame_count(), n);
        // The schedule advances by the truncated duration: three frames come to 48 ms, not the 50
        // ms that 3/60 s would be.
        EXPECT_EQ(shared->now(), s + n * 16ms);
        EXPECT_EQ(shared->start_tick(), s + n * 16ms);
    }
}

TEST(ClockTest, RealTimeTickStartsNow)
{
    Clock clock(60.0f, ClockType_RealTime);
    const auto before = std::chrono::steady_clock::now();
    const auto tick = clock.start_tick();
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, std::chrono::steady_clock::now());
    EXPECT_EQ(clock.tick_start(), tick);
}

TEST(ClockTest, UnknownTypeLeavesTheTickStart)
{
    Clock clock(60.0f, ClockType(7));
    EXPECT_EQ(clock.start_tick(), Clock::time_point());
}

TEST(ClockTest, SpinWaitTable)
{
    const struct {
        std::chrono::milliseconds remaining;
        std::vector<std::chrono::milliseconds> sleeps;
    } cases[] = {
        {12ms, {7ms}},     // sleeps to 5 ms before, then spins the rest
        {9ms, {}},         // under 10 ms: spins only
        {30ms, {25ms}},
        {0ms, {}},         // at the deadline: returns at once
        {-5ms, {}},        // past: returns at once
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        SteppingTime time(t0, 50us);
        Clock::spin_wait(t0 + c.remaining, time);
        EXPECT_EQ(time.sleeps, c.sleeps) << c.remaining.count();
        // Sleeping alone stops short in the 12 ms case: 7 ms slept leaves 5 ms, about 100 readings
        // of 50 us, before the deadline is reached.
        EXPECT_GE(time.now(), t0 + c.remaining);
    }
}

TEST(ClockTest, CompleteTickWaitsForTheEarliestDeadlineAndTicksEveryClock)
{
    auto c60 = std::make_shared<Clock>(60.0f, ClockType_RealTime);
    auto c120 = std::make_shared<Clock>(120.0f, ClockType_RealTime);
    c60->start_tick();
    c120->start_tick();
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = Clock::complete_tick({c60, c120});
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Read after the call, so it also shows that completing a tick leaves a real-time clock's tick
    // start where it was.
    EXPECT_EQ(deadline, std::min(c60->tick_start() + 16ms, c120->tick_start() + 8ms));
    // One millisecond under the 8 ms frame, because t0 is taken after both ticks were started and
    // part of the frame may already be gone.
    EXPECT_GE(waited, 7ms);
    EXPECT_LT(waited, 200ms); // generous: the machine may be busy
    EXPECT_EQ(c60->frame_count(), 1);
    EXPECT_EQ(c120->frame_count(), 1);
}

TEST(ClockTest, CompleteTickWithPastDeadlinesDoesNotSleep)
{
    auto clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
    clock->start_tick();
    SteppingTime time(clock->tick_start() + 1s);
    EXPECT_EQ(Clock::complete_tick({clock}, time), clock->tick_start() + 16ms);
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(clock->frame_count(), 1);
}

TEST(ClockTest, AnUnpacedClockMakesTheTickReturnAtOnce)
{
    auto paced = std::make_shared<Clock>(60.0f, ClockType_RealTime);
    auto unpaced = std::make_shared<Clock>(0.0f, ClockType_RealTime);
    paced->start_tick();
    const auto t0 = std::chrono::steady_clock::now();
    SteppingTime time(t0);
    const auto returned = Clock::complete_tick({paced, unpaced}, time);
    EXPECT_TRUE(time.sleeps.empty());
    EXPECT_EQ(returned, t0); // the current time, not a deadline
    EXPECT_EQ(paced->frame_count(), 1);
    EXPECT_EQ(unpaced->frame_count(), 1);
}

// After a pass that presented nothing the wait only sleeps: the clock is read a few times, not
// spun on, and the deadline is still reached.
TEST(ClockTest, ASleepingTickSleepsThroughToTheDeadlineWithoutSpinning)
{
    const struct {
        std::chrono::microseconds remaining;
        std::vector<std::chrono::milliseconds> sleeps;
    } cases[] = {
        {12ms, {12ms}},
        {9ms, {9ms}},       // where the precise wait spins only
        {2500us, {3ms}},    // whole milliseconds, rounded up
        {0ms, {}},
        {-5ms, {}},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
        clock->start_tick();
        const auto deadline = clock->tick_start() + 16ms;
        // Counting back from the deadline makes the remaining time exact: 2500 us left means t0 is
        // 13.5 ms into the tick.
        const auto t0 = deadline - c.remaining;
        SteppingTime time(t0, 50us);
        EXPECT_EQ(Clock::complete_tick({clock}, time, Clock::Pacing::Sleeping), deadline);
        EXPECT_EQ(time.sleeps, c.sleeps) << c.remaining.count();
        EXPECT_GE(time.now(), deadline);
        // In the -5 ms case t0 already lies past the deadline, hence the later of the two as the
        // base.
        EXPECT_LE(time.now(), std::max(t0, deadline) + 1ms + 200us) << "read a few times, not spun on";
        EXPECT_EQ(clock->frame_count(), 1);
    }
}

TEST(ClockTest, ASteppedClockMovesOnlyWhenSteppedByItsExactPeriod)
{
    Clock clock(30.0f, ClockType_Stepped);
    const auto start = clock.now();
    EXPECT_EQ(clock.frame_period(), std::chrono::nanoseconds(33333333));
    EXPECT_EQ(clock.frame_duration(), 33ms);
    EXPECT_TRUE(clock.counts_frames());
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.now(), start) << "the wall clock does not move it";
    for (int i = 0; i < 3; ++i)
        clock.step();
    // Three periods of 33333333 ns add up to 99999999 ns, so an exact 100 ms rules out summing the
    // truncated period.
    EXPECT_EQ(clock.now() - start, 100ms) << "three periods of 1/30 s, not 3 x 33 ms";
    for (int i = 3; i < 30; ++i)
        clock.step();
    EXPECT_EQ(clock.now() - start, 1s);
    EXPECT_EQ(clock.start_tick(), clock.now());
}
