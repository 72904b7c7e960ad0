// Encoding throughput of the video-file sink: a 1536 x 2048 quilt picture per frame to H.264 in
// mp4, with the sink's fixed settings (400 kbit/s, GOP 10, no B-frames, widened yuv420p).
#include <benchmark/benchmark.h>

#include <filesystem>

extern "C" {
#include <libavutil/log.h>
}

#include "gpu/Image.h"
#include "media/FrameSinkInitialization.h"
#include "media/LibAVFrameSink.h"

static void BM_SinkEncodeQuilt(benchmark::State& state)
{
    av_log_set_level(AV_LOG_QUIET);
    const auto path = std::filesystem::temp_directory_path() / "kavrin-bench-sink.mp4";
    auto init = std::make_shared<FrameSinkInitialization>();
    init->destination_path = path.string();
    init->encoder = "h264";
    init->fps = 30.0f;
    init->width = 1536;
    init->height = 2048;
    init->pixel_format = "yuv420p";
    auto picture = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, init->width, init->height);
    auto sink = LibAVFrameSink::instance(init);
    for (auto _ : state)
        benchmark::DoNotOptimize(sink->encode(picture));
    sink->close();
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}
BENCHMARK(BM_SinkEncodeQuilt)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();
