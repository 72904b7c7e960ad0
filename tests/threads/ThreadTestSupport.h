#pragma once
// Helpers for the threading tests: a logger that keeps what it is given, and bounded waits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "RecordingLogger.h"
#include "core/Helpers.h"
#include "core/ILogger.h"

namespace threadtest {

using namespace std::chrono_literals;

using testsupport::RecordingLogger;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    return testsupport::eventually(done, limit);
}

// Runs `work` on its own thread and gives it `limit` to finish. A deadlocked `work` cannot be
// unwound safely (it holds references into the test), so the process ends with a message.
inline void run_or_die(std::function<void()> work, const char* what, std::chrono::milliseconds limit = 5000ms)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread([work = std::move(work), finished] {
        work();
        *finished = true;
    }).detach();
    if (!wait_until([&] { return finished->load(); }, limit)) {
        std::fprintf(stderr, "deadlock: %s did not finish in time\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace threadtest
