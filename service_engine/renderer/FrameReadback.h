#pragma once
// A renderer's readback: one request at a time, captured at the end of a drawn pass and handed
// to its callback at the start of the pass after, on the render thread.
// Thread: request from any thread; capture, delivery and the test arming on the render thread.
// `mutex_` guards every field and is held while the callback runs, so a callback must not ask
// for another readback.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Results.h"

class IFrameCycleEvents;
class Image;

class FrameReadback {
public:
    using Done = std::function<void(std::shared_ptr<Image>)>;
    // Reads the named place of the net drawn in this pass; empty when it names no render target.
    using Capture = std::function<std::shared_ptr<Image>(const std::wstring& place)>;
    // Compares a test run's picture with its known-good file.
    using Test = std::function<void(std::shared_ptr<Image>)>;

    enum State : unsigned { Idle = 0, Requested = 1, Captured = 2 };

    // 1 when accepted; 2 while another is in progress (`done` is dropped, never called).
    Results request(Done done, const std::wstring& place = L"RENDERER_VIEW");
    // A test run of a new source: capture this pass, with the place of the last request.
    void arm_test();
    // Drops a client's pending request uncalled; an armed test run still happens.
    void withdraw();
    // A client's request that no pass will draw: its callback gets an empty image now, on the
    // calling thread and outside the lock; an armed test run still happens.
    void fail();
    // End of a drawn pass: captures a requested readback.
    void capture(const Capture& read);
    // Start of a pass: runs the test and the callback of a captured readback, then goes idle.
    // A capture that found no such place hands an empty image on: the readback failed.
    void deliver(const Test& test);
    State state();
    bool test_armed();

private:
    std::mutex mutex_;
    State state_ = Idle;
    // A test run armed before any request reads what the display shows.
    std::wstring place_ = L"RENDERER_VIEW";
    std::shared_ptr<Image> captured_;
    Done done_;
    bool test_pending_ = false;
};

// Frames drawn in the last window of at least one second, shown by the statistics overlay.
// Thread: the render thread.
template <class TimePoint>
class FrameRateWindow {
public:
    void frame_end(TimePoint end)
    {
        if (end - window_start_ >= std::chrono::milliseconds(1000)) {
            window_start_ = end;
            last_window_ = counted_;
            counted_ = 0.0f;
        }
        counted_ += 1.0f;
    }
    float frames_in_last_window() const { return last_window_; }
    void start(TimePoint at) { window_start_ = at; }

private:
    TimePoint window_start_{};
    float counted_ = 0.0f;
    float last_window_ = 0.0f;
};

// The known-good and test-run pictures of a test run: <folder>/<stem>-<serial>.png and
// <folder>/<stem>-<serial>-testrun.png. The serial comes from the display's EDID or USB: any
// character outside letters, digits, '.', '_' and '-' becomes '_', so it cannot leave the folder.
struct TestRunFiles {
    std::wstring known_good, test_run;
};
TestRunFiles test_run_files(const std::wstring& folder, const std::wstring& source_path, const std::wstring& serial);

// Compares a test run's picture with its known-good file and tells `events` (may be null): the
// picture is kept as the test-run file; a missing known-good file is made from it instead.
void compare_test_run(const TestRunFiles& files, std::shared_ptr<Image> captured, IFrameCycleEvents* events);
