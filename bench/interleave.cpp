// The lenticular interleaving pass on llvmpipe against the CPU reference of the same formula,
// at two panel sizes and in the nearest-view and the default (Gaussian) filter modes. Reports
// both times in milliseconds and how many times slower the CPU is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "HeadlessGL.h"
#include "InterleaverPass.h"
#include "ReferenceInterleaver.h"
#include "linux/SDLGLContext.h"
#include "rendering/IGLContext.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Interleave(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));

    testsupport::HeadlessGL context(8, 8);
    auto gl = OpenGLEncapsulation::instance();
    gl->SetOpenGLContext(static_cast<IGLContext*>(&context.context()));
    gl->MakeCurrent();

    // A 45-view quilt (5 x 9 tiles of 128 x 128) of solid colours, as a display would get.
    std::vector<std::array<std::uint8_t, 4>> colours;
    for (int k = 0; k < 45; ++k)
        colours.push_back({static_cast<std::uint8_t>(5 * k), static_cast<std::uint8_t>(255 - 5 * k),
                           static_cast<std::uint8_t>((97 * k) % 256), 255});
    const auto quilt = testsupport::solid_quilt(5, 9, 128, 128, colours);
    testsupport::LenticularUniforms u;
    u.pitch = width / 6.2f; // about six pixels per view cycle
    u.slope = -0.12f;
    u.center = 0.3f;
    u.subpixelSize = 1.0f / (3.0f * width);
    u.screenW = static_cast<float>(width);
    u.screenH = static_cast<float>(height);
    u.tileCount = 45;
    u.tile = {5, 9, 45, 0};
    u.filter_mode = mode;

    testsupport::InterleaverPass pass(*gl, testsupport::QuiltTexture::Texture2D);
    pass.set_quilt(quilt);
    pass.draw(u, width, height); // warm-up: compiles the variant and makes the target

    double gpu_ms = 0, cpu_ms = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        pass.draw(u, width, height); // ends with glFinish
        const double gpu = milliseconds_since(start);
        start = Clock::now();
        auto reference = testsupport::reference_interleave(quilt, u, width, height, testsupport::QuiltTexture::Texture2D);
        benchmark::DoNotOptimize(reference.data());
        cpu_ms += milliseconds_since(start);
        gpu_ms += gpu;
        state.SetIterationTime(gpu / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gpu_ms"] = gpu_ms / n;
    state.counters["cpu_ms"] = cpu_ms / n;
    state.counters["cpu_per_gpu"] = cpu_ms / gpu_ms;
}

BENCHMARK(BM_Interleave)
    ->ArgNames({"width", "height", "mode"})
    ->Args({1536, 2048, 0})
    ->Args({1536, 2048, 2})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
