#pragma once
// The process-wide asynchronous logger: callers on any thread queue a line, the logger's own
// thread writes the queue every 500 ms.
#include <memory>
#include <string>

#include "core/Results.h"

class ILogger {
public:
    enum Level : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };
    enum Destination : int { Console = 0, File = 1, SystemLog = 2 };

    virtual bool final_construct() = 0;
    virtual ~ILogger() = default;
    virtual Results log_message(Level level, const std::wstring& text) = 0;
    virtual Results log_message(Level level, const std::string& text) = 0;
    virtual Results flush() = 0;

    // A Logger for that destination after final_construct, or empty when that failed.
    static std::shared_ptr<ILogger> instance(Level level, Destination destination, std::wstring name);
};
