/*
 * Supplies the shared base class with the pieces that differ by platform: a display snapshot
 * builder, the joysticks, a HID device factory and a firmware query. They travel in one
 * SystemInformationParts, filled before the base is constructed. Most are callables, so their work
 * waits until the base invokes them.
 */
#include "linux/SystemInformation.h"

#include "displays/HID.h"
#include "displays/HumanInterFaceDevice.h"
#include "displays/IDisplayBackend.h"
#include "linux/ApplicationAssetPath.h"
#include "linux/JoystickList.h"

namespace {

SystemInformationParts<Monitors> platform_parts(std::shared_ptr<IMonitorEventHost> event_host,
                                                std::function<std::shared_ptr<ITarselMode>()> tmode)
{
    SystemInformationParts<Monitors> parts;
    // Only the poll uses the backend, one poll at a time.
    std::shared_ptr<IDisplayBackend> backend = instance_display_backend();
    // The capture shares ownership of the backend, keeping it alive as long as this callable.
    parts.build_snapshot = [backend](std::vector<std::shared_ptr<ICalibration>> previous) {
        return std::make_shared<Monitors>(*backend, std::move(previous));
    };
    parts.tmode = std::move(tmode);
    parts.joysticks = std::make_shared<JoystickList>();
    parts.hid_device = [] { return std::make_shared<HumanInterFaceDevice>(); };
    parts.firmware_version = [](bool ivrel) {
        return HID::GetFirmwareVersion(HID::kFirmwareVendorId, HID::kFirmwareProductId, nullptr, ivrel);
    };
    parts.event_host = std::move(event_host);
    return parts;
}

} // namespace

SystemInformation::SystemInformation(std::shared_ptr<IMonitorEventHost> event_host,
                                     std::function<std::shared_ptr<ITarselMode>()> tmode)
    : BaseSystemInformation<Monitors>(platform_parts(std::move(event_host), std::move(tmode)))
{
}

Results SystemInformation::application_asset_path(std::wstring& path)
{
    // The leading :: picks the free function; without it this method would call itself without
    // end.
    return ::application_asset_path(path);
}
