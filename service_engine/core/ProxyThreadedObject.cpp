#include "core/ProxyThreadedObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"

struct ProxyThreadedObject::WorkerState {
    std::shared_ptr<ILogger> logger; // set at construction, read-only afterwards
    std::thread::id worker_id;       // set at construction, read-only afterwards

    std::mutex task_lock;
    std::condition_variable work_signal;    // waited on with task_lock, so no post is missed
    std::list<std::function<void()>> tasks; // guarded by task_lock

    std::mutex exit_lock;
    std::condition_variable exit_signal;
    bool worker_finished = false; // guarded by exit_lock

    std::atomic<bool> stop{false};
    // Set when the object was destroyed from one of its own tasks: nothing more may run.
    std::atomic<bool> abandoned{false};

    void log(ILogger::Level level, const std::wstring& text)
    {
        auto target = logger ? logger : process_logger();
        if (target)
            target->log_message(level, text);
    }
};

namespace {

using State = ProxyThreadedObject::WorkerState;

void run_task(State& state, const std::function<void()>& task)
{
    try {
        task();
    } catch (const std::exception& e) {
        state.log(ILogger::Error, L"proxy thread task threw: " + utf8_to_wide_lossy(e.what()));
    } catch (...) {
        state.log(ILogger::Error, L"proxy thread task threw an unknown exception");
    }
}

void run_batch(State& state)
{
    std::list<std::function<void()>> batch;
    {
        std::lock_guard lock(state.task_lock);
        batch.swap(state.tasks);
    }
    while (!batch.empty()) {
        auto task = std::move(batch.front());
        batch.pop_front();
        run_task(state, task);
        task = nullptr; // its captures may hold the last reference to the object
        if (state.abandoned)
            return;
    }
}

// Waits with the task lock and tests the list under it, so a task queued while the batch ran
// (its notification sent before this wait began) is taken at once. The bound only backs up
// the stop, which is also notified.
void wait_for_work(State& state)
{
    std::unique_lock lock(state.task_lock);
    state.work_signal.wait_for(lock, std::chrono::milliseconds(500),
                               [&] { return state.stop || !state.tasks.empty(); });
}

void worker_loop(std::shared_ptr<State> state)
{
    crash_reporter::on_thread_start();
    while (true) {
        run_batch(*state);
        if (state->abandoned)
            break;
        wait_for_work(*state);
        if (state->stop)
            break;
    }
    std::lock_guard lock(state->exit_lock);
    state->worker_finished = true;
    state->exit_signal.notify_all();
}

} // namespace

ProxyThreadedObject::ProxyThreadedObject(std::shared_ptr<ILogger> logger) : state_(std::make_shared<WorkerState>())
{
    state_->logger = std::move(logger);
    // The id is written before the worker starts, so the worker never reads a half-set state.
    std::thread worker;
    {
        std::lock_guard lock(state_->task_lock);
        worker = std::thread(worker_loop, state_);
        state_->worker_id = worker.get_id();
    }
    worker.detach();
}

ProxyThreadedObject::~ProxyThreadedObject()
{
    {
        // Set under the task lock, so the worker either sees it before it waits or is woken.
        std::lock_guard lock(state_->task_lock);
        state_->stop = true;
    }
    state_->work_signal.notify_all();
    if (std::this_thread::get_id() == state_->worker_id) {
        state_->abandoned = true;
        return;
    }
    // Bounded by the running task; the worker holds no lock of ours while it runs tasks, so
    // this cannot deadlock unless a task waits for this destructor.
    std::unique_lock lock(state_->exit_lock);
    state_->exit_signal.wait(lock, [this] { return state_->worker_finished; });
}

Results ProxyThreadedObject::execute_on_proxy_thread(const std::function<void()>& task)
{
    if (state_->stop)
        return Aborted;
    {
        std::lock_guard lock(state_->task_lock);
        state_->tasks.push_back(task);
    }
    state_->work_signal.notify_one();
    return Pending;
}
