#pragma once
// Queue, time stamps, line format and flush thread shared by every logger destination.
// Thread: any caller queues; the flush thread writes. `mutex_` guards the queue and every write.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "core/ILogger.h"

class BaseLogger : public ILogger {
public:
    struct LogEntry {
        LogEntry(Level level, std::wstring text, std::wstring timestamp)
            : level(level), text(std::move(text)), timestamp(std::move(timestamp)) {}
        virtual ~LogEntry() = default;
        Level level;
        std::wstring text;
        std::wstring timestamp; // local time of queuing, "%Y-%m-%d %H:%M:%S"
    };

    BaseLogger(Level threshold, Destination destination, std::wstring name);

    bool final_construct() override;
    Results log_message(Level level, const std::wstring& text) override;
    Results log_message(Level level, const std::string& text) override;
    Results flush() override;

    virtual std::wstring format_entry(const std::wstring& timestamp, std::shared_ptr<LogEntry> entry);
    virtual Results log_entry(const std::wstring& timestamp, std::shared_ptr<LogEntry> entry) = 0;
    virtual Results flush_io() = 0;

    // Stops and joins the flush thread; safe to call more than once.
    void wait_for_logger_thread_exit();

protected:
    Level threshold_;
    Destination destination_;
    std::wstring name_;
    std::thread flush_thread_;
    std::atomic<bool> stop_{false};
    // Wakes the flush thread at once on stop instead of after its pause.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::list<std::shared_ptr<LogEntry>> queue_;
    std::recursive_mutex mutex_;
};

// strftime into a 100-byte buffer; empty when the result does not fit.
std::string time_to_string(const char* format, std::tm* time);
std::wstring level_tag(ILogger::Level level);
