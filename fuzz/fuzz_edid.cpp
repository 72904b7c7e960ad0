// EDID bytes as a display backend hands them over: descriptors, maker test, EDID calibration.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "displays/Edid.h"
#include "displays/ICalibration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> edid(data, data + size);
    const EdidDescriptors descriptors = read_edid_descriptors(edid);
    edid_product_id(edid);
    const bool maker = descriptors.described && is_maker_display_name(descriptors.name.data());
    const QVTHWVersion version = maker ? hardware_version_from_name(descriptors.name.data()) : thirdparty;
    if (auto calibration = edid_calibration(version, descriptors, edid_serial_number(edid))) {
        // A calibration handed out is one a shader can draw with.
        if (!std::isfinite(calibration->Pitch()) || !std::isfinite(calibration->Slope()) ||
            !std::isfinite(calibration->Center()))
            std::abort();
    }
    return 0;
}
