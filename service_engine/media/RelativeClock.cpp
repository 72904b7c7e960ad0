#include "media/RelativeClock.h"

#include "gpu/Clock.h"

RelativeClock::RelativeClock(std::shared_ptr<Clock> clock)
{
    update(std::move(clock));
}

void RelativeClock::update(std::shared_ptr<Clock> clock)
{
    if (!clock_ && clock)
        start_ = clock->now();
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
    paused_total_ += std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - pause_instant_).count();
    paused_ = false;
}

int64_t RelativeClock::relative_ms() const
{
    if (!clock_)
        return 0;
    // A frame-counted clock counts from this clock's own start, not from the renderer clock's
    // creation (a later item would start with that time already run); a pause in progress does
    // not hold the value there.
    const time_point now = paused_ && clock_->type() != ClockType_Fixed ? pause_instant_ : clock_->now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count() - paused_total_;
}
