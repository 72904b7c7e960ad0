#pragma once
// What the platform reports about each attached display; the platform-neutral Monitors
// snapshot is built from it. Implementations are used by one thread at a time (the poll).
#include <memory>
#include <vector>

struct RawDisplay {
    double x = 0, y = 0, width = 0, height = 0; // bounds on the desktop, in points
    double pixels_wide = 0, pixels_high = 0;    // current mode, in pixels
    double rotation = 0;                        // degrees
    unsigned bits_per_pixel = 0;                // of the framebuffer
    std::vector<unsigned char> edid;            // raw EDID bytes as the display sent them; may be empty
};

class IDisplayBackend {
public:
    virtual ~IDisplayBackend() = default;
    // The active displays in desktop order, the primary first.
    virtual std::vector<RawDisplay> displays() = 0;
};

// The platform's backend (X11 RandR, or /sys/class/drm when no X display can be opened).
std::unique_ptr<IDisplayBackend> instance_display_backend();
