#pragma once
// Base class owning one worker thread that runs the tasks handed to it one after another, in order.
// Thread: any thread posts; the worker runs tasks. The worker's state lives in a block shared
// with the (detached) worker, so the worker never touches the object itself: `task_lock` guards
// the task list and is the lock the worker waits with, `exit_lock` guards the finished flag.
#include <functional>
#include <memory>

#include "core/ILogger.h"
#include "core/Results.h"

class ProxyThreadedObject {
public:
    // Starts the worker at once. `logger` receives the diagnostics; empty means the process logger.
    explicit ProxyThreadedObject(std::shared_ptr<ILogger> logger = {});
    // Stops the worker and waits for it to leave its loop (once the running task ends). Called on the worker itself (a task dropped the last reference), it does not wait:
    // the worker then drops the rest of its batch and ends.
    virtual ~ProxyThreadedObject();

    ProxyThreadedObject(const ProxyThreadedObject&) = delete;
    ProxyThreadedObject& operator=(const ProxyThreadedObject&) = delete;

    // 1 (Pending) when queued; 4 (Aborted) once destruction has begun, the task is dropped.
    Results execute_on_proxy_thread(const std::function<void()>& task);

    struct WorkerState;

private:
    std::shared_ptr<WorkerState> state_;
};
