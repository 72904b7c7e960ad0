// monitor_rect from a reader thread (as the render thread reads it every pass) while the
// hardware poll runs once a second over a display backend that takes 100 ms per enumeration.
// The reader must never wait for the enumeration: "max_ns" stays far below 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "core/ILogger.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "displays/IDisplayBackend.h"

namespace {

using namespace std::chrono_literals;

class SlowBackend : public IDisplayBackend {
public:
    std::vector<RawDisplay> displays() override
    {
        std::this_thread::sleep_for(100ms);
        RawDisplay display;
        display.width = display.pixels_wide = 1536;
        display.height = display.pixels_high = 2048;
        display.bits_per_pixel = 32;
        return {display, display};
    }
};

class NoLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// Polls once a second until stopped, like the hardware-polling thread.
class PollingThread {
public:
    explicit PollingThread(ISystemInformation& info)
        : thread_([this, &info] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  lock.unlock();
                  info.poll_monitors();
                  ++polls;
                  lock.lock();
                  wake_.wait_for(lock, 1s, [this] { return stop_; });
              }
          })
    {
    }
    ~PollingThread()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    std::atomic<int> polls{0};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

void MonitorRectDuringPolls(benchmark::State& state)
{
    // Nothing of the host's drives or log folder is touched.
    Calibration::set_logger(std::make_shared<NoLogger>());
    Calibration::set_usb_mount_roots(std::vector<std::string>{});
    auto backend = std::make_shared<SlowBackend>();
    SystemInformationParts<Monitors> parts;
    parts.build_snapshot = [backend](std::vector<std::shared_ptr<ICalibration>> previous) {
        return std::make_shared<Monitors>(*backend, std::move(previous));
    };
    BaseSystemInformation<Monitors> info(parts);
    const bool polling = state.range(0) != 0;
    std::optional<PollingThread> poller;
    if (polling)
        poller.emplace(info);

    std::vector<std::chrono::nanoseconds> latencies;
    latencies.reserve(1 << 22);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int x, y;
        unsigned width, height;
        benchmark::DoNotOptimize(info.monitor_rect(1, x, y, width, height, false));
        if (latencies.size() < latencies.capacity())
            latencies.push_back(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(width);
    }
    // The tail tells whether a reader ever waited for an enumeration; on a loaded machine the
    // scheduler adds its own delays to every percentile, with or without polling.
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0
                                 : static_cast<double>(latencies[static_cast<size_t>(p * double(latencies.size() - 1))].count());
    };
    state.counters["p50_ns"] = percentile(0.5);
    state.counters["p999_ns"] = percentile(0.999);
    state.counters["max_ns"] = percentile(1.0);
    if (poller)
        state.counters["polls"] = poller->polls.load();
    poller.reset();
    Calibration::set_usb_mount_roots(std::nullopt);
    Calibration::set_logger(nullptr);
}

} // namespace

BENCHMARK(MonitorRectDuringPolls)->Arg(0)->Arg(1)->ArgName("polling")->MinTime(3.5)->UseRealTime();
