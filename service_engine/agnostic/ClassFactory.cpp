/*
 * Hands out the process-wide logger and event dispatcher, each made under a lock on first request
 * and shared afterwards, and adds two helpers for the version text and for command output. The
 * logger, its lock and the fallback flag sit in one slot, so creation, the fallback query and
 * release see a consistent state. Releasing empties the slot; the next request builds a new logger
 * and tries the file again.
 */
#include "ClassFactory.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "EventDispatcher.h"
#include "Logger.h"

namespace {

struct LoggerSlot {
    std::recursive_mutex mutex;
    std::shared_ptr<ILogger> logger;
    bool fell_back = false;
};

LoggerSlot& logger_slot()
{
    // A function-local static is built on first use, so code running during static initialisation
    // can already ask for the logger.
    static LoggerSlot slot;
    return slot;
}

} // namespace

std::shared_ptr<ILogger> ClassFactory::instance_logger(ILogger::Level, ILogger::Destination, std::wstring)
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.logger) {
        slot.logger = ILogger::instance(ILogger::Info, ILogger::File, next_timestamped_log_filename());
        if (!slot.logger) {
            slot.fell_back = true;
            slot.logger = ILogger::instance(ILogger::Info, ILogger::Console, L"");
            slot.logger->log_message(ILogger::Error,
                                     L"log file " + next_timestamped_log_filename() +
                                         L" could not be opened; logging to the console");
        }
    }
    return slot.logger;
}

bool ClassFactory::logger_fell_back()
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    return slot.fell_back;
}

void ClassFactory::release_logger()
{
    std::shared_ptr<ILogger> last;
    {
        auto& slot = logger_slot();
        std::lock_guard lock(slot.mutex);
        last.swap(slot.logger);
        slot.fell_back = false;
    }
    // Destroyed outside the lock: the destructor joins the flush thread.
}

std::string VeyraKavrinVersion()
{
    return std::string(KAVRIN_VERSION_MAJOR) + "." + KAVRIN_VERSION_MINOR + "." + KAVRIN_VERSION_PATCH;
}

std::string exec(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed!";
    std::string result;
    std::array<char, 128> buffer;
    size_t got = 0;
    // Appending by count keeps zero bytes in the output; a count of 0 ends the loop at end of file
    // or on a read error.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.append(buffer.data(), got);
    pclose(pipe);
    return result;
}

std::shared_ptr<EventDispatcher> ClassFactory::instance_dispatcher()
{
    static std::recursive_mutex mutex;
    static std::shared_ptr<EventDispatcher> dispatcher;
    std::lock_guard lock(mutex);
    if (!dispatcher)
        dispatcher = std::make_shared<EventDispatcher>();
    return dispatcher;
}
