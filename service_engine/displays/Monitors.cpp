/*
 * Turns the backend's raw display list into one snapshot of parallel lists, where an index means
 * the same display throughout. For each display the EDID supplies the name, the maker flag, the
 * hardware version and a first calibration, which a calibration file can replace. Bounds, rotation
 * and depth pass through helpers that reduce them to the ranges the snapshot stores. Once the
 * lists are full, the old and new calibrations go to the change log.
 */
#include "displays/Monitors.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "displays/Calibration.h"
#include "displays/Edid.h"
#include "displays/IDisplayBackend.h"

namespace {

constexpr const char* kUnknownName = "<unknown name>";

// Clamped first: a mode text from sysfs or a backend may hold any number, and a cast of one
// beyond int32_t is undefined.
int32_t truncate(double value)
{
    // NaN fails both range tests below and would reach the cast, so it is handled first.
    if (std::isnan(value))
        return 0;
    const double whole = std::trunc(value);
    if (whole <= double(INT32_MIN))
        return INT32_MIN;
    if (whole >= double(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(whole);
}

MonitorOrientation orientation_of(double degrees)
{
    // Written as a negation so that NaN is rejected too. The angle is not normalised: -90 and 360
    // pass this test but match no row, and so also give MonitorOrientationOther.
    if (!(std::fabs(degrees) <= 360.0))
        return MonitorOrientationOther;
    const float angle = static_cast<float>(degrees);
    const struct {
        float degrees;
        MonitorOrientation orientation;
    } rows[] = {{0, MonitorOrientation0}, {90, MonitorOrientation90}, {180, MonitorOrientation180},
                {270, MonitorOrientation270}};
    for (const auto& row : rows)
        if (Approximately(angle, row.degrees, 1e-9f))
            return row.orientation;
    return MonitorOrientationOther;
}

unsigned bit_depth_of(unsigned bits_per_pixel)
{
    // Other depths are reported as 8, so 24 or 30 bits per pixel become 8.
    return bits_per_pixel == 32 || bits_per_pixel == 16 ? bits_per_pixel : 8;
}

} // namespace

Monitors::Monitors() = default;
Monitors::Monitors(const Monitors& other) = default;
Monitors& Monitors::operator=(const Monitors& other) = default;
Monitors::~Monitors() = default;

// The temporary backend lives until the delegated constructor returns, and that constructor keeps
// no reference to it.
Monitors::Monitors(std::vector<std::shared_ptr<ICalibration>> previous)
    : Monitors(*instance_display_backend(), std::move(previous))
{
}

Monitors::Monitors(IDisplayBackend& backend, std::vector<std::shared_ptr<ICalibration>> previous)
{
    const std::vector<RawDisplay> displays = backend.displays();
    // Every list reserved below must get exactly one entry per pass of the loop, or the indexes
    // drift apart. The refresh rates are left out and stay empty.
    count = displays.size();
    product_ids.reserve(count);
    rects.reserve(count);
    names.reserve(count);
    edids.reserve(count);
    maker_flags.reserve(count);
    hw_versions.reserve(count);
    calibrations.reserve(count);
    scales.reserve(count);
    orientations.reserve(count);
    bit_depths.reserve(count);

    Calibration no_calibration;
    // RECT takes top, left, bottom, right, hence y before x. With x 0.6 and width 1919.6 the right
    // edge is 1920; truncating each part first would give 1919.
    for (const RawDisplay& raw : displays) {
        // The sums are formed before truncating.
        rects.emplace_back(truncate(raw.y), truncate(raw.x), truncate(raw.y + raw.height), truncate(raw.x + raw.width));
        product_ids.push_back(edid_product_id(raw.edid));
        edids.push_back(raw.edid);

        const EdidDescriptors descriptors = read_edid_descriptors(raw.edid);
        const bool maker = descriptors.described && is_maker_display_name(descriptors.name.data());
        names.push_back(descriptors.described ? descriptors.name_text() : kUnknownName);
        maker_flags.push_back(maker);
        // The name is looked up only for the maker's displays; the rest are stored as thirdparty.
        const QVTHWVersion version = maker ? hardware_version_from_name(descriptors.name.data()) : thirdparty;
        hw_versions.push_back(version);

        std::shared_ptr<ICalibration> calibration =
            edid_calibration(version, descriptors, edid_serial_number(raw.edid));
        // A visual.json on the display's drive takes precedence over the EDID values.
        if (auto from_file = no_calibration.CheckFileCalibration(descriptors.name_text()))
            calibration = from_file;
        calibrations.push_back(calibration);

        // Divided as floats, so 2880 pixels over 1920 points give 1.5.
        scales.emplace_back(static_cast<float>(raw.pixels_wide) / static_cast<float>(raw.width),
                            static_cast<float>(raw.pixels_high) / static_cast<float>(raw.height));
        orientations.push_back(orientation_of(raw.rotation));
        bit_depths.push_back(bit_depth_of(raw.bits_per_pixel));
    }
    // Runs after the loop because the log needs the complete new list.
    ICalibration::log_calibration_changes(std::move(previous), calibrations);
}

std::string get_architecture()
{
#if defined(__aarch64__) || defined(__arm64__)
    return "ARM64";
#else
    return "x86_64";
#endif
}
