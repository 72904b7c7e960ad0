// What the renderer's frame cycle costs on top of the pass it draws: a 4096 x 4096 quilt already
// on the GPU, shown at 3840 x 2160 through the cached playback net of a client-driven renderer on
// llvmpipe. The full cycle (PreRender, Render, PostRender) against the same net executed and its
// "RENDERER_VIEW" drawn without the cycle; the cycle row also times the pass alone between its
// own passes and reports the difference as the cycle's overhead. A shown still (a CPU quilt that
// does not change) is measured beside the one-fetch copy of "RENDERER_VIEW" into the window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "ClientRendererRig.h"
#include "graph/FilterNet.h"

using benchrig::FrameTurns;
using benchrig::Rig;

namespace {

constexpr unsigned kQuilt = 4096, kOutWidth = 3840, kOutHeight = 2160;
constexpr int kWarmUpPasses = 3; // builds the net and lets llvmpipe compile the programs
const std::wstring kRendererView = L"RENDERER_VIEW";

// A renderer showing the quilt, its playback net built and warm.
struct Showing {
    Showing()
    {
        if (!rig.error.empty())
            return;
        auto quilt = rig.quilt_texture(kQuilt, kQuilt, 5, 9, 0.75f, 0);
        if (!quilt) {
            rig.error = "the quilt texture could not be made";
            return;
        }
        source = std::make_shared<FrameTurns>(std::vector{std::make_shared<Frame>(quilt)});
        rig.renderer->SetFrameSource(source, nullptr);
        for (int i = 0; i < kWarmUpPasses; ++i)
            if (!rig.renderer->pass()) {
                rig.error = "the warm-up pass drew nothing";
                return;
            }
        rig.finish_gpu();
        net = rig.renderer->playback_net();
        if (!net)
            rig.error = "no playback net after the warm-up";
    }
    ~Showing()
    {
        if (source)
            source->set_frame_source_event_sink(nullptr); // it holds the renderer
    }
    // The pass without the cycle: what Render does with the cached net.
    bool pass_alone()
    {
        const std::shared_ptr<IFilterRenderer> self = rig.renderer;
        if (net->execute(self) != Completion)
            return false;
        rig.renderer->SetRenderTarget(nullptr);
        return net->draw_named_place_fullscreen(self, kRendererView, false) == Completion;
    }

    Rig rig{kOutWidth, kOutHeight};
    std::shared_ptr<FrameTurns> source;
    std::shared_ptr<FilterNet> net;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

static void BM_FrameCycle(benchmark::State& state)
{
    Showing showing;
    if (!showing.rig.error.empty()) {
        state.SkipWithError(showing.rig.error.c_str());
        return;
    }
    double cycle_seconds = 0.0, alone_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool drawn = showing.rig.renderer->pass();
        showing.rig.finish_gpu();
        const double cycle = seconds_since(start);
        state.SetIterationTime(cycle);
        if (!drawn) {
            state.SkipWithError("the cycle drew nothing");
            break;
        }
        if (showing.rig.renderer->playback_net() != showing.net) {
            state.SkipWithError("the playback net was rebuilt");
            break;
        }
        // The pass alone right after, so both see the same state of the machine.
        start = std::chrono::steady_clock::now();
        const bool alone = showing.pass_alone();
        showing.rig.finish_gpu();
        if (!alone) {
            state.SkipWithError("the pass alone drew nothing");
            break;
        }
        cycle_seconds += cycle;
        alone_seconds += seconds_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["pass_alone_ms"] = alone_seconds / n * 1e3;
        state.counters["overhead_ms"] = (cycle_seconds - alone_seconds) / n * 1e3;
    }
}
BENCHMARK(BM_FrameCycle)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

static void BM_PassAlone(benchmark::State& state)
{
    Showing showing;
    if (!showing.rig.error.empty()) {
        state.SkipWithError(showing.rig.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!showing.pass_alone()) {
            state.SkipWithError("the pass alone drew nothing");
            break;
        }
        showing.rig.finish_gpu();
    }
}
BENCHMARK(BM_PassAlone)->UseRealTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// A still: one CPU quilt answered by every pull. After its first drawn pass the renderer presents
// its last output; the ratio to the copy alone is what presenting it costs beyond that copy.
static void BM_ShownStillAgainstCopy(benchmark::State& state)
{
    Rig rig{kOutWidth, kOutHeight};
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    auto image = std::make_shared<Image>(kQuilt, kQuilt, PF_RGBA, ORGANIZATION_FRAME, 5, 9, 0.75f);
    for (size_t i = 0; i < image->ByteSize(); ++i)
        image->ImageData()[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    frame->planes[FRAME_PLANE_RGBA] = image;
    auto source = std::make_shared<FrameTurns>(std::vector{frame});
    rig.renderer->SetFrameSource(source, nullptr);
    for (int i = 0; i < kWarmUpPasses; ++i)
        rig.renderer->pass();
    rig.finish_gpu();
    const auto net = rig.renderer->playback_net();
    if (!net) {
        state.SkipWithError("no playback net after the warm-up");
        return;
    }
    const std::shared_ptr<IFilterRenderer> self = rig.renderer;
    std::vector<double> still_ms, copy_ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!rig.renderer->pass()) {
            state.SkipWithError("the still's pass drew nothing");
            break;
        }
        rig.finish_gpu();
        const double still = seconds_since(start);
        state.SetIterationTime(still);
        still_ms.push_back(still * 1e3);
        start = std::chrono::steady_clock::now();
        rig.renderer->SetRenderTarget(nullptr);
        net->draw_named_place_fullscreen(self, kRendererView, false);
        rig.finish_gpu();
        copy_ms.push_back(seconds_since(start) * 1e3);
    }
    source->set_frame_source_event_sink(nullptr);
    if (still_ms.empty())
        return;
    std::sort(still_ms.begin(), still_ms.end());
    std::sort(copy_ms.begin(), copy_ms.end());
    const double still = still_ms[still_ms.size() / 2], copy = copy_ms[copy_ms.size() / 2];
    state.counters["still_pass_ms"] = still;
    state.counters["copy_ms"] = copy;
    state.counters["still_per_copy"] = still / copy; // goal: at most 1.3
}
BENCHMARK(BM_ShownStillAgainstCopy)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
