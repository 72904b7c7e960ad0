#pragma once
// A still's picture read and decoded on the process's one decode worker, so that the thread
// that asks for it (the render thread) waits for neither the file nor the decoder.
// Thread: any thread starts one, polls it and takes its result; the worker fills it. `mutex_`
// guards the result and the done flag. The worker holds the decode only while it runs: one
// whose owner let go before its turn is skipped, and one let go while it runs is dropped
// with its picture when it ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Results.h"

class Image;

class StillDecode {
public:
    // Reads and decodes; empty on failure, with the code in its argument.
    using Work = std::function<std::shared_ptr<Image>(Results& code)>;

    // Queues `work` on the decode worker (started by the first decode of the process).
    static std::shared_ptr<StillDecode> start(Work work);

    bool done() const;
    // Blocks until the work has run (or was dropped at the process's end), at most `bound`:
    // false when it has not.
    bool wait(std::chrono::milliseconds bound);
    // Once done: the picture (empty with `code` on failure); handed out once, later calls
    // answer empty with 2.
    std::shared_ptr<Image> take(Results& code);

    // Decodes started in the process and not ended, for diagnostics.
    static size_t under_way();
    // Waits at most `bound` until no decode is under way: false when one still is.
    static bool wait_until_none_under_way(std::chrono::milliseconds bound);
    // Tests that step a renderer pass by pass and count the passes a showing takes have each
    // decode run where it is asked for, as the worker would between two passes.
    static void decode_where_asked(bool value);

    explicit StillDecode(Work work);
    ~StillDecode();
    StillDecode(const StillDecode&) = delete;
    StillDecode& operator=(const StillDecode&) = delete;
    // The worker's: runs the work and keeps its result.
    void run();
    // Ends the decode with this result unless it has one already.
    void finish(std::shared_ptr<Image> picture, Results code);

private:
    struct Result {
        std::shared_ptr<Image> picture;
        Results code;
    };
    // Runs the work; its result, not yet kept.
    Result decoded();
    // Keeps `result` unless it has one already; true when it did, and the decode then counts
    // as ended once the caller lets it be.
    bool settle(Result result);

    Work work_; // the worker's alone once queued
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;              // mutex_
    std::shared_ptr<Image> picture_; // mutex_
    Results code_ = Failure;         // mutex_
};
