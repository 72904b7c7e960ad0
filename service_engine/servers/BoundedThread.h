#pragma once
// A thread that its owner waits for with a bound: past it the thread is left to run on, and
// what it uses is kept alive until it ends. Thread: started, waited for and left by one owner.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class BoundedThread {
public:
    BoundedThread() = default;
    explicit BoundedThread(std::function<void()> body);
    // Waits for a thread that was neither ended nor left.
    ~BoundedThread();
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&&);

    bool joinable() const { return thread_.joinable(); }
    // True once the thread has ended, waiting until `deadline` at most; it is not joined.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // True when the thread has ended by `deadline` (it is then joined); otherwise it is left to
    // run on, holding `keep` until it ends, and false.
    bool end_by(std::chrono::steady_clock::time_point deadline, std::shared_ptr<void> keep);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended_changed;
        bool ended = false;         // guarded by mutex
        std::shared_ptr<void> keep; // guarded by mutex; released by the thread as it ends
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
