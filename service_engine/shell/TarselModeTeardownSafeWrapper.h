#pragma once
// A short-lived holder of the mode plug-in. It owns one hold of the teardown lock, taken by
// ClassFactory::instance_tmode before it is made and released by its destructor, so teardown
// cannot close the library while a caller uses it. Destroy it on the thread that made it.
#include "displays/ITarselMode.h"

class TarselModeTeardownSafeWrapper final : public ITarselMode {
public:
    // The caller already holds the teardown lock once; the wrapper releases that hold.
    explicit TarselModeTeardownSafeWrapper(std::shared_ptr<ITarselMode> plugin);
    ~TarselModeTeardownSafeWrapper() override;

    void extend_tray_submenu(tray_menu* entry, const std::string& display_name, void* tray) override;
    void get_override_calibration(const std::string& monitor_name, std::shared_ptr<ICalibration>& calibration) override;
    void teardown_process() override;

private:
    std::shared_ptr<ITarselMode> plugin_;
};
