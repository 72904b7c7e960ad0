// Still-image decode and encode at quilt size: every still and every readback goes this way.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "graph/Image.h"

namespace {

constexpr unsigned kSide = 4096;

// A photo-like quilt: smooth gradients with some grain, so that neither codec has it too easy.
std::shared_ptr<Image> quilt()
{
    auto image = std::make_shared<Image>(kSide, kSide, PF_RGBA, ORGANIZATION_FRAME, 8, 6, 0.75f);
    unsigned char* p = image->ImageData();
    uint32_t seed = 12345;
    for (unsigned y = 0; y < kSide; ++y)
        for (unsigned x = 0; x < kSide; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const unsigned grain = (seed >> 24) & 15;
            p[0] = static_cast<unsigned char>((x % 512) / 2 + grain);
            p[1] = static_cast<unsigned char>((y % 683) * 255 / 683);
            p[2] = static_cast<unsigned char>(((x + y) % 1024) / 4);
            p[3] = 255;
        }
    return image;
}

// Files written once per run into a private folder; the load benchmarks log the quilt tag, so the
// log goes there too.
struct Fixture {
    std::filesystem::path folder;
    std::shared_ptr<Image> image;
    std::string jpeg;
    std::string png;

    Fixture()
    {
        folder = std::filesystem::temp_directory_path() / ("kavrin-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        image = quilt();
        jpeg = (folder / "bench_qs8x6a0.75.jpg").string();
        png = (folder / "bench_qs8x6a0.75.png").string();
        image->SaveImage(jpeg, true);
        image->SaveImage(png, true);
    }
    ~Fixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void load(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        auto loaded = Image::LoadImage(path, true);
        if (!loaded) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(loaded->ImageData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}

void BM_LoadJpegQuilt4096(benchmark::State& state)
{
    load(state, fixture().jpeg);
}

void BM_LoadPngQuilt4096(benchmark::State& state)
{
    load(state, fixture().png);
}

void BM_SavePng4096ToMemory(benchmark::State& state)
{
    auto& image = *fixture().image;
    for (auto _ : state) {
        std::shared_ptr<unsigned char> buffer;
        size_t length = 0;
        if (image.SaveImage("png", buffer, length) != Completion) {
            state.SkipWithError("save failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}

} // namespace

BENCHMARK(BM_LoadJpegQuilt4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPngQuilt4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePng4096ToMemory)->Unit(benchmark::kMillisecond);
