#pragma once
// The composition root: creates and keeps the process's long-lived objects.
// Each accessor guards its own singleton with its own mutex.
#include <memory>
#include <string>

#include "ILogger.h"

class EventDispatcher;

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
};

std::string VeyraKavrinVersion();

// Runs a fixed command line through popen and returns what it wrote; "popen failed!" when the
// pipe cannot be opened. Never pass outside text in `command`.
std::string exec(const std::string& command);
