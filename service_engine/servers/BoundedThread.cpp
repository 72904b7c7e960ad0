/*
 * Runs a body on a thread and signals its end through a Shared block that both sides own, so a
 * detached thread can outlive this object. end_by waits on that flag, then either joins, or hands
 * over `keep` and detaches.
 */
#include "servers/BoundedThread.h"

#include <utility>

BoundedThread::BoundedThread(std::function<void()> body) : shared_(std::make_shared<Shared>())
{
    thread_ = std::thread([shared = shared_, body = std::move(body)] {
        body();
        std::shared_ptr<void> keep; // released last: it may own this thread's owner
        {
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
            keep = std::move(shared->keep);
        }
        shared->ended_changed.notify_all();
    });
}

BoundedThread::~BoundedThread()
{
    if (thread_.joinable())
        thread_.join();
}

BoundedThread& BoundedThread::operator=(BoundedThread&& other)
{
    // Assigning over a joinable std::thread would terminate the process, so the old one is joined
    // first, however long it takes.
    if (thread_.joinable())
        thread_.join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    return *this;
}

bool BoundedThread::wait_until(std::chrono::steady_clock::time_point deadline)
{
    // With no thread, shared_ may be null, so this comes before its mutex is touched.
    if (!thread_.joinable())
        return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->ended_changed.wait_until(lock, deadline, [&] { return shared_->ended; });
}

bool BoundedThread::end_by(std::chrono::steady_clock::time_point deadline, std::shared_ptr<void> keep)
{
    if (!wait_until(deadline)) {
        // The thread may end between the timed wait and this lock, so the flag is read again; if
        // set, the join below follows.
        std::lock_guard lock(shared_->mutex);
        if (!shared_->ended) {
            // Stored under the lock the thread takes as it ends, so it is released either way.
            shared_->keep = std::move(keep);
            thread_.detach();
            return false;
        }
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}
