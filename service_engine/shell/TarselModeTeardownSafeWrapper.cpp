/*
 * Forwards calls to the plug-in unchecked, so the pointer must not be null, and ends its lock hold
 * on destruction.
 */
#include "shell/TarselModeTeardownSafeWrapper.h"

#include "shell/ClassFactory.h"

TarselModeTeardownSafeWrapper::TarselModeTeardownSafeWrapper(std::shared_ptr<ITarselMode> plugin)
    : plugin_(std::move(plugin))
{
}

TarselModeTeardownSafeWrapper::~TarselModeTeardownSafeWrapper()
{
    // Dropped before the unlock: as a member it would otherwise outlive this body, when teardown
    // may already have closed the library.
    plugin_.reset();
    ClassFactory::unlock_teardown_process_lock();
}

void TarselModeTeardownSafeWrapper::extend_tray_submenu(tray_menu* entry, const std::string& display_name, void* tray)
{
    plugin_->extend_tray_submenu(entry, display_name, tray);
}

void TarselModeTeardownSafeWrapper::get_override_calibration(const std::string& monitor_name,
                                                             std::shared_ptr<ICalibration>& calibration)
{
    plugin_->get_override_calibration(monitor_name, calibration);
}

void TarselModeTeardownSafeWrapper::teardown_process()
{
    plugin_->teardown_process();
}
