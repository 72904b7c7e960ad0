// The readback verb on a 3840 x 2160 output, from the request to the base64 text in the reply,
// beside what it cannot avoid: the PNG encoding and base64 of the same picture alone. The
// window hands the picture over at once, so the ratio is the verb's own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "FakeWindow.h"
#include "StepService.h"
#include "base64/base64.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Monitors.h"
#include "gpu/Image.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "shell/ClassFactory.h"

namespace {

// Builds a synthetic picture once, serves it from a fake window on a one-display setup, and runs
// the verb through the verb atlas against that window. All of the setup hangs off one static rig
// made on first use, whose picture both the window and the baseline read, so the two timings cover
// the same pixels. Each iteration times the verb first, then the encoding alone; the counters
// report the medians and their ratio.
constexpr unsigned kWidth = 3840, kHeight = 2160;

std::shared_ptr<Image> output_picture()
{
    auto image = std::make_shared<Image>(kWidth, kHeight, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    unsigned char* p = image->ImageData();
    uint32_t seed = 99;
    // The pointer moves four bytes a pixel and skips nothing at a row's end, so this relies on
    // rows packed at 4 * kWidth bytes.
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            p[0] = static_cast<unsigned char>((x * 3 + y) % 256);
            // The top byte of the seed masked to 0..31 puts noise in green, so the PNG encoder
            // gets more than smooth gradients; the fixed start seed makes every run encode the
            // same bytes.
            p[1] = static_cast<unsigned char>((seed >> 24) & 31);
            p[2] = static_cast<unsigned char>((y * 255) / kHeight);
            p[3] = 255;
        }
    return image;
}

class PictureWindow : public testsupport::FakeWindow {
public:
    PictureWindow(int head, std::shared_ptr<Image> image) : FakeWindow(head), image_(std::move(image)) {}
    Results readback(std::function<void(std::shared_ptr<Image>)> done, const std::wstring&) override
    {
        // The callback runs before this returns Pending, so the caller must cope with a picture
        // that arrives during its own call.
        done(image_);
        return Pending;
    }

private:
    std::shared_ptr<Image> image_;
};

// One display with its window, and an orchestration to read back in.
struct Rig {
    std::shared_ptr<Image> image = output_picture();
    std::wstring guid;

    Rig()
    {
        ClassFactory::set_service(std::make_shared<testsupport::StepService>());
        auto monitors = std::make_shared<Monitors>();
        // Each list below holds one entry to match this count.
        monitors->count = 1;
        monitors->product_ids = {"4660"};
        monitors->rects = {RECT(0, 0, kHeight, kWidth)};
        monitors->names = {"bench"};
        monitors->edids = {{}};
        monitors->maker_flags = {true};
        monitors->hw_versions = {QVTHWVersion(4)};
        monitors->calibrations = {nullptr};
        monitors->scales = {{1.0f, 1.0f}};
        monitors->orientations = {MonitorOrientation0};
        monitors->bit_depths = {32};
        SystemInformationParts<Monitors> parts;
        parts.build_snapshot = [monitors](auto) { return monitors; };
        ClassFactory::set_system_information(std::make_shared<BaseSystemInformation<Monitors>>(std::move(parts)));
        // The maker captures this rig, so the rig must outlive any later window creation; the
        // static in rig() sees to that. It has to be set before instance_window asks for head 0.
        ClassFactory::set_window_maker([this](int head, int, int, unsigned, unsigned, auto, auto) {
            return std::make_shared<PictureWindow>(head, image);
        });
        ClassFactory::instance_window(0, nullptr);
        auto orchestration = ClassFactory::instance_orchestration(L"bench", OrchestrationByName);
        orchestration->initialize(L"bench");
        guid = orchestration->GUID();
    }
};

Rig& rig()
{
    static Rig instance;
    return instance;
}

void BM_ReadbackVerb3840x2160AgainstPngAndBase64(benchmark::State& state)
{
    auto& r = rig();
    VariantMap in;
    put_entry(in, L"orchestration", Variant(r.guid, L"orchestration"));
    put_entry(in, L"head_index", Variant(0, L"head_index"));
    auto atlas = ClassFactory::instance_verb_atlas();
    using Clock = std::chrono::steady_clock;
    std::vector<double> verb, alone;
    for (auto _ : state) {
        auto start = Clock::now();
        VariantMap out;
        atlas->execute(L"readback", in, out);
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Checked after the time is taken, so the lookup is not measured.
        if (out[L"status"].wstring_value != L"Completion") {
            state.SkipWithError("readback failed");
            break;
        }
        verb.push_back(t);
        benchmark::DoNotOptimize(out);

        start = Clock::now();
        std::shared_ptr<unsigned char> png;
        size_t length = 0;
        r.image->SaveImage("png", png, length);
        std::string text = base64_encode(png.get(), length, false);
        alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        benchmark::DoNotOptimize(text);
        // Manual time is in seconds and t in milliseconds; the baseline stays out of it and shows
        // only in the counters.
        state.SetIterationTime(t / 1000.0);
    }
    // A failure in the first iteration leaves both lists empty, and the median lookup would then
    // read past their end.
    if (verb.empty() || alone.empty())
        return;
    std::sort(verb.begin(), verb.end());
    std::sort(alone.begin(), alone.end());
    // With five iterations the index is 5 / 2 = 2, the third smallest, so one slow run does not
    // move the result.
    const double mine = verb[verb.size() / 2], base = alone[alone.size() / 2];
    state.counters["verb_ms"] = mine;
    state.counters["png_base64_ms"] = base;
    state.counters["verb_per_png_base64"] = mine / base;
}

} // namespace

BENCHMARK(BM_ReadbackVerb3840x2160AgainstPngAndBase64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
