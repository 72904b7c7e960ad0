/*
 * Collects log entries from any thread in a queue and writes them in batches, normally from a
 * background thread that wakes every 500 ms or at once on stop. Logging only stamps and queues;
 * flushing takes the whole queue, passes each entry to the derived class's log_entry and then
 * calls flush_io once. final_construct starts the thread and wait_for_logger_thread_exit ends it.
 */
#include "core/BaseLogger.h"

#include <chrono>

#include "core/CrashReporter.h"
#include "core/Helpers.h"

BaseLogger::BaseLogger(Level threshold, Destination destination, std::wstring name)
    : threshold_(threshold), destination_(destination), name_(std::move(name))
{
}

bool BaseLogger::final_construct()
{
    // Started here and not in the constructor, because flush calls pure virtual methods that are
    // usable only once the derived object is built.
    flush_thread_ = std::thread([this] {
        crash_reporter::on_thread_start();
        std::unique_lock lock(wake_mutex_);
        while (!stop_.load()) {
            lock.unlock();
            flush();
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_.load(); });
        }
    });
    return true;
}

std::string time_to_string(const char* format, std::tm* time)
{
    char buffer[100];
    const size_t length = std::strftime(buffer, sizeof(buffer), format, time);
    return std::string(buffer, length);
}

std::wstring level_tag(ILogger::Level level)
{
    switch (level) {
    case ILogger::Debug: return L" [Debug]";
    case ILogger::Info: return L" [Info]";
    case ILogger::Warning: return L" [Warning]";
    case ILogger::Error: return L" [Error]";
    case ILogger::Critical: return L" [Critical]";
    }
    return L"";
}

Results BaseLogger::log_message(Level level, const std::wstring& text)
{
    // Taken before the lock, so it shows the time of the call; entries of competing threads may be
    // queued slightly out of time order.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local {};
    localtime_r(&now, &local);
    std::wstring timestamp;
    transform_to(timestamp, time_to_string("%Y-%m-%d %H:%M:%S", &local));
    auto entry = std::make_shared<LogEntry>(level, text, std::move(timestamp));
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
    return Completion;
}

Results BaseLogger::log_message(Level level, const std::string& text)
{
    // Worker and render threads log device and client text: never throw at them.
    return log_message(level, utf8_to_wide_lossy(text));
}

Results BaseLogger::flush()
{
    std::lock_guard lock(mutex_);
    std::list<std::shared_ptr<LogEntry>> batch;
    batch.swap(queue_);
    if (batch.empty())
        return Aborted;
    for (auto& entry : batch)
        log_entry(entry->timestamp, entry);
    flush_io();
    return Completion;
}

std::wstring BaseLogger::format_entry(const std::wstring& timestamp, std::shared_ptr<LogEntry> entry)
{
    // A text that brings its own line ends would leave empty lines in the log: each entry is one.
    const std::wstring& text = entry->text;
    const size_t end = text.find_last_not_of(L"\r\n");
    return timestamp + level_tag(entry->level) + L" " + text.substr(0, end == std::wstring::npos ? 0 : end + 1) +
           L"\n";
}

void BaseLogger::wait_for_logger_thread_exit()
{
    {
        // The flag changes under the mutex so that it cannot fall between the thread's check and
        // its sleep, where the notification would be lost and the join would wait out the pause.
        std::lock_guard lock(wake_mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (flush_thread_.joinable())
        flush_thread_.join();
}
