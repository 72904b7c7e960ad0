#pragma once
// The play clock of one frame source: time since its first frame request on the renderer's
// clock, less the time spent paused.
// Thread: the render thread (inside get_frame); no lock, one user at a time.
#include <chrono>
#include <cstdint>
#include <memory>

class Clock;

class RelativeClock {
public:
    explicit RelativeClock(std::shared_ptr<Clock> clock);

    // Takes the new clock. The play time so far carries over onto another clock (a transcode's
    // stepped clock, say, after the window's), which counts from an origin of its own.
    void update(std::shared_ptr<Clock> clock);
    void pause();
    void unpause();
    // Play time in milliseconds: the clock's time since the start (a frame-counted clock's time
    // is its ticks x frame duration), less the paused time. On a stepped clock every frame after
    // the first is timed at its middle (see the .cpp).
    int64_t relative_ms() const;

private:
    using time_point = std::chrono::steady_clock::time_point;

    // The clock's time since the start, less the paused time.
    std::chrono::nanoseconds played() const;

    std::shared_ptr<Clock> clock_;
    time_point start_{};
    time_point pause_instant_{};
    std::chrono::nanoseconds paused_total_{0};
    bool paused_ = false;
};
