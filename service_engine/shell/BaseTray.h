#pragma once
// The main-thread loop over injected platform pieces (the event pump, the signal wait, the
// menu rebuild, the start-up notice), so that tests drive it with fakes.
// Thread: go_modal runs on the main thread; teardown_process may come from any thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "shell/ITray.h"

class IService;

struct TrayLoopParts {
    // One non-blocking pass of the platform's event queues.
    std::function<void()> pump;
    // Waits up to `timeout` for an end signal: true when one came.
    std::function<bool(std::chrono::milliseconds timeout)> wait_for_signal;
    // Rebuilds the menu model; may be empty.
    std::function<void()> update_menu;
    // Called once, after the first pass.
    std::function<void()> ready;
};

class BaseTray : public ITray {
public:
    static constexpr int kMenuPasses = 33;
    static constexpr std::chrono::milliseconds kPassWait{33};

    BaseTray(TrayLoopParts parts, std::shared_ptr<IService> service);

    int go_modal() override;
    Results teardown_process() override;

private:
    const TrayLoopParts parts_;
    const std::shared_ptr<IService> service_;
    std::atomic<bool> teardown_{false};
};
