#pragma once
// Bounded polling for tests that wait on another thread.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `condition` every millisecond until it holds or `timeout` passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
