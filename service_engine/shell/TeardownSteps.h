#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <span>
#include <string>

#include "core/ILogger.h"
#include "core/Results.h"

// How the teardown reports. A function rather than a logger: a step may release the logger.
using TeardownLog = std::function<void(ILogger::Level, const std::string&)>;

// One step of a teardown, run on the thread that tears down. `Run` carries what the steps share.
template <class Run>
struct TeardownStep {
    const char* name;                // what the step ends, as the log names it
    void (*end)(Run&);               // ends it
    std::chrono::milliseconds bound; // longer than this and the log says so
};

// Runs `steps` in order. A step that throws or runs past its bound is logged at Error and the
// rest still run, so that one stuck subsystem cannot keep the others alive. Failure when a step
// threw.
template <class Run>
Results run_teardown_steps(std::span<const TeardownStep<Run>> steps, Run& run, const TeardownLog& log)
{
    Results result = Completion;
    for (const auto& step : steps) {
        const auto began = std::chrono::steady_clock::now();
        try {
            step.end(run);
        } catch (const std::exception& error) {
            log(ILogger::Error, std::string("Teardown of the ") + step.name + " failed: " + error.what());
            result = Failure;
        } catch (...) {
            log(ILogger::Error, std::string("Teardown of the ") + step.name + " failed");
            result = Failure;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        if (took > step.bound)
            log(ILogger::Error, std::string("Teardown of the ") + step.name + " took " + std::to_string(took.count()) +
                                    " ms, past its bound of " + std::to_string(step.bound.count()) + " ms");
    }
    return result;
}
