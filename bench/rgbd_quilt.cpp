// One RGB-D frame turned into a quilt on llvmpipe by the engine's OpenGL renderer: a 3840 x 2160
// picture (colour and depth side by side, already a texture) into a 4096 x 4096 quilt of 5 x 9
// views, the grid already on the GPU, waiting for the GPU after each pass. The first pass (grid
// built and uploaded) stays outside the timing.
// BM_RGBDConversionSlices: the still's whole conversion (quilt and lenticular pass) as the
// renderer draws it, a slice per call, against the same conversion in one go in the same run:
// the longest call is what one render-thread pass spends on it.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "../tests/filters/FilterFakes.h"
#include "../tests/renderer/RendererFakes.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionRGBD.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "media/Frame.h"
#include "gpu/GpuRelease.h"
#include "gpu/Initialization.h"
#include "gpu/OpenGLEncapsulation.h"
#include "renderer/OpenGLRenderer.h"
#include "renderer/RGBDConversion.h"
#include "gpu/Texture.h"

namespace {

constexpr unsigned kQuilt = 4096, kPictureW = 3840, kPictureH = 2160;

// A smooth colour half and a depth half of slow waves, so that depth checks pass and fail.
std::shared_ptr<Image> rgbd_picture()
{
    auto image = std::make_shared<Image>(kPictureW, kPictureH, PF_RGBA, ORGANIZATION_FRAME, 1, 1, 1.0f);
    for (unsigned y = 0; y < kPictureH; ++y) {
        unsigned char* row = image->ImageData() + uint64_t(y) * image->Pitch();
        for (unsigned x = 0; x < kPictureW; ++x) {
            unsigned char* texel = row + 4 * x;
            if (x < kPictureW / 2) {
                texel[0] = static_cast<unsigned char>(x * 255 / (kPictureW / 2));
                texel[1] = static_cast<unsigned char>(y * 255 / kPictureH);
                texel[2] = 128;
            } else {
                const double wave = 0.5 + 0.5 * std::sin(x * 0.01) * std::cos(y * 0.013);
                texel[0] = texel[1] = texel[2] = static_cast<unsigned char>(wave * 255);
            }
            texel[3] = 255;
        }
    }
    return image;
}

// The renderer, its context and an RGB-D source of kPictureW x kPictureH for a quilt of
// kQuilt x kQuilt, 5 x 9 views; `run` gets them.
template <typename Run>
void with_rgbd_source(benchmark::State& state, Run run)
{
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    {
        auto service = std::make_shared<renderertest::FakeService>();
        SetGpuReleasePoster([service](CommandQueue::Function f) { service->post_destructor_to_renderer(f); });
        auto view = OpenGLView::create(0, 0, 16, 16, OpenGLView::PixelFormat{});
        auto dependencies = std::make_shared<InterRendererDependencies>(
            service, nullptr, std::make_shared<renderertest::RecordingLogger>());
        auto renderer =
            std::make_shared<OpenGLRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false;
        init->gl_context = view->openGLContext();
        init->width = init->height = 16;
        renderer->Initialize(init);
        auto gl = OpenGLEncapsulation::instance();
        gl->SetOpenGLContext(view->openGLContext());
        gl->MakeCurrent();

        auto source = std::make_shared<filtertest::FakeSource>();
        const auto picture = rgbd_picture();
        auto texture = renderer->CreateTexture(kPictureW, kPictureH, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME);
        texture->Update(0, 0, kPictureW, kPictureH, picture->Pitch(), PF_RGBA, picture->ImageData(), 1, 1, 1.0f,
                        ORGANIZATION_FRAME);
        source->frame = std::make_shared<Frame>(texture);
        source->set_size(kPictureW, kPictureH);
        auto parameters = std::make_shared<VariantMap>();
        (*parameters)[L"cols"] = Variant(5u, L"cols");
        (*parameters)[L"rows"] = Variant(9u, L"rows");
        (*parameters)[L"quilt_size_x"] = Variant(float(kQuilt), L"quilt_size_x");
        (*parameters)[L"quilt_size_y"] = Variant(float(kQuilt), L"quilt_size_y");
        (*parameters)[L"depth_loc"] = Variant(2u, L"depth_loc");
        (*parameters)[L"depthiness"] = Variant(0.1f, L"depthiness");
        source->SetParameters(parameters);

        run(renderer, gl, source);

        FilterTransitionRGBD::ClearStaticData();
        service->execute_destructors_in_render_thread(renderer);
        renderer->Uninitialize();
        service->execute_destructors_in_render_thread(renderer);
        SetGpuReleasePoster({});
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void BM_RGBDToQuilt(benchmark::State& state)
{
    with_rgbd_source(state, [&](const std::shared_ptr<OpenGLRenderer>& renderer,
                                const std::shared_ptr<OpenGLEncapsulation>& gl,
                                const std::shared_ptr<filtertest::FakeSource>& source) {
        auto entry = std::make_shared<FilterPlace>(source, L"");
        std::shared_ptr<FilterPlace> quilt =
            std::make_shared<FilterPlace>(renderer->CreateRenderTarget(kQuilt, kQuilt, PF_RGBA), L"QUILT_VIEW");
        std::shared_ptr<FilterTransition> pass = std::make_shared<FilterTransitionRGBD>(L"");
        entry->add_video_pin(pass);
        pass->add_video_pin(quilt);
        auto net = std::make_shared<FilterNet>(entry);
        net->execute(renderer);
        gl->Finish();

        for (auto _ : state) {
            net->execute(renderer);
            gl->Finish();
        }
    });
}
BENCHMARK(BM_RGBDToQuilt)->Unit(benchmark::kMillisecond)->Iterations(3);

using Millis = std::chrono::duration<double, std::milli>;

void BM_RGBDConversionSlices(benchmark::State& state)
{
    with_rgbd_source(state, [&](const std::shared_ptr<OpenGLRenderer>& renderer,
                                const std::shared_ptr<OpenGLEncapsulation>& gl,
                                const std::shared_ptr<filtertest::FakeSource>& source) {
        std::shared_ptr<VariantMap> parameters;
        source->GetParameters(parameters);
        const auto one_go = [&] {
            RGBDConversion whole(
                source, source->frame, parameters, [&] { return renderer->CreateRenderTarget(kQuilt, kQuilt, PF_RGBA); },
                uint64_t(kQuilt) * kQuilt, renderer->CreateRenderTarget(16, 16, PF_RGBA), L"RENDERER_VIEW", 0);
            const auto start = std::chrono::steady_clock::now();
            whole.step(renderer);
            gl->Finish();
            return Millis(std::chrono::steady_clock::now() - start).count();
        };
        one_go(); // the grid built and uploaded outside the timing
        // The renderer keeps a conversion only while its source is the one it shows.
        renderer->SetFrameSource(source, nullptr);
        double longest = 0, whole = 0, baseline = 0;
        int calls = 0;
        for (auto _ : state) {
            std::shared_ptr<Texture> out;
            const auto begin = std::chrono::steady_clock::now();
            auto call = [&](auto convert) {
                const auto start = std::chrono::steady_clock::now();
                const Results result = convert();
                longest = std::max(longest, Millis(std::chrono::steady_clock::now() - start).count());
                ++calls;
                return result;
            };
            Results result = call([&] { return renderer->ConvertRGBDToPrelenticular(source, source->frame, out); });
            // A pass of its own for each slice: the renderer draws one a pass.
            while (result == Pending && renderer->PreRender() == Completion)
                result = call([&] { return renderer->ContinueRGBDConversion(source, out); });
            gl->Finish();
            whole += Millis(std::chrono::steady_clock::now() - begin).count();
            baseline += one_go();
        }
        renderer->SetFrameSource(nullptr, nullptr);
        renderer->PreRender();
        const auto n = double(state.iterations());
        state.counters["longest_pass_ms"] = longest;
        state.counters["sliced_total_ms"] = whole / n;
        state.counters["one_go_ms"] = baseline / n;
        state.counters["passes"] = calls / n;
    });
}
BENCHMARK(BM_RGBDConversionSlices)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
