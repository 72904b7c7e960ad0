// Per-pass overhead of the render loop itself (fake renderers that draw nothing, an unpaced
// clock) and the CPU the loop burns while every window is hidden.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/renderer/RendererFakes.h"

using namespace renderertest;

namespace {

struct Loop {
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<RecordingLogger>());

    std::shared_ptr<FakeRenderer> client(bool shown = true)
    {
        auto r = std::make_shared<FakeRenderer>(dependencies, std::make_shared<NullSink>(), shown);
        auto init = std::make_shared<Initialization>();
        init->threaded = false;
        init->clock = std::make_shared<Clock>(0.0f, ClockType_RealTime); // unpaced
        r->Initialize(init);
        return r;
    }
};

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

static void BM_PassOneRenderer(benchmark::State& state)
{
    Loop loop;
    auto r = loop.client();
    for (auto _ : state)
        r->render_loop(r);
    r->Uninitialize();
}
BENCHMARK(BM_PassOneRenderer);

static void BM_PassTwoRenderers(benchmark::State& state)
{
    Loop loop;
    auto first = loop.client();
    auto second = loop.client();
    first->render_loop(first); // lists both
    for (auto _ : state) {
        // The loop renderer's pass with both listed, as the render thread runs it.
        first->render_loop(first);
        second->render_loop(second);
    }
    first->Uninitialize();
    second->Uninitialize();
}
BENCHMARK(BM_PassTwoRenderers);

// CPU seconds per second of wall time with one hidden threaded window.
static void BM_IdleCpuWhileHidden(benchmark::State& state)
{
    Loop loop;
    auto r = std::make_shared<FakeRenderer>(loop.dependencies, std::make_shared<NullSink>(), false);
    auto init = std::make_shared<Initialization>();
    init->clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
    r->Initialize(init);
    std::this_thread::sleep_for(std::chrono::milliseconds(350)); // into the idle rhythm
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["cpu_per_s"] = cpu_seconds() - cpu0;
    }
    r->Uninitialize();
    loop.dependencies->wait_for_loop_end(std::chrono::seconds(3));
}
BENCHMARK(BM_IdleCpuWhileHidden)->Iterations(2)->Unit(benchmark::kMillisecond);
