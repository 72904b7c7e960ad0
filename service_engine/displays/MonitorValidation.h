#pragma once
// A display's observed set-up against what the maker's hardware needs. A plain value, built by
// the system information on the caller's thread and read-only afterwards.
#include "core/jMath.h"
#include "displays/Monitors.h"

class MonitorValidation {
public:
    MonitorValidation(unsigned observed_width, unsigned observed_height, unsigned expected_width,
                      unsigned expected_height, nv::vec2<float> observed_scale, nv::vec2<float> expected_scale,
                      MonitorOrientation observed_orientation, MonitorOrientation expected_orientation,
                      unsigned observed_bit_depth, unsigned expected_bit_depth);

    bool valid_resolution() const;
    // Both components within 1e-9 (strictly) of the expected ones.
    bool valid_scale() const;
    bool valid_orientation() const;
    // At least the expected depth.
    bool valid_bit_depth() const;
    bool valid_overall() const;

    unsigned observed_width;
    unsigned observed_height;
    unsigned expected_width;  // the calibration's ScreenW
    unsigned expected_height; // the calibration's ScreenH
    nv::vec2<float> observed_scale;
    nv::vec2<float> expected_scale; // always (1, 1)
    MonitorOrientation observed_orientation;
    MonitorOrientation expected_orientation;
    unsigned observed_bit_depth;
    unsigned expected_bit_depth; // always 32
};
