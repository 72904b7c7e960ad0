// The caller's cost of log_message while the flush thread writes to a file: it must only queue.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "linux/Logger.h"

namespace {

std::shared_ptr<ILogger> shared_logger()
{
    static std::shared_ptr<ILogger> logger = [] {
        const auto path = std::filesystem::temp_directory_path() / "kavrin-bench-logger.log";
        std::filesystem::remove(path);
        return ILogger::instance(ILogger::Info, ILogger::File, path.wstring());
    }();
    return logger;
}

void BM_LogMessage(benchmark::State& state)
{
    auto logger = shared_logger();
    const std::string text = "frame presented on head 0 after 16.6 ms";
    for (auto _ : state)
        benchmark::DoNotOptimize(logger->log_message(ILogger::Info, text));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_LogMessage)->Threads(4)->UseRealTime();
