#pragma once
// A window's frame clock: its refresh rate, the start of the current tick and the number of
// completed ticks. Shared by the window, its renderer and the frame sources. A stepped clock is
// the time of frames made offline: the renderer steps it once per encoded frame.
// Thread: the render thread ticks it (start_tick, complete_tick, step); any thread reads it. The
// tick start and the frame count are atomics, so readers need no lock; rate, type and frame
// duration are fixed at construction.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

enum ClockType : int {
    ClockType_RealTime = 0, // each tick starts at the current time
    ClockType_Fixed = 1,    // tick n starts at start + n x frame duration
    // Tick n starts at start + n x the exact period (1 s / rate, not whole milliseconds), and
    // only `step` moves it on: the time stays where it is however long a frame takes to make.
    ClockType_Stepped = 2,
};

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // The time and the sleeping that pacing uses; the steady clock unless a test stands in.
    class TimeSource {
    public:
        virtual ~TimeSource() = default;
        virtual time_point now() = 0;
        virtual void sleep_for(std::chrono::milliseconds duration) = 0;
        static TimeSource& steady();
    };

    Clock(float rate, ClockType type);

    // Fixed schedule: start + frame duration x frame count; stepped: start + period x frame
    // count; real time: the steady clock's now.
    time_point now() const;
    ClockType type() const { return type_; }
    // Whether the time is the frame count's (fixed or stepped), not the steady clock's.
    bool counts_frames() const { return type_ == ClockType_Fixed || type_ == ClockType_Stepped; }
    int64_t frame_count() const { return frame_count_.load(); }
    std::chrono::milliseconds frame_duration() const { return frame_duration_; }
    // One frame: exact for a stepped clock, the frame duration for the others.
    std::chrono::nanoseconds frame_period() const;
    // One more frame was made: a stepped clock's time moves on by one period.
    void step() { ++frame_count_; }
    float refresh_rate_hz() const { return rate_; }
    time_point tick_start() const;
    // Starts the current tick (see ClockType) and returns its start.
    time_point start_tick();

    // How a pass waits for its deadline: spinning its last milliseconds, so that a pass that
    // presents a picture starts the next on time, or only sleeping, after a pass that presented
    // nothing (nothing shown depends on when it ends).
    enum class Pacing { Precise, Sleeping };

    // Waits for the earliest deadline (tick start + frame duration) of the clocks and counts a
    // tick on each; returns that deadline. A clock of rate 0 among them: no wait, returns now.
    static time_point complete_tick(const std::vector<std::shared_ptr<Clock>>& clocks,
                                    TimeSource& time = TimeSource::steady(), Pacing pacing = Pacing::Precise);
    // Sleeps until 5 ms before the deadline while 10 ms or more remain, then spins.
    static void spin_wait(time_point deadline, TimeSource& time = TimeSource::steady());
    // Sleeps until the deadline, in whole milliseconds rounded up; never spins.
    static void sleep_until(time_point deadline, TimeSource& time = TimeSource::steady());

private:
    time_point scheduled_tick() const;

    const float rate_;
    const ClockType type_;
    const std::chrono::milliseconds frame_duration_;
    const time_point start_;
    std::atomic<int64_t> frame_count_{0};
    std::atomic<time_point::rep> tick_start_{0}; // steady-clock ticks; 0 is the clock's epoch
};
