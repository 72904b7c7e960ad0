// Still-image decode and encode at quilt size: every still and every readback goes this way.
// The PNG save is measured beside libpng itself at zlib level 1 on the same pixels, the PNG load
// beside libpng's own simplified reader of the same file.
#include <benchmark/benchmark.h>

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "gpu/Image.h"

namespace {

// Times how Image loads and saves one generated 4096 x 4096 RGBA picture, alone and in turn with
// libpng. The first benchmark to ask for the shared fixture has the picture made and written as
// JPEG and PNG; later ones reuse the same pixels and files. The plain benchmarks rely on the
// library's clock, while the two comparing ones take their own times and pass the samples to
// report_medians. Each benchmark reaches the fixture before its loop, since setup inside the loop
// would be timed.
constexpr unsigned kSide = 4096;

// A photo-like quilt: smooth gradients with some grain, so that neither codec has it too easy.
std::shared_ptr<Image> quilt()
{
    auto image = std::make_shared<Image>(kSide, kSide, PF_RGBA, ORGANIZATION_FRAME, 8, 6, 0.75f);
    unsigned char* p = image->ImageData();
    uint32_t seed = 12345;
    for (unsigned y = 0; y < kSide; ++y)
        for (unsigned x = 0; x < kSide; ++x, p += 4) {
            // The fixed seed and the wrap modulo 2^32 give the same pixels in every run. Grain
            // comes from bits 24 to 27 because the low bits of such a generator repeat quickly.
            seed = seed * 1664525u + 1013904223u;
            const unsigned grain = (seed >> 24) & 15;
            p[0] = static_cast<unsigned char>((x % 512) / 2 + grain);
            // Multiplying before dividing keeps the ramp: row 682 gives 682 * 255 / 683 = 254,
            // where dividing first would give 0 throughout.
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
        // The 1 replaces a value already set in the environment.
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        image = quilt();
        // The tag in the name repeats the 8 columns, 6 rows and 0.75 aspect that quilt() gives the
        // image; change them together.
        jpeg = (folder / "bench_qs8x6a0.75.jpg").string();
        png = (folder / "bench_qs8x6a0.75.png").string();
        image->SaveImage(jpeg, true);
        image->SaveImage(png, true);
    }
    ~Fixture()
    {
        // The error_code overload reports failure without throwing, and an exception leaving a
        // destructor would end the process.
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
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(loaded->ImageData());
    }
    // Counts decoded bytes, not file bytes: 67,108,864 an iteration. The cast comes first so the
    // product is 64-bit; in 32 bits it would wrap at 64 iterations.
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

// libpng hands over the file in pieces, so each call appends to the vector registered with
// png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Has to exist although it does nothing: given a null flush function, libpng may fall back to its
// own, which treats the io pointer as a FILE*.
void no_flush(png_structp) {}

// The baseline: the RGBA rows straight to libpng at level 1, everything else libpng's default.
bool libpng_level_1(const Image& image, std::vector<png_bytep>& rows, std::vector<unsigned char>& out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A libpng error in the calls below jumps back here with a nonzero value. The jump runs no
    // destructors, so create no C++ objects that need one after this point.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append_bytes, no_flush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, image.Width(), image.Height(), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The median of each series and their ratio as counters; false when a series is empty.
bool report_medians(benchmark::State& state, std::vector<double> ours, std::vector<double> theirs, const char* mine_name,
                    const char* base_name, const char* ratio_name)
{
    if (ours.empty() || theirs.empty())
        return false;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // With 5 samples this takes index 2, the middle one; an even count takes the upper of the two
    // middle samples.
    const double mine = ours[ours.size() / 2], base = theirs[theirs.size() / 2];
    state.counters[mine_name] = mine;
    state.counters[base_name] = base;
    state.counters[ratio_name] = mine / base;
    return true;
}

void BM_SavePng4096AgainstLibpngLevel1(benchmark::State& state)
{
    auto& image = *fixture().image;
    std::vector<png_bytep> rows(image.Height());
    for (unsigned y = 0; y < image.Height(); ++y)
        rows[y] = image.ImageData() + size_t(y) * image.Pitch();
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours, theirs;
    size_t our_bytes = 0, their_bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::shared_ptr<unsigned char> buffer;
        size_t length = 0;
        if (image.SaveImage("png", buffer, length) != Completion) {
            state.SkipWithError("save failed");
            break;
        }
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ours.push_back(t);
        our_bytes = length;
        start = Clock::now();
        std::vector<unsigned char> out;
        // 64 MiB equals the raw pixel size, so appending rarely has to regrow the vector. The
        // reservation itself falls inside libpng's timed span.
        out.reserve(64u << 20);
        if (!libpng_level_1(image, rows, out)) {
            state.SkipWithError("libpng failed");
            break;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        their_bytes = out.size();
        // Manual time is in seconds and t in milliseconds. Only Image's share is reported as the
        // iteration's time; libpng's appears in the counters.
        state.SetIterationTime(t / 1000.0);
    }
    if (!report_medians(state, ours, theirs, "save_ms", "libpng_level1_ms", "save_per_libpng")) // goal: at most 1.5
        return;
    state.counters["size_per_libpng"] = double(our_bytes) / double(their_bytes);
}

// The baseline: libpng's simplified reader, the file straight into one RGBA buffer.
bool libpng_read(const std::string& path, std::vector<unsigned char>& pixels)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which computes the buffer size from this field.
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows. No background colour is needed because the
    // output format keeps alpha.
    const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return read;
}

void BM_LoadPng4096AgainstLibpng(benchmark::State& state)
{
    const std::string& path = fixture().png;
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        auto start = Clock::now();
        auto loaded = Image::LoadImage(path, true);
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!loaded) {
            state.SkipWithError("load failed");
            break;
        }
        ours.push_back(t);
        start = Clock::now();
        std::vector<unsigned char> pixels;
        if (!libpng_read(path, pixels)) {
            state.SkipWithError("libpng failed");
            break;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.SetIterationTime(t / 1000.0);
    }
    report_medians(state, ours, theirs, "load_ms", "libpng_ms", "load_per_libpng");
}

} // namespace

// The count is fixed because the library would otherwise choose it from the manual time, which
// leaves out libpng's half of each round.
BENCHMARK(BM_SavePng4096AgainstLibpngLevel1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadJpegQuilt4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPngQuilt4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPng4096AgainstLibpng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SavePng4096ToMemory)->Unit(benchmark::kMillisecond);
