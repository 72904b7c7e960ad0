#include "core/ProcessLogger.h"

#include <mutex>
#include <utility>

namespace {

struct LoggerSlot {
    std::recursive_mutex mutex; // recursive: a maker may log through the logger it makes
    std::shared_ptr<ILogger> logger;
    ProcessLoggerMaker maker;
    bool fell_back = false;
};

LoggerSlot& logger_slot()
{
    static LoggerSlot slot;
    return slot;
}

MadeLogger console_logger()
{
    return {ILogger::instance(ILogger::Info, ILogger::Console, L""), false};
}

} // namespace

std::shared_ptr<ILogger> process_logger()
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.logger) {
        auto made = slot.maker ? slot.maker() : console_logger();
        slot.logger = std::move(made.logger);
        slot.fell_back = made.fell_back;
    }
    return slot.logger;
}

bool process_logger_fell_back()
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    return slot.fell_back;
}

void release_process_logger()
{
    set_process_logger(nullptr);
}

void set_process_logger(std::shared_ptr<ILogger> logger)
{
    {
        auto& slot = logger_slot();
        std::lock_guard lock(slot.mutex);
        std::swap(slot.logger, logger);
        slot.fell_back = false;
    }
    // The one replaced is destroyed outside the lock: its destructor joins the flush thread.
}

void set_process_logger_maker(ProcessLoggerMaker maker)
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    slot.maker = std::move(maker);
}

void flush_process_logger()
{
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.logger)
        slot.logger->flush();
}
