#include "core/ProcessLogger.h"

#include <atomic>
#include <utility>

#include "core/ProcessSlot.h"

namespace {

MadeLogger console_logger()
{
    return {ILogger::instance(ILogger::Info, ILogger::Console, L""), false};
}

// Set by the making of the logger in place, cleared when another is put there.
std::atomic<bool> fell_back{false};

ProcessSlot<ILogger>::Maker slot_maker(ProcessLoggerMaker maker)
{
    return [maker = std::move(maker)] {
        auto made = maker ? maker() : console_logger();
        fell_back = made.fell_back;
        return std::move(made.logger);
    };
}

ProcessSlot<ILogger>& logger_slot()
{
    static ProcessSlot<ILogger> slot(slot_maker({}));
    return slot;
}

} // namespace

std::shared_ptr<ILogger> process_logger()
{
    return logger_slot().instance();
}

bool process_logger_fell_back()
{
    return fell_back;
}

void release_process_logger()
{
    set_process_logger(nullptr);
}

void set_process_logger(std::shared_ptr<ILogger> logger)
{
    // The slot destroys the one replaced outside its lock: its destructor joins the flush thread.
    logger_slot().set(std::move(logger));
    fell_back = false;
}

void set_process_logger_maker(ProcessLoggerMaker maker)
{
    logger_slot().set_maker(slot_maker(std::move(maker)));
}

void flush_process_logger()
{
    if (const auto logger = logger_slot().get())
        logger->flush();
}
