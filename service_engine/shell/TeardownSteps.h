#pragma once
// The teardown's step loop under one deadline for the whole teardown. Thread: the steps run on
// the calling thread; a watch thread of the loop's own reports a deadline that passed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/ILogger.h"
#include "core/Results.h"

// How the teardown reports. A function rather than a logger: a step may release the logger.
// Called on the tearing-down thread and, once, on the watch thread.
using TeardownLog = std::function<void(ILogger::Level, const std::string&)>;
using TeardownTime = std::chrono::steady_clock::time_point;

// One step of a teardown, run on the thread that tears down. `Run` carries what the steps share.
template <class Run>
struct TeardownStep {
    const char* name;                     // what the step ends, as the log names it
    void (*end)(Run&, TeardownTime left); // ends it; a wait inside gives up by `left` at the latest
};

// Runs `steps` in order, each with what is left until `deadline`. A step that throws is logged
// at Error and the rest still run, so that one stuck subsystem cannot keep the others alive.
// Once the deadline passes with steps not ended, one Error names them (the one running and
// those after it) and `overdue` runs on the watch thread: it may end the process; otherwise
// the steps go on, every wait in them giving up at once. Failure when a step threw.
template <class Run>
Results run_teardown_steps(std::span<const TeardownStep<Run>> steps, Run& run, TeardownTime deadline,
                           const TeardownLog& log, const std::function<void()>& overdue = {})
{
    struct Progress {
        std::mutex lock;
        std::condition_variable changed;
        size_t next = 0;   // guarded by lock: the step running, or steps.size() once all ended
    } progress;
    std::thread watch([&] {
        std::string left;
        {
            std::unique_lock lock(progress.lock);
            if (progress.changed.wait_until(lock, deadline, [&] { return progress.next == steps.size(); }))
                return;
            for (size_t i = progress.next; i < steps.size(); ++i)
                left += std::string(left.empty() ? "" : ", ") + steps[i].name;
        }
        log(ILogger::Error, "Teardown passed its deadline; not ended: " + left);
        if (overdue)
            overdue();
    });

    Results result = Completion;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        try {
            step.end(run, deadline);
        } catch (const std::exception& error) {
            log(ILogger::Error, std::string("Teardown of the ") + step.name + " failed: " + error.what());
            result = Failure;
        } catch (...) {
            log(ILogger::Error, std::string("Teardown of the ") + step.name + " failed");
            result = Failure;
        }
        std::lock_guard lock(progress.lock);
        progress.next = i + 1;
        if (progress.next == steps.size())
            progress.changed.notify_all();
    }
    watch.join();
    return result;
}
