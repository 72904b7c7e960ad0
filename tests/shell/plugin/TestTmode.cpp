// A mode plug-in for the tests: overrides the calibration of the monitor named "TESTMON" with
// the one the test hands it, adds a disabled entry to each display's tray submenu, and counts
// its teardowns.
#include <atomic>
#include <memory>
#include <string>

#include "displays/ITarselMode.h"
#include "shell/TrayMenu.h"

namespace {

std::shared_ptr<ICalibration> override_calibration;
std::atomic<int> teardowns{0};

class TestTmode : public ITarselMode {
public:
    void get_override_calibration(const std::string& monitor_name, std::shared_ptr<ICalibration>& calibration) override
    {
        if (monitor_name == "TESTMON")
            calibration = override_calibration;
    }
    void extend_tray_submenu(tray_menu* entry, const std::string& display_name, void* tray) override
    {
        entry->context = static_cast<BaseTray*>(tray);
        entry->text = "Plug-in entry for " + display_name;
        entry->disabled = 1;
    }
    void teardown_process() override { ++teardowns; }
};

} // namespace

extern "C" {
__attribute__((visibility("default"))) ITarselMode* new_tmode(std::shared_ptr<Settings>)
{
    return new TestTmode;
}
__attribute__((visibility("default"))) void test_tmode_set_override(std::shared_ptr<ICalibration>* calibration)
{
    override_calibration = *calibration;
}
__attribute__((visibility("default"))) int test_tmode_teardowns()
{
    return teardowns;
}
}
