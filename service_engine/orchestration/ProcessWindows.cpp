/*
 * Keeps one process-wide set of window look-ups in a slot that both public functions share. Until
 * others are installed, the slot's maker supplies look-ups that find and make no window, so
 * callers such as the readback verbs call through the result without testing it for null.
 */
#include "orchestration/ProcessWindows.h"

#include <utility>

#include "core/ProcessSlot.h"
#include "renderer/IWindow.h"

namespace {

class NoWindows final : public IProcessWindows {
public:
    std::shared_ptr<IWindow> instance_window(int, std::shared_ptr<WindowShareParams>) override { return nullptr; }
    Results find_or_make_window(int, std::shared_ptr<WindowShareParams>, std::shared_ptr<IWindow>& window) override
    {
        window.reset();
        return Failure;
    }
    Results get_window(std::shared_ptr<IWindow>& window, int) override
    {
        // Cleared as well as refused: the readback capture ignores this result and tests only the
        // pointer.
        window.reset();
        return Failure;
    }
    std::shared_ptr<IWindow> instance_offscreen_window(unsigned, unsigned, std::shared_ptr<ICalibration>, int, int,
                                                       std::shared_ptr<WindowShareParams>) override
    {
        return nullptr;
    }
};

// Never destroyed: threads still running at exit may look windows up.
ProcessSlot<IProcessWindows>& windows_slot()
{
    static auto* slot = new ProcessSlot<IProcessWindows>([] { return std::make_shared<NoWindows>(); });
    return *slot;
}

} // namespace

std::shared_ptr<IProcessWindows> process_windows()
{
    return windows_slot().instance();
}

void set_process_windows(std::shared_ptr<IProcessWindows> windows)
{
    windows_slot().set(std::move(windows));
}
