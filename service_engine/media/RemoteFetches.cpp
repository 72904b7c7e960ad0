#include "media/RemoteFetches.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/ProcessLogger.h"
#include "media/IFileCache.h"

namespace {

constexpr auto kEndBound = std::chrono::seconds(2);

// What a worker and its ender share; the worker holds it too, so a worker left to end on its
// own never outlives it.
struct Fetches {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::shared_ptr<IFileCache>>> queue; // mutex
    std::set<std::string> under_way; // queued or being fetched; mutex
    bool ending = false;             // mutex
    bool running = true;             // the worker has not left its loop; mutex
};

void work(const std::shared_ptr<Fetches>& fetches)
{
    crash_reporter::on_thread_start();
    std::unique_lock lock(fetches->mutex);
    for (;;) {
        fetches->changed.wait(lock, [&] { return fetches->ending || !fetches->queue.empty(); });
        if (fetches->ending)
            break;
        auto [uri, cache] = std::move(fetches->queue.front());
        fetches->queue.pop_front();
        lock.unlock();
        std::wstring wide_uri, local;
        transform_to(wide_uri, uri);
        try {
            cache->get_uri_from_local_cache(wide_uri, local); // failures are logged by the download
        } catch (...) {
        }
        lock.lock();
        fetches->under_way.erase(uri);
    }
    fetches->running = false;
    fetches->changed.notify_all();
}

struct Worker {
    std::shared_ptr<Fetches> fetches;
    std::thread thread;
};

// Ends `worker`: false when a fetch under way outlasted the bound (the thread is let go).
bool end_worker(Worker& worker, std::chrono::milliseconds bound)
{
    if (!worker.fetches)
        return true;
    bool ended = false;
    {
        std::unique_lock lock(worker.fetches->mutex);
        worker.fetches->ending = true;
        worker.fetches->queue.clear();
        worker.fetches->changed.notify_all();
        ended = worker.fetches->changed.wait_for(lock, bound, [&] { return !worker.fetches->running; });
    }
    ended ? worker.thread.join() : worker.thread.detach();
    worker = Worker{};
    return ended;
}

struct WorkerSlot {
    std::mutex mutex;
    Worker worker; // mutex
    // At exit nothing is logged and nothing waited for long: the process is going.
    ~WorkerSlot() { end_worker(worker, std::chrono::milliseconds(100)); }
};

WorkerSlot& worker_slot()
{
    static WorkerSlot slot;
    return slot;
}

} // namespace

void fetch_remote_in_background(std::shared_ptr<IFileCache> cache, const std::string& uri)
{
    if (!cache)
        return;
    auto& slot = worker_slot();
    std::lock_guard slot_lock(slot.mutex);
    if (!slot.worker.fetches) {
        auto fetches = std::make_shared<Fetches>();
        slot.worker.thread = std::thread([fetches] { work(fetches); });
        slot.worker.fetches = std::move(fetches);
    }
    Fetches& fetches = *slot.worker.fetches;
    {
        std::lock_guard lock(fetches.mutex);
        if (fetches.queue.size() >= kMaxQueuedFetches || !fetches.under_way.insert(uri).second)
            return;
        fetches.queue.emplace_back(uri, std::move(cache));
    }
    fetches.changed.notify_all();
}

void end_remote_fetches()
{
    auto& slot = worker_slot();
    Worker worker;
    {
        std::lock_guard slot_lock(slot.mutex);
        worker = std::move(slot.worker);
        slot.worker = Worker{};
    }
    if (!end_worker(worker, kEndBound))
        process_logger()->log_message(ILogger::Error,
                                      "Teardown: a remote fetch did not end within 2 s; teardown goes on");
}
