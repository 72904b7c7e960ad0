#pragma once
// The mode plug-in (libtmode.so beside the executable). The slot order is the plug-in's ABI:
// keep it. Callers never hold the plug-in itself, only ClassFactory::instance_tmode()'s
// wrappers, so teardown cannot close the library under them.
#include <memory>
#include <string>

class ICalibration;
class Settings;
struct tray_menu;

class ITarselMode {
public:
    // Fills the next free entry of a display's tray submenu; the tray calls it on the main thread.
    virtual void extend_tray_submenu(tray_menu*, const std::string&, void*) {}
    // Leaves `calibration` untouched when the plug-in has no override for that name; a non-null
    // result makes the display count as the maker's.
    virtual void get_override_calibration(const std::string& monitor_name,
                                          std::shared_ptr<ICalibration>& calibration) = 0;
    // Called once by the process teardown, before the object is deleted and the library closed.
    virtual void teardown_process() {}
    virtual ~ITarselMode() = default;
};

// The plug-in's factory symbol "new_tmode"; the returned object is owned by the caller.
using NewTmodeFunction = ITarselMode* (*)(std::shared_ptr<Settings> settings);
