// The lenticular interleaving pass on llvmpipe: against the CPU reference of the same formula,
// and against the floor (the cheapest full-screen pass making 3 fetches per pixel from a 4096²
// quilt, drawn in the same context), where both the general program and the specialisation of
// each filter mode print their cost as a multiple of the floor.
#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "HeadlessGL.h"
#include "InterleaverPass.h"
#include "ReferenceInterleaver.h"
#include "linux/SDLGLContext.h"
#include "gpu/EmbeddedShaders.h"
#include "gpu/IGLContext.h"
#include "gpu/LenticularVariant.h"

namespace {

using Clock = std::chrono::steady_clock;

// The duration is held in a double, so fractions of a millisecond survive; a whole-number duration
// would cut them off.
double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 45-view quilt (5 x 9 tiles of tile_width x tile_height) of solid colours, as a display would
// get, and the uniforms of a `width` x `height` display in `mode`.
struct Setup {
    testsupport::RGBA8Image quilt;
    testsupport::LenticularUniforms u;
};

// Tile k gets its own colour, so tiles can be told apart: k = 44 gives red 220, green 35 and blue
// 4268 % 256 = 172. With 45 views, 5 * k stays at or below 220, so red and green don't wrap. The
// quilt measures 5 * tile_width by 9 * tile_height.
Setup display_setup(int width, int height, int mode, int tile_width, int tile_height)
{
    std::vector<std::array<std::uint8_t, 4>> colours;
    for (int k = 0; k < 45; ++k)
        colours.push_back({static_cast<std::uint8_t>(5 * k), static_cast<std::uint8_t>(255 - 5 * k),
                           static_cast<std::uint8_t>((97 * k) % 256), 255});
    Setup setup{testsupport::solid_quilt(5, 9, tile_width, tile_height, colours), {}};
    auto& u = setup.u;
    u.pitch = width / 6.2f; // about six pixels per view cycle
    u.slope = -0.12f;
    u.center = 0.3f;
    // A third of a pixel as a fraction of the screen's width: 1 / 4608 for a width of 1536.
    u.subpixelSize = 1.0f / (3.0f * width);
    u.screenW = static_cast<float>(width);
    u.screenH = static_cast<float>(height);
    u.tileCount = 45;
    // The 5, 9 and 45 must agree with the solid_quilt call and the loop above, or the views would
    // be looked up in the wrong tiles.
    u.tile = {5, 9, 45, 0};
    u.filter_mode = mode;
    return setup;
}

// Times the draw and the CPU reference on the same quilt and uniforms in each iteration. Only the
// draw counts as the benchmark's time; the reference shows up in the counters alone.
void BM_Interleave(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));

    testsupport::HeadlessGL context(8, 8);
    auto gl = OpenGLEncapsulation::instance();
    // The wrapper needs its context set and current before the pass below is built on it.
    gl->SetOpenGLContext(static_cast<IGLContext*>(&context.context()));
    gl->MakeCurrent();

    const auto [quilt, u] = display_setup(width, height, mode, 128, 128);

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
        // Keeps the compiler from dropping the reference's work, whose result is otherwise unused.
        benchmark::DoNotOptimize(reference.data());
        cpu_ms += milliseconds_since(start);
        gpu_ms += gpu;
        // Manual time is given in seconds, while the counters stay in milliseconds.
        state.SetIterationTime(gpu / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gpu_ms"] = gpu_ms / n;
    state.counters["cpu_ms"] = cpu_ms / n;
    // The ratio of the totals equals the ratio of the means, since n cancels out.
    state.counters["cpu_per_gpu"] = cpu_ms / gpu_ms;
}

// Each channel comes from a fetch at its own coordinate, 0, 1 and 2 spreads to the right, so the
// three can't collapse into one.
const char* const kFloorFragment = R"glsl(#version 410
in vec2 VSUV;
uniform sampler2D DiffuseTexture;
uniform float spread;
out vec4 color;

void main()
{
    color = vec4(texture(DiffuseTexture, VSUV).r, texture(DiffuseTexture, VSUV + vec2(spread, 0.0)).g,
                 texture(DiffuseTexture, VSUV + vec2(2.0 * spread, 0.0)).b, 1.0);
}
)glsl";

// Takes a copy because it sorts. An even count gives the upper of the two middle values; 11
// samples give the sixth smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The goals of the specialised pass, in floors, by mode.
double goal_for(int mode)
{
    // The mode is used directly as the index, so it must lie between 0 and 3, as the registered
    // arguments do.
    static const double goals[] = {2.0, 2.5, 3.5, 12.0};
    return goals[mode];
}

// Draws the floor, the general program and the specialised one in turn within each iteration, so a
// change in the machine's load tends to touch all three. The medians damp single slow frames, and
// the reported time is the specialised draw's.
void BM_InterleaveAgainstFloor(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));

    testsupport::HeadlessGL context(8, 8);
    auto gl = OpenGLEncapsulation::instance();
    gl->SetOpenGLContext(static_cast<IGLContext*>(&context.context()));
    gl->MakeCurrent();

    // 45 views of 819 x 455 texels: a 4095 x 4095 quilt, as a 4096² source gives.
    auto [quilt, u] = display_setup(width, height, mode, 819, 455);

    // Chosen from the same mode, view count and sigma that the uniforms carry, so both passes are
    // asked for the same picture.
    const auto variant = LenticularVariant::choose(false, mode, 45, 0, u.gaussian_sigma);
    testsupport::InterleaverPass general(*gl, testsupport::QuiltTexture::Texture2D);
    testsupport::InterleaverPass special(*gl, testsupport::QuiltTexture::Texture2D, variant.fragment_name());
    general.set_quilt(quilt);
    special.set_quilt(quilt);

    const OpenGLEmbeddedShaders shaders;
    const GLuint floor_program =
        testsupport::build_program(*gl, shaders.GetShader("Default_No_GS", Shaders::Vertex), "", kFloorFragment);
    const GLuint floor_texture = testsupport::make_texture(*gl, GL_TEXTURE_2D, quilt.width, quilt.height, GL_RGBA,
                                                           quilt.pixels.data(), GL_NEAREST);
    testsupport::ColorTarget floor_target(*gl, width, height);
    testsupport::FullScreenQuad quad(*gl);
    // Sets its program's state on every call, because the two passes draw in the same context
    // between calls.
    const auto draw_floor = [&] {
        floor_target.bind();
        gl->Disable(GL_BLEND);
        gl->ActiveTexture(GL_TEXTURE0);
        gl->BindTexture(GL_TEXTURE_2D, floor_texture);
        testsupport::set_uniform(*gl, floor_program, "DiffuseTexture", 0);
        // One texel of the quilt, 1 / 4095 here, so the three fetches land on neighbouring texels.
        testsupport::set_uniform(*gl, floor_program, "spread", 1.0f / static_cast<float>(quilt.width));
        testsupport::set_uniform_matrix(*gl, floor_program, "WorldViewProj", testsupport::kIdentity);
        testsupport::set_uniform_matrix(*gl, floor_program, "WorldViewIT", testsupport::kIdentity);
        testsupport::set_uniform_matrix(*gl, floor_program, "DiffuseTextureTransform", testsupport::kIdentity);
        quad.draw(floor_program);
        // Waits for the rendering, as the passes' own draw does; otherwise the clock would catch
        // little more than the submission.
        gl->Finish();
    };
    // Warm-up: compiles each program and makes the targets.
    draw_floor();
    general.draw(u, width, height);
    special.draw(u, width, height);

    std::vector<double> floor_ms, general_ms, special_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        draw_floor();
        floor_ms.push_back(milliseconds_since(start));
        start = Clock::now();
        general.draw(u, width, height);
        general_ms.push_back(milliseconds_since(start));
        start = Clock::now();
        special.draw(u, width, height);
        const double t = milliseconds_since(start);
        special_ms.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    const double floor = median(floor_ms);
    state.counters["floor_ms"] = floor;
    state.counters["general_ms"] = median(general_ms);
    state.counters["variant_ms"] = median(special_ms);
    state.counters["general_per_floor"] = median(general_ms) / floor;
    state.counters["variant_per_floor"] = median(special_ms) / floor;
    // Printed beside the measured ratio for comparison; exceeding it doesn't fail the run.
    state.counters["goal_per_floor"] = goal_for(mode);
    // These two are bare GL names, deleted by hand while the context still exists.
    gl->DeleteTextures(1, &floor_texture);
    gl->DeleteProgram(floor_program);
}

// Two products keep each width with its own height, giving 8 runs; one product over both sizes
// would also cross 1536 with 2160 and give 16. The odd iteration count gives the median a true
// middle sample.
BENCHMARK(BM_InterleaveAgainstFloor)
    ->ArgNames({"width", "height", "mode"})
    ->ArgsProduct({{1536}, {2048}, {0, 1, 2, 3}})
    ->ArgsProduct({{3840}, {2160}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11);

// The count is fixed because, with manual time, the library would otherwise choose it from the
// draw's time alone, and every iteration also pays for the CPU reference.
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
