#pragma once
// One snapshot of the attached displays, built whole by its constructor on the polling thread
// and never changed afterwards, so it may be read from any thread without a lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/jMath.h"
#include "displays/QVTHWVersion.h"

class ICalibration;
class IDisplayBackend;

// A rectangle in desktop points; right = left + width, bottom = top + height.
struct RECT {
    int32_t top = 0;
    int32_t left = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    RECT() = default;
    RECT(int32_t top_, int32_t left_, int32_t bottom_, int32_t right_)
        : top(top_), left(left_), right(right_), bottom(bottom_)
    {
    }
    bool operator==(const RECT&) const = default;
};

// Display rotation.
enum MonitorOrientation : int32_t {
    MonitorOrientationOther = 0,
    MonitorOrientation0 = 1,
    MonitorOrientation90 = 2,
    MonitorOrientation180 = 3,
    MonitorOrientation270 = 4,
};

class Monitors {
public:
    Monitors();
    Monitors(const Monitors& other);
    Monitors& operator=(const Monitors& other);
    // Lists the displays through the platform's backend. `previous` is the calibration list of
    // the snapshot this one replaces and only feeds the calibration-change log.
    explicit Monitors(std::vector<std::shared_ptr<ICalibration>> previous);
    Monitors(IDisplayBackend& backend, std::vector<std::shared_ptr<ICalibration>> previous);
    ~Monitors();

    // One entry per display in every list, in the backend's order (primary first).
    size_t count = 0;
    std::vector<std::string> product_ids;             // EDID product code as decimal; empty without EDID
    std::vector<RECT> rects;                          // bounds in desktop points
    std::vector<std::string> names;                   // EDID monitor name, or "<unknown name>"
    std::vector<std::vector<unsigned char>> edids;    // raw EDID bytes, empty when the display sent none
    std::vector<bool> maker_flags;                    // made by the maker
    std::vector<QVTHWVersion> hw_versions;            // 7 when not the maker's or not told by the name
    std::vector<float> refresh_rates;                 // never filled
    std::vector<std::shared_ptr<ICalibration>> calibrations; // null when none was found; shared by copies
    std::vector<nv::vec2<float>> scales;              // pixels per point
    std::vector<MonitorOrientation> orientations;
    std::vector<unsigned> bit_depths;                 // 32, 16 or 8
};

// Architecture the program was built for: "x86_64" or "ARM64".
std::string get_architecture();
