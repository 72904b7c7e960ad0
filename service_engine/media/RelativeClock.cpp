#include "media/RelativeClock.h"

#include "gpu/Clock.h"

RelativeClock::RelativeClock(std::shared_ptr<Clock> clock)
{
    update(std::move(clock));
}

void RelativeClock::update(std::shared_ptr<Clock> clock)
{
    if (clock && clock != clock_) {
        const auto so_far = clock_ ? played() : std::chrono::nanoseconds(0);
        const time_point now = clock->now();
        start_ = now - std::chrono::duration_cast<time_point::duration>(so_far);
        pause_instant_ = now;
        paused_total_ = std::chrono::nanoseconds(0);
    }
    clock_ = std::move(clock);
}

void RelativeClock::pause()
{
    if (paused_ || !clock_)
        return;
    pause_instant_ = clock_->now();
    paused_ = true;
}

void RelativeClock::unpause()
{
    if (!paused_ || !clock_)
        return;
    paused_total_ += clock_->now() - pause_instant_;
    paused_ = false;
}

std::chrono::nanoseconds RelativeClock::played() const
{
    // A frame-counted clock counts from this clock's own start, not from the renderer clock's
    // creation (a later item would start with that time already run); a pause in progress does
    // not hold the value there.
    const time_point now = paused_ && !clock_->counts_frames() ? pause_instant_ : clock_->now();
    return now - start_ - paused_total_;
}

int64_t RelativeClock::relative_ms() const
{
    if (!clock_)
        return 0;
    auto time = played();
    // A frame made offline shows what its source holds up to the middle of the frame, as an
    // encoder rounding to the nearest frame does: N ms at F frames a second give round(N x F /
    // 1000) frames. The first frame shows the very start, so every item gives one.
    if (clock_->type() == ClockType_Stepped && time > std::chrono::nanoseconds(0))
        time += clock_->frame_period() / 2;
    return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}
