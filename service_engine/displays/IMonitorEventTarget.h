#pragma once
// What the display-state broadcast needs of the orchestrations and the display windows, and of
// the composition root that lists them. The broadcast calls all of these without holding any
// lock of the system information, on the hardware-polling thread or on a thread adding an event
// sink to an orchestration.
#include <memory>
#include <string>
#include <vector>

#include "core/Results.h"
#include "displays/QVTHWVersion.h"

// One display as a connect or disconnect event names it, from one snapshot.
struct MonitorAnnouncement {
    QVTHWVersion hw;
    unsigned head_index;
    std::wstring name;
    int x;
    int y;
    unsigned width;
    unsigned height;
    bool made_by_veyra;
};

// An orchestration, as told about displays arriving and leaving. Both calls queue the event on
// the orchestration's own thread and return 0 at once.
class IMonitorEventTarget {
public:
    virtual ~IMonitorEventTarget() = default;
    virtual Results broadcast_monitor_connect(QVTHWVersion hw, unsigned head_index, const std::wstring& name, int x,
                                              int y, unsigned width, unsigned height, bool made_by_veyra,
                                              const std::wstring& message) = 0;
    virtual Results broadcast_monitor_disconnect(QVTHWVersion hw, unsigned head_index, const std::wstring& name,
                                                 int x, int y, unsigned width, unsigned height, bool made_by_veyra,
                                                 const std::wstring& message) = 0;
};

// A display window, as moved when its display moves on the desktop.
class IMonitorWindow {
public:
    virtual ~IMonitorWindow() = default;
    virtual Results get_showing(bool& showing) = 0;
    // Waits for the main thread, which moves the window only while it is showing.
    virtual Results update_window_position(int x, int y, unsigned width, unsigned height) = 0;
};

// The registries of the composition root.
class IMonitorEventHost {
public:
    virtual ~IMonitorEventHost() = default;
    // Every registered orchestration, copied under the registry's lock, in registry order.
    virtual std::vector<std::shared_ptr<IMonitorEventTarget>> instanced_orchestrations() = 0;
    // The window of that head index (registered, else parked): 0, otherwise a null window and 2.
    virtual Results get_window(std::shared_ptr<IMonitorWindow>& window, int head_index) = 0;
};
