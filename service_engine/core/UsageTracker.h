#pragma once
// Opt-in usage records: one per client session, queued by track_event and posted one line
// each from the tracker's own thread. Thread: track_event on any thread; flush and
// record_event on the flush thread. `queue_mutex_` guards `queue_`; `exit_mutex_` guards
// `stop_` waits.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Results.h"

namespace httplib {
class Client;
}

class UsageTracker {
public:
    struct UsageRecord {
        UsageRecord(std::string device_type, std::string serial_num, std::string app_id, int duration)
            : device_type(std::move(device_type)), serial_num(std::move(serial_num)), app_id(std::move(app_id)),
              duration(duration) {}
        std::string device_type;
        std::string serial_num;
        std::string app_id;
        int duration; // whole seconds the client was connected
    };

    // `endpoint`: scheme and host of the usage service; empty (the default build) sends nothing.
    explicit UsageTracker(std::string endpoint);
    ~UsageTracker(); // stops and joins the flush thread
    UsageTracker(const UsageTracker&) = delete;
    UsageTracker& operator=(const UsageTracker&) = delete;

    // A running tracker for the build's usage endpoint.
    static std::shared_ptr<UsageTracker> instance();
    static std::shared_ptr<UsageTracker> instance(std::string endpoint);

    bool final_construct();
    // Queues a record only while usage reporting is enabled; always 0.
    Results track_event(const std::string& device_type, const std::string& serial_num, const std::string& app_id,
                        int duration);
    // Sends and drops what is queued: 0 after an attempt, 4 when nothing was queued.
    Results flush();
    // 0 on a 2xx answer, 2 on any other answer or none, 8 without a usable client.
    Results record_event(const std::wstring& timestamp, std::shared_ptr<UsageRecord> record);
    // The line-protocol line; tag values are escaped so that no value can add tags or lines.
    static std::string format_event(std::shared_ptr<UsageRecord> record);
    // Stops the flush thread and waits for it; safe to call more than once.
    void wait_for_logger_thread_exit();

private:
    void run();

    std::string endpoint_;
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::mutex exit_mutex_;
    std::condition_variable exit_condition_;
    std::unique_ptr<httplib::Client> client_;
    std::list<std::shared_ptr<UsageRecord>> queue_;
    std::recursive_mutex queue_mutex_;
};
