#pragma once
// The platform's half of the composition root: ClassFactory makes every platform object through
// these makers, each giving the object behind its interface. Defined by the platform's folder,
// so that no neutral file includes a platform header. Stateless: any thread may call them, at
// the moments ClassFactory decides.
#include <functional>
#include <memory>
#include <string>

class ICalibration;
class IDisableSystemSleep;
class IFileCache;
class ILogger;
class IMonitorEventHost;
class IService;
class ISystemInformation;
class ITarselMode;
class ITray;
class IWindow;
struct Initialization;
struct WindowShareParams;

namespace platform_factory {

// The logger of a new daily log file (Info and above), or empty when that file cannot be
// opened; `file_name` names the file either way.
std::shared_ptr<ILogger> make_daily_file_logger(std::wstring& file_name);
std::shared_ptr<IFileCache> make_file_cache();
std::shared_ptr<IDisableSystemSleep> make_disable_system_sleep(std::shared_ptr<Initialization> initialization);
// `tmode` hands out the loaded mode plug-in (returning null when none is loaded).
std::shared_ptr<ISystemInformation> make_system_information(std::shared_ptr<IMonitorEventHost> event_host,
                                                            std::function<std::shared_ptr<ITarselMode>()> tmode);
// Not yet final_construct'ed.
std::shared_ptr<IService> make_service(int argc, char** argv, bool inproc);
std::shared_ptr<ITray> make_tray(std::shared_ptr<IService> service, int signal_descriptor);
// Not yet final_construct'ed; on the main thread, once SDL's video is up.
std::shared_ptr<IWindow> make_window(int head, int x, int y, unsigned width, unsigned height,
                                     std::shared_ptr<WindowShareParams> share, std::shared_ptr<ICalibration> calibration);
// The tray's main loop hands each key and window event to the key controls from now on.
void route_tray_events_to_key_controls();
// The running program's file; throws when it cannot be read.
std::string executable_path();

} // namespace platform_factory
