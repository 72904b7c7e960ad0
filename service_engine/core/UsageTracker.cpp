/*
 * Collects usage records from callers and posts them over HTTP from a background thread.
 * track_event() only queues; run() calls flush() about twice a second, which empties the queue and
 * sends the records one by one through record_event(). A record leaves the queue before it is sent
 * and is not put back, so it is posted at most once. Destruction stops and joins the thread.
 */
#include "core/UsageTracker.h"

#include <chrono>
#include <ctime>

#include <httplib.h>

#include "core/CrashReporter.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"

#ifndef KAVRIN_USAGE_ENDPOINT
#define KAVRIN_USAGE_ENDPOINT ""
#endif

namespace {

const httplib::Headers& default_headers()
{
    static const httplib::Headers headers = {{"Accept", "application/json"}};
    return headers;
}
constexpr const char* kContentType = "text/plain; charset=utf-8";

// Line-protocol escaping of a tag value: a comma, space or equals sign would end the value,
// a newline the record, and a backslash would swallow our own separators.
std::string escape_tag_value(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case ',': out += "\\,"; break;
        case ' ': out += "\\ "; break;
        case '=': out += "\\="; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::wstring utc_time_stamp()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    gmtime_r(&now, &utc);
    wchar_t text[32];
    std::wcsftime(text, std::size(text), L"%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

void log_info(const std::string& text)
{
    if (auto logger = process_logger())
        logger->log_message(ILogger::Info, text);
}

} // namespace

UsageTracker::UsageTracker(std::string endpoint) : endpoint_(std::move(endpoint)) {}

UsageTracker::~UsageTracker()
{
    // The thread uses the queue, client and mutexes through a plain `this`, so it must end before
    // they are destroyed.
    wait_for_logger_thread_exit();
}

std::shared_ptr<UsageTracker> UsageTracker::instance()
{
    return instance(KAVRIN_USAGE_ENDPOINT);
}

std::shared_ptr<UsageTracker> UsageTracker::instance(std::string endpoint)
{
    auto tracker = std::make_shared<UsageTracker>(std::move(endpoint));
    // The thread starts here rather than in the constructor, so run() works on a fully built
    // object.
    return tracker->final_construct() ? tracker : nullptr;
}

bool UsageTracker::final_construct()
{
    if (!endpoint_.empty()) {
        // Made before the thread starts, which can therefore read client_ without a lock. An empty
        // endpoint leaves it null.
        client_ = std::make_unique<httplib::Client>(endpoint_);
        client_->set_default_headers(default_headers());
        // A dead or slow endpoint must not hold the flush thread (and so the exit) for long.
        client_->set_connection_timeout(std::chrono::seconds(10));
        client_->set_read_timeout(std::chrono::seconds(10));
        client_->set_write_timeout(std::chrono::seconds(10));
    }
    thread_ = std::thread([this] {
        crash_reporter::on_thread_start();
        run();
    });
    return true;
}

void UsageTracker::run()
{
    while (!stop_) {
        flush();
        std::unique_lock lock(exit_mutex_);
        // The pause follows the flush, so a round lasts 500 ms plus the time its posts took. The
        // predicate ends it early on stop and ignores spurious wakeups.
        exit_condition_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_.load(); });
    }
}

void UsageTracker::wait_for_logger_thread_exit()
{
    {
        std::lock_guard lock(exit_mutex_);
        // Set under exit_mutex_ so that it cannot fall between the waiter's check and its sleep,
        // where the notification would be lost.
        stop_ = true;
    }
    exit_condition_.notify_all();
    // A second call finds nothing to join, and a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

Results UsageTracker::track_event(const std::string& device_type, const std::string& serial_num,
                                  const std::string& app_id, int duration)
{
    // Asked for every event; with telemetry off the event is dropped and still reported as
    // Completion.
    if (!process_settings()->enable_utilization_telemetry())
        return Completion;
    auto record = std::make_shared<UsageRecord>(device_type, serial_num, app_id, duration);
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(record));
    return Completion;
}

Results UsageTracker::flush()
{
    std::list<std::shared_ptr<UsageRecord>> batch;
    {
        std::lock_guard lock(queue_mutex_);
        // Taking the whole list under the lock lets the slow posts run without it, so
        // track_event() never waits for the network.
        batch.swap(queue_);
    }
    if (batch.empty())
        return Aborted;
    for (const auto& record : batch)
        record_event(utc_time_stamp(), record);
    // Means the batch was gone through, not that the posts succeeded.
    return Completion;
}

Results UsageTracker::record_event(const std::wstring&, std::shared_ptr<UsageRecord> record)
{
    // Without a usable client the record is dropped, so the queue still drains.
    if (!client_ || !client_->is_valid())
        return Incomplete;
    const auto response = client_->Post("/api/log", format_event(record), kContentType);
    // False when no HTTP response arrived, for example on a refused connection or a timeout; an
    // error status is handled below.
    if (!response) {
        log_info("Utilization API call failed with no response, there is likely no internet connection ");
        return Failure;
    }
    if (response->status >= 200 && response->status < 300)
        return Completion;
    log_info("Utilization API call failed with HTTP status code " + std::to_string(response->status));
    return Failure;
}

std::string UsageTracker::format_event(std::shared_ptr<UsageRecord> record)
{
    return "kavrinSession,device_type=" + escape_tag_value(record->device_type) +
           ",serial_num=" + escape_tag_value(record->serial_num) + ",app_id=" + escape_tag_value(record->app_id) +
           " duration=" + std::to_string(record->duration);
}
