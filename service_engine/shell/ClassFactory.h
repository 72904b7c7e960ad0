#pragma once
// The composition root: creates and keeps the process's long-lived objects.
// Each accessor guards its own singleton with its own mutex.
#include <list>
#include <memory>
#include <string>

#include "core/ILogger.h"
#include "orchestration/OrchestrationIdentifier.h"

class EventDispatcher;
class IFileCache;
class IDisableSystemSleep;
struct Initialization;
class ISystemInformation;
class Orchestration;
class Settings;
class UsageTracker;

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

    // The process's system information, as installed by whoever builds it (the program's
    // start-up, a test); empty while none is.
    static std::shared_ptr<ISystemInformation> instance_system_information();
    static void set_system_information(std::shared_ptr<ISystemInformation> information);

    // The process's file cache for remote media, made on first use; empty while the platform
    // has none.
    static std::shared_ptr<IFileCache> instance_file_cache();

    // A new hold that keeps the computer awake while a renderer plays (the platform's own).
    static std::shared_ptr<IDisableSystemSleep> instance_disable_system_sleep(std::shared_ptr<Initialization> initialization);
};

std::string VeyraKavrinVersion();

// Runs a fixed command line through popen and returns what it wrote; "popen failed!" when the
// pipe cannot be opened. Never pass outside text in `command`.
std::string exec(const std::string& command);
