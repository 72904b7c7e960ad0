#pragma once
// Holds whoever enters until the test opens it, so a test can act while another thread is at a
// known point. Every wait is bounded. Thread: any.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    explicit Gate(std::chrono::milliseconds bound = std::chrono::seconds(10)) : bound_(bound) {}

    void enter()
    {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, bound_, [&] { return open_; });
    }
    bool wait_entered()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound_, [&] { return entered_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    const std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

} // namespace testsupport
