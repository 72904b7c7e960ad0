#pragma once
// The display windows as the verbs and the servers reach them. The composition root keeps the
// registry and the maker and installs its look-ups here; with none installed there are no
// windows and none is made.
// Thread: any; the look-ups keep the threads of the installed ones (windows are made on the
// main thread). The slot's own lock guards the installed look-ups.
#include <memory>

#include "core/Results.h"

class ICalibration;
class IWindow;
struct WindowShareParams;

class IProcessWindows {
public:
    virtual ~IProcessWindows() = default;
    // The window of that head, made for its display when none is registered; empty when none
    // can be made.
    virtual std::shared_ptr<IWindow> instance_window(int head, std::shared_ptr<WindowShareParams> share) = 0;
    // The same, with why there is none: 0 with `window`; 2 when none can be made; 1 when the
    // main thread did not make it in time (it may still make it).
    virtual Results find_or_make_window(int head, std::shared_ptr<WindowShareParams> share,
                                        std::shared_ptr<IWindow>& window) = 0;
    // The same look-up without making one: 0, or 2 with `window` empty.
    virtual Results get_window(std::shared_ptr<IWindow>& window, int head) = 0;
    // A window of no display, owned by the caller only, who tears it down when done with it.
    virtual std::shared_ptr<IWindow> instance_offscreen_window(unsigned width, unsigned height,
                                                               std::shared_ptr<ICalibration> calibration, int x,
                                                               int y, std::shared_ptr<WindowShareParams> share) = 0;
};

// The installed look-ups; never empty.
std::shared_ptr<IProcessWindows> process_windows();
// Installs `windows`; empty restores the ones without windows.
void set_process_windows(std::shared_ptr<IProcessWindows> windows);
