// visual.json text from a drive or a controller.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "displays/Calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Calibration calibration(std::string(reinterpret_cast<const char*>(data), size), "");
    if (!calibration.parse_failed()) {
        // The DPI test is written as !(x > 0) so that NaN, which fails that comparison, aborts
        // just as zero and negatives do.
        if (!std::isfinite(calibration.Pitch()) || !std::isfinite(calibration.Slope()) ||
            !std::isfinite(calibration.Center()) || !(calibration.DPI() > 0) || calibration.ScreenW() <= 0 ||
            calibration.ScreenH() <= 0)
            std::abort();
        // The returned cells are dropped; the loop is there to exercise the getter at each index
        // below the reported count.
        for (int i = 0; i < calibration.SubpixelCellCount(); ++i)
            calibration.GetSubpixelCell(i);
    }
    return 0;
}
