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

    // Takes the new clock; the start stays that of the first clock held.
    void update(std::shared_ptr<Clock> clock);
    void pause();
    void unpause();
    // Play time in milliseconds: the clock's time since the start (a frame-counted clock's time
    // is its ticks x frame duration), less the paused time.
    int64_t relative_ms() const;

private:
    using time_point = std::chrono::steady_clock::time_point;

    std::shared_ptr<Clock> clock_;
    time_point start_{};
    time_point pause_instant_{};
    int64_t paused_total_ = 0; // milliseconds
    bool paused_ = false;
};
