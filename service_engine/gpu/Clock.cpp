/*
 * Keeps frame time for a window and paces the render loop. A pass calls start_tick to record when
 * it begins, then complete_tick to wait for the earliest deadline among the clocks and count a
 * frame on each. Fixed and stepped clocks derive their time from that count, so it advances only
 * when a frame is counted.
 */
#include "gpu/Clock.h"

#include <cmath>
#include <thread>

namespace {

class SteadyTimeSource final : public Clock::TimeSource {
public:
    Clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::chrono::milliseconds duration_of(float rate)
{
    // Fractions are cut off: 60 Hz gives 16 ms, and rates above 1000 Hz give 0. A rate of zero or
    // less also gives 0, which avoids the division.
    return std::chrono::milliseconds(rate > 0.0f ? static_cast<long long>(1000.0f / rate) : 0);
}

} // namespace

Clock::TimeSource& Clock::TimeSource::steady()
{
    static SteadyTimeSource source;
    return source;
}

Clock::Clock(float rate, ClockType type)
    : rate_(rate), type_(type), frame_duration_(duration_of(rate)), start_(std::chrono::steady_clock::now())
{
}

std::chrono::nanoseconds Clock::frame_period() const
{
    // At 60 Hz this is 16,666,667 ns, against the 16 ms of the other types.
    if (type_ == ClockType_Stepped && rate_ > 0.0f)
        return std::chrono::nanoseconds(std::llround(1e9 / static_cast<double>(rate_)));
    return frame_duration_;
}

Clock::time_point Clock::scheduled_tick() const
{
    const int64_t count = frame_count_.load();
    // At 60 Hz, frame 60 falls exactly one second after the start; 16 ms steps would put it at 960
    // ms.
    if (type_ == ClockType_Stepped && rate_ > 0.0f) // from the count, so no rounding adds up
        return start_ + std::chrono::duration_cast<time_point::duration>(
                            std::chrono::nanoseconds(std::llround(double(count) * 1e9 / double(rate_))));
    return start_ + std::chrono::duration_cast<time_point::duration>(frame_duration_ * count);
}

Clock::time_point Clock::now() const
{
    return counts_frames() ? scheduled_tick() : std::chrono::steady_clock::now();
}

Clock::time_point Clock::tick_start() const
{
    return time_point(time_point::duration(tick_start_.load()));
}

Clock::time_point Clock::start_tick()
{
    if (type_ == ClockType_RealTime)
        tick_start_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    else if (counts_frames())
        tick_start_.store(scheduled_tick().time_since_epoch().count());
    return tick_start();
}

Clock::time_point Clock::complete_tick(const std::vector<std::shared_ptr<Clock>>& clocks, TimeSource& time,
                                       Pacing pacing)
{
    bool unpaced = false;
    // With an empty list no loop runs and this maximum is returned without waiting.
    time_point deadline = time_point::max();
    for (const auto& clock : clocks) {
        // The fastest clock sets the pace: when 60 Hz and 30 Hz clocks start together, the
        // deadline is 16 ms on, not 33.
        deadline = std::min(deadline, clock->tick_start() + clock->frame_duration());
        unpaced = unpaced || clock->refresh_rate_hz() == 0.0f;
    }
    if (unpaced) {
        for (const auto& clock : clocks)
            ++clock->frame_count_;
        return time.now();
    }
    // The deadline is shared, so the first clock does the waiting and the later ones find it
    // already passed.
    for (const auto& clock : clocks) {
        if (pacing == Pacing::Precise)
            spin_wait(deadline, time);
        else
            sleep_until(deadline, time);
        ++clock->frame_count_;
    }
    return deadline;
}

void Clock::sleep_until(time_point deadline, TimeSource& time)
{
    // The time is read again after each sleep, in case one ends early. Rounding up matters: a
    // remaining 0.4 ms would otherwise become a zero sleep and the loop would spin.
    for (time_point now = time.now(); now < deadline; now = time.now())
        time.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
}

void Clock::spin_wait(time_point deadline, TimeSource& time)
{
    using std::chrono::milliseconds;
    for (time_point now = time.now(); now < deadline; now = time.now()) {
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
        // With 16 ms left it sleeps 11 and spins through the last 5, which absorbs a late wake-up.
        // The remainder is cut to whole milliseconds, so 9.9 ms counts as 9 and is spun entirely.
        if (remaining >= milliseconds(10))
            time.sleep_for(remaining - milliseconds(5));
    }
}
