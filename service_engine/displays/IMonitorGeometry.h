#pragma once
// The one display query the renderer makes: a display's rectangle, so that the output follows
// resolution changes. The system-information object answers it.
// Thread: any thread; the implementation guards its own snapshots.
#include "core/Results.h"

class IMonitorGeometry {
public:
    virtual ~IMonitorGeometry() = default;
    // 0 with the rectangle of display `index`; 7 when there is no such display. With
    // `from_broadcast` false the current snapshot answers.
    virtual Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height,
                                 bool from_broadcast) = 0;
};
