/*
 * Maps the platform-neutral factory functions to their Linux classes, so that callers see only
 * interfaces. Most functions just construct an object and pass ownership of the arguments on. The
 * tray's events are joined to the key controls here too, which keeps those two parts unaware of
 * each other.
 */
#include "shell/PlatformFactory.h"

#include <SDL.h>

#include "linux/DisableSystemSleep.h"
#include "linux/FileCache.h"
#include "linux/KeyControls.h"
#include "linux/Logger.h"
#include "linux/Service.h"
#include "linux/SystemInformation.h"
#include "linux/Tray.h"
#include "linux/Window.h"

namespace platform_factory {

std::shared_ptr<ILogger> make_daily_file_logger(std::wstring& file_name)
{
    // The name is handed back through the parameter even when the file cannot be opened and the
    // returned logger is null.
    file_name = next_timestamped_log_filename();
    return ILogger::instance(ILogger::Info, ILogger::File, file_name);
}

std::shared_ptr<IFileCache> make_file_cache()
{
    return std::make_shared<FileCache>();
}

std::shared_ptr<IDisableSystemSleep> make_disable_system_sleep(std::shared_ptr<Initialization> initialization)
{
    return std::make_shared<DisableSystemSleep>(std::move(initialization));
}

std::shared_ptr<ISystemInformation> make_system_information(std::shared_ptr<IMonitorEventHost> event_host,
                                                            std::function<std::shared_ptr<ITarselMode>()> tmode)
{
    return std::make_shared<SystemInformation>(std::move(event_host), std::move(tmode));
}

std::shared_ptr<IService> make_service(int argc, char** argv, bool inproc)
{
    return std::make_shared<Service>(argc, argv, inproc);
}

std::shared_ptr<ITray> make_tray(std::shared_ptr<IService> service, int signal_descriptor)
{
    return std::make_shared<Tray>(std::move(service), signal_descriptor);
}

std::shared_ptr<IWindow> make_window(int head, int x, int y, unsigned width, unsigned height,
                                     std::shared_ptr<WindowShareParams> share, std::shared_ptr<ICalibration> calibration)
{
    return std::make_shared<VeyraKavrin::Window>(head, x, y, width, height, std::move(share), std::move(calibration));
}

void route_tray_events_to_key_controls()
{
    // The handler takes an untyped pointer; the cast is right only as long as the tray passes an
    // SDL_Event.
    Tray::set_event_handler([](const void* event) { KeyControls::dispatch(static_cast<const SDL_Event*>(event)); });
}

std::string executable_path()
{
    // The leading "::" selects the global function; without it this function would call itself
    // without end.
    return ::executable_path();
}

} // namespace platform_factory
