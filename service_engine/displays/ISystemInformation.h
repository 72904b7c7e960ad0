#pragma once
// Where every thread asks about the attached displays. Head indexes are unsigned; 0xFFFFFFFF (-1)
// means the first display made by the maker among indexes 0 to 9, but only for
// monitor_read_calibration and monitor_hw: every other query treats it as out of range.
// `from_broadcast` selects the snapshot last broadcast instead of the current one; before the
// first broadcast that snapshot answers as an index out of range. Outputs are written only when
// the result is Completion unless an operation says otherwise.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Results.h"
#include "core/jMath.h"
#include "displays/IMonitorEventTarget.h"
#include "displays/Monitors.h"
#include "displays/QVTHWVersion.h"

class ICalibration;
class MonitorValidation;

class ISystemInformation {
public:
    static constexpr unsigned kFirstMakerDisplay = 0xFFFFFFFFu;

    virtual ~ISystemInformation() = default;

    // Takes a new snapshot of the displays. 0.
    virtual Results poll_monitors() = 0;
    // 0; 7 out of range.
    virtual Results monitor_is_made_by_veyra(unsigned index, bool& made, bool from_broadcast) = 0;
    // Mode plug-in override, then the snapshot, then the display's USB HID page. 0 (possibly with
    // a null calibration when joysticks were attached but none gave this display's); 2 none.
    virtual Results monitor_read_calibration(unsigned index, std::shared_ptr<ICalibration>& calibration,
                                             bool from_broadcast) = 0;
    // Reads the display's firmware version into the calibration. 0; 7 null calibration.
    virtual Results monitor_update_calibration(std::shared_ptr<ICalibration>& calibration) = 0;
    virtual Results monitor_count(unsigned& count) = 0;
    // 0; 7 out of range.
    virtual Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height,
                                 bool from_broadcast) = 0;
    // The address of the display's product-identifier text, valid while the current snapshot is.
    // 0; 7 out of range.
    virtual Results monitor_native_handle(unsigned index, void*& handle) = 0;
    // 0; 2 none (the snapshot holds no refresh rates).
    virtual Results monitor_refresh_rate(unsigned index, float& rate) = 0;
    // Always the current snapshot. 0; 2 out of range.
    virtual Results monitor_hw(unsigned index, QVTHWVersion& version) = 0;
    // 0; 2 out of range.
    virtual Results monitor_name(unsigned index, std::string& name, bool from_broadcast) = 0;
    // "<exe dir>/Resources/". 3 with an empty path here; the platform class answers 0 or 2.
    virtual Results application_asset_path(std::wstring& path) = 0;
    // The root of the display's USB drive, seen from its calibration folder. 0; 2 when the
    // display has no calibration read from a visual.json. `path` is emptied first.
    virtual Results monitor_sync_path(unsigned index, std::wstring& path) = 0;
    // SHA-256 of `file` inside the sync folder, 64 lower-case hex digits. 0; 5 no such file (or
    // no sync folder). `hash` is emptied first.
    virtual Results monitor_synced_file_hash(unsigned index, const std::wstring& file, std::string& hash) = 0;
    // Tells every orchestration which displays arrived, left or changed since the last broadcast
    // (everything, when `initial` or on the first broadcast) and moves the windows of displays
    // that moved. 0.
    virtual Results monitor_state_broadcast_to_orchestrations(bool initial) = 0;
    // For a new subscriber: calls `queue` once with the maker's displays as last broadcast (none
    // before the first broadcast), while no broadcast runs, so that what `queue` queues on an
    // orchestration's thread is ordered with every broadcast's events. Reads no device. 0.
    virtual Results monitor_state_for_new_sink(const std::function<void(std::vector<MonitorAnnouncement>)>& queue)
    {
        queue({});
        return Completion;
    }
    virtual bool has_polled_monitors() = 0;
    // 0; 2 not the maker's, no calibration, or a value missing.
    virtual Results validate_monitor(unsigned index, std::shared_ptr<MonitorValidation>& validation,
                                     bool from_broadcast) = 0;
    // 0; 2 out of range.
    virtual Results monitor_scale(unsigned index, nv::vec2<float>& scale, bool from_broadcast) = 0;
    virtual Results monitor_orientation(unsigned index, MonitorOrientation& orientation, bool from_broadcast) = 0;
    virtual Results monitor_bit_depth(unsigned index, unsigned& depth, bool from_broadcast) = 0;
    // 0.
    virtual Results monitor_expected_orientation(QVTHWVersion version, MonitorOrientation& orientation) = 0;

    // False when either is null; otherwise every predicate and every field agrees (floats
    // compared exactly, so a NaN is never equal).
    static bool areValidationResultsEqual(const std::shared_ptr<MonitorValidation>& a,
                                          const std::shared_ptr<MonitorValidation>& b);
};
