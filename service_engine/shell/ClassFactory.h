#pragma once
// The composition root: creates and keeps the process's long-lived objects.
// Each accessor guards its own singleton with its own mutex.
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/ILogger.h"
#include "orchestration/OrchestrationIdentifier.h"
#include "servers/ExtraProcessCommunications.h"

class EventDispatcher;
class ICalibration;
class IExtraProcessCommunication;
class IFileCache;
class IDisableSystemSleep;
class IPlaylist;
class IService;
class ITarselMode;
class ITray;
class IWindow;
struct Initialization;
class InterRendererDependencies;
class ISystemInformation;
class Orchestration;
class Settings;
class UsageTracker;
class VerbAtlas;
struct WindowShareParams;

class ClassFactory {
public:
    // The process logger: Info and above to the daily file. When the file cannot be made the
    // process logs to the console instead, and the failure is remembered rather than retried
    // on every call. The arguments are ignored.
    static std::shared_ptr<ILogger> instance_logger(ILogger::Level level = ILogger::Info,
                                                    ILogger::Destination destination = ILogger::File,
                                                    std::wstring name = L"");
    // True when the daily log file could not be opened and the console stands in for it.
    static bool logger_fell_back();
    // Releases the process logger; what it still holds is written first.
    static void release_logger();
    // Puts `logger` in the process logger's place (tests that read what was logged); empty
    // releases it like release_logger.
    static void set_logger(std::shared_ptr<ILogger> logger);
    // The process's one event dispatcher, made on first use.
    static std::shared_ptr<EventDispatcher> instance_dispatcher();

    // The process's settings, loaded on first use; kept (with defaults) when loading failed.
    static std::shared_ptr<Settings> instance_settings();
    // The usage tracker, made on first use.
    static std::shared_ptr<UsageTracker> instance_usage_tracker();
    // The crash reporter exists only when usage reporting was enabled at the first of these
    // calls (the program's entry makes init_sentry its first call). 2 without a reporter.
    static Results init_sentry();
    static Results stop_sentry();
    static Results log_sentry(std::string message, std::string logger);

    // The orchestration registry, by name, under one recursive mutex held only inside these
    // three calls (an orchestration removed here is released after the mutex).
    // By name: the one registered under `text`, made (unnamed, no clients) and registered when
    // there is none; never empty. By GUID: the first, in name order, whose GUID equals `text`
    // exactly, else empty; never makes one. Any other identifier: empty.
    static std::shared_ptr<Orchestration> instance_orchestration(const std::wstring& text, OrchestrationIdentifier how);
    // Erases the entry of that name, or of the first orchestration with that GUID: 0; 11
    // (UnknownOrchestration) when there is none.
    static Results remove_orchestration(const std::wstring& text, OrchestrationIdentifier how);
    // A copy of every registered orchestration, in name order.
    static std::list<std::shared_ptr<Orchestration>> instanced_orchestrations();

    // The process's verb atlas, made and filled with every verb on first use.
    static std::shared_ptr<VerbAtlas> instance_verb_atlas();

    // The load-time initialiser, run once by the program's entry and the in-process library's
    // start (never by a static constructor, so test programs read no user settings): the mode
    // plug-in loaded from beside the executable, the crash reporter made when usage reporting
    // is on, and the platform's system information enabled. It changes no process-wide setting
    // (hints, handlers, log callbacks): the program's entry sets those it needs.
    static void initialize_process();

    // The service core, made on first call (after the system information, which starts the
    // hardware poller): in the program this applies the single-instance rule and starts the
    // client servers. It installs the GPU release poster onto the service's destructor list.
    static std::shared_ptr<IService> instance_service(int argc = 0, char** argv = nullptr, bool inproc = false);
    // Installs a service in place of the platform's (tests); empty removes it.
    static void set_service(std::shared_ptr<IService> service);
    // The main-thread loop's owner, made on first call.
    static std::shared_ptr<ITray> instance_tray();
    // The descriptor that reports SIGINT, SIGTERM and SIGHUP to the main loop; -1 for none.
    static void set_signal_descriptor(int descriptor);
    static int signal_descriptor();

    // The process's system information: made on first call once the process is initialised,
    // which also starts the hardware poller; else the one installed, or empty.
    static std::shared_ptr<ISystemInformation> instance_system_information();
    // Installs one (tests); with `start_poller` the hardware poller runs on it.
    static void set_system_information(std::shared_ptr<ISystemInformation> information, bool start_poller = false);
    // One pass of the hardware poller: enumerate, park the windows whose display left, hide the
    // parked ones, bring back those whose display returned, broadcast the display state.
    static void hardware_poll_pass();

    // The state every renderer shares, made on first call with the service, a view of the
    // displays that does not keep the system information alive, and the logger.
    static std::shared_ptr<InterRendererDependencies> instance_inter_renderer_dependencies();

    // Windows. Every window is made through the one maker, on the main thread; the default
    // maker makes none.
    using WindowMaker = std::function<std::shared_ptr<IWindow>(int head, int x, int y, unsigned width,
                                                               unsigned height, std::shared_ptr<WindowShareParams>,
                                                               std::shared_ptr<ICalibration>)>;
    static void set_window_maker(WindowMaker maker);
    // The window of that head (-1: the lowest registered, else the first parked one; a parked
    // window as it is); otherwise one made on the main thread for the display, registered only
    // when its final_construct succeeded (else torn down and dropped). Empty when none can be
    // made or there is no service.
    static std::shared_ptr<IWindow> instance_window(int head, std::shared_ptr<WindowShareParams> share);
    // The same, with why there is none: 0 with `window`; 2 when none can be made; 1 when the
    // main thread did not make it within 3 s (it may still make and register it).
    static Results instance_window(int head, std::shared_ptr<WindowShareParams> share, std::shared_ptr<IWindow>& window);
    // The same look-up without making one: 0, or 2 with `window` empty.
    static Results get_window(std::shared_ptr<IWindow>& window, int head);
    // A window of no display (head -2), made on the main thread and owned by the caller only,
    // who tears it down when done with it (its renderer holds it until then).
    static std::shared_ptr<IWindow> instance_offscreen_window(unsigned width, unsigned height,
                                                              std::shared_ptr<ICalibration> calibration, int x,
                                                              int y, std::shared_ptr<WindowShareParams> share);
    // Copies of the registry: the windows by the current index of their display, and the parked
    // ones (their display left) by the index it had, with their showing state.
    static std::map<int, std::shared_ptr<IWindow>> registered_windows();
    static std::multimap<int, std::pair<std::shared_ptr<IWindow>, bool>> parked_windows();

    // Transports, one per kind, made by their kind's maker (initialize_process installs the
    // real ones; a kind without one is logged once and gives nothing). The first one made
    // starts the IPC poller.
    using TransportMaker = std::function<std::shared_ptr<IExtraProcessCommunication>()>;
    static void set_transport_maker(ExtraProcessCommunications kind, TransportMaker maker);
    static std::shared_ptr<IExtraProcessCommunication> instance_extraprocess_communication(ExtraProcessCommunications kind);

    // The mode plug-in: a new holder of it per call, or empty when none is loaded or a teardown
    // has begun. A holder keeps the teardown lock for its life: keep it short.
    static std::shared_ptr<ITarselMode> instance_tmode();
    // Opens the plug-in at `path`: 0; 5 no such file; 2 it does not open. A library without
    // "new_tmode" ends the process.
    static Results load_tmode(const std::string& path);

    // Makes a playlist and loads the file at `path` into it, as a Caldra playlist when `caldra`
    // (a ".json" file, in any case) else as m3u, for autostart. The load's result, with the
    // playlist made even when it did not load. A loader set here (tests) replaces the real one.
    using PlaylistLoader =
        std::function<Results(const std::wstring& path, bool caldra, std::shared_ptr<IPlaylist>& playlist)>;
    static void set_playlist_loader(PlaylistLoader loader);
    static Results load_playlist(const std::wstring& path, std::shared_ptr<IPlaylist>& playlist);

    // Tears the process's objects down in order: the plug-in, the hardware poller and the IPC
    // poller (waited for at most 2 s together, running main-thread work meanwhile on the main
    // thread), the transports, the windows (the parked ones too), the renderer dependencies, the
    // tray, the system information, the logger. From the transports on, work sent to the main
    // thread is refused (the senders get MainThreadClosed), so no thread it joins waits for the
    // main thread. The process counts as ending throughout (every blocking call gives up), and a
    // wait past its bound is logged at Error and teardown goes on without it. The whole teardown
    // has 5 s from the moment the process was asked to end (the signal); each step gets what is
    // left. Past that one Error names the steps not ended, and a process in end_process ends
    // with its exit status there and then.
    // 0; 2 when a step failed (the others still ran); 4 while another teardown runs.
    static Results teardown_process();
    static void lock_teardown_process_lock();
    static void unlock_teardown_process_lock();
    // The one way the process ends: teardown, crash reporter stopped, log flushed, _exit with
    // the exit status. Returns only when called on the thread of a running teardown, whose
    // caller then ends it.
    static void end_process();
    // The status the process ends with: 0 unless it failed to do what it was started for.
    static void set_exit_status(int status);
    // The program's end was asked for (an end signal, the tray's Exit): the process counts as
    // ending from now, and 5 s after the first ask it has ended, wherever its main thread is:
    // one Error names what had not ended, the log is flushed, and it exits with status 0. Only
    // the program calls this; the in-process library's host decides when it ends.
    static void arm_end_deadline();
    // Ends the process now, status 0, once `why` is logged (a second end signal while ending).
    [[noreturn]] static void end_at_once(const std::string& why);

    // 2, 4, 4 and " <build id>".
    static void get_kavrin_version(unsigned& major, unsigned& minor, unsigned& build, std::wstring& text);

    // The process's file cache for remote media, made on first use; empty while the platform
    // has none.
    static std::shared_ptr<IFileCache> instance_file_cache();

    // A new hold that keeps the computer awake while a renderer plays (the platform's own).
    static std::shared_ptr<IDisableSystemSleep> instance_disable_system_sleep(std::shared_ptr<Initialization> initialization);
};

// Runs a fixed command line through popen and returns what it wrote; "popen failed!" when the
// pipe cannot be opened. Never pass outside text in `command`.
std::string exec(const std::string& command);
