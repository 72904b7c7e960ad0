#pragma once
// The system information on this platform: displays through RandR (or DRM), joysticks through
// SDL2, the calibration and firmware over hidapi. Threads and locks as in BaseSystemInformation.
#include "displays/BaseSystemInformation.h"

class SystemInformation final : public BaseSystemInformation<Monitors> {
public:
    // `event_host` lists the orchestrations and windows the broadcasts reach; `tmode` hands out
    // the loaded mode plug-in (null, or returning null, when none is loaded).
    explicit SystemInformation(std::shared_ptr<IMonitorEventHost> event_host = nullptr,
                               std::function<std::shared_ptr<ITarselMode>()> tmode = nullptr);

    Results application_asset_path(std::wstring& path) override;
};
