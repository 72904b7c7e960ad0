#pragma once
// The mode plug-in (libtmode), as far as the display queries ask it: an override calibration
// for a monitor name. Called on whichever thread queries the system information.
#include <memory>
#include <string>

class ICalibration;

class ITarselMode {
public:
    virtual ~ITarselMode() = default;
    // Leaves `calibration` untouched when the plug-in has no override for that name; a non-null
    // result makes the display count as the maker's.
    virtual void get_override_calibration(const std::string& monitor_name,
                                          std::shared_ptr<ICalibration>& calibration) = 0;
};
