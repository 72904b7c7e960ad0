// The in-process library's frames on llvmpipe, each beside its baseline in the same run, on a
// private Xvfb whose output shows the maker's EDID (the display's drive in a temporary folder):
// - a client-driven window's frame through draw_interop_quilt_texture_gl beside the engine's
//   one-pass loop called directly on a renderer of the same size: the export's overhead;
// - a shared-surface frame (lock, write a 2048 x 2048 quilt, unlock, draw with its upload) beside
//   the same draw from the client's GL texture.
// Every frame is finished on the GPU before the next one starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClientRendererRig.h"
#include "EdidBuilder.h"
#include "TempDir.h"
#include "gpu/IGLContext.h"
#include "XvfbServer.h"

// The engine's own types stand for the C header's.
#define KAVRIN_INPROC_ENGINE_TYPES
#include "EglClient.h"
#include "kavrin_inproc.h"
#include "kavrin_surface.h"

namespace {

constexpr int kScreenW = 1280, kScreenH = 720;
constexpr unsigned kQuilt = 2048, kColumns = 8, kRows = 6;
constexpr float kAspect = float(kScreenW) / kScreenH;
constexpr int kFrames = 30;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The maker's display, its drive and a home of the benchmark's own, for the whole run.
struct MakerScreen {
    MakerScreen()
    {
        if (server.display().empty()) {
            error = server.error();
            return;
        }
        if (!server.set_output_edid(edidtest::EdidBuilder().name("QVT-A042042").product(0x1A2B).bytes())) {
            error = "no EDID on the output";
            return;
        }
        drive.write("KAVRIN/QVT_calibration/visual.json",
                    "{\"serial\":\"QVT-A042042\",\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},"
                    "\"center\":{\"value\":0.25},\"screenW\":{\"value\":" + std::to_string(kScreenW) +
                        "},\"screenH\":{\"value\":" + std::to_string(kScreenH) +
                        "},\"invView\":{\"value\":1},\"DPI\":{\"value\":283},\"viewCone\":{\"value\":40},"
                        "\"flipSubp\":{\"value\":0},\"flipImageX\":{\"value\":0},\"flipImageY\":{\"value\":0}}");
        const std::string h = home.str();
        env.set("HOME", h);
        env.set("XDG_CONFIG_HOME", h + "/.config");
        env.set("XDG_STATE_HOME", h + "/.state");
        env.set("XDG_CACHE_HOME", h + "/.cache");
        env.set("DISPLAY", server.display());
        env.set("KAVRIN_DRIVE_ROOTS", drive.str() + "/");
        XInitThreads();
    }
    x11test::XvfbServer server{std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
    testsupport::TempDir drive;
    testsupport::TempDir home;
    testsupport::ScopedEnv env;
    std::string error;
};

MakerScreen& maker_screen()
{
    static MakerScreen screen;
    return screen;
}

// A library session with a client-driven window on the maker's display, made from the client's
// EGL context or, without one, from a shared-surface device.
struct Session {
    explicit Session(bool surface_device)
    {
        if (!initialize_kavrin()) {
            error = "initialize_kavrin";
            return;
        }
        if (surface_device) {
            device = kavrin_surface_device_create();
            if (!instance_window_metal(device, &handle, true, -1))
                error = "instance_window_metal";
            return;
        }
        if (!client.open(maker_screen().server.display())) {
            error = "no EGL client";
            return;
        }
        if (!instance_window_gl(&handle, true, -1))
            error = "instance_window_gl";
    }
    ~Session()
    {
        uninitialize_kavrin();
        if (device)
            kavrin_surface_device_release(device);
    }
    inproctest::EglClient client;
    void* device = nullptr;
    unsigned long handle = 0;
    std::string error;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ExportDrawBesideDirectPass(benchmark::State& state)
{
    if (!maker_screen().error.empty()) {
        state.SkipWithError(maker_screen().error.c_str());
        return;
    }
    Session session(false);
    if (!session.error.empty()) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    const GLuint client_texture = session.client.solid_texture(kQuilt, kQuilt, {200, 40, 90, 255});
    const auto client_current = [&] {
        return eglMakeCurrent(session.client.display, session.client.surface, session.client.surface,
                              session.client.context) == EGL_TRUE;
    };
    const auto client_off = [&] {
        eglMakeCurrent(session.client.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    };
    const auto exported_draw = [&] {
        return draw_interop_quilt_texture_gl(session.handle, client_texture, PF_RGBA, kQuilt, kQuilt, kColumns, kRows,
                                             kAspect, 0);
    };
    if (!exported_draw()) { // the net is built outside the timing
        state.SkipWithError("draw_interop_quilt_texture_gl");
        return;
    }
    client_off();

    // The engine's renderer on its own window of the same size, its quilt a texture of its own
    // context. The two take turns frame by frame, so that the machine's load falls on both alike;
    // each context leaves the thread before the other's turn.
    benchrig::Rig rig(kScreenW, kScreenH);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    IGLContext* context = rig.view->openGLContext();
    context->make_current();
    const auto gen = reinterpret_cast<PFNGLGENTEXTURESPROC>(context->proc_address("glGenTextures"));
    const auto bind = reinterpret_cast<PFNGLBINDTEXTUREPROC>(context->proc_address("glBindTexture"));
    const auto image = reinterpret_cast<PFNGLTEXIMAGE2DPROC>(context->proc_address("glTexImage2D"));
    const auto parameter = reinterpret_cast<PFNGLTEXPARAMETERIPROC>(context->proc_address("glTexParameteri"));
    std::vector<unsigned char> texels(size_t(kQuilt) * kQuilt * 4, 128);
    GLuint texture = 0;
    gen(1, &texture);
    bind(GL_TEXTURE_2D, texture);
    parameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    parameter(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    image(GL_TEXTURE_2D, 0, GL_RGBA8, kQuilt, kQuilt, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    bind(GL_TEXTURE_2D, 0);
    if (rig.renderer->DrawInteropQuiltTexture(texture, PF_RGBA, kQuilt, kQuilt, kColumns, kRows, kAspect, 0) !=
        Completion) {
        state.SkipWithError("the direct draw");
        return;
    }
    context->clear_current();

    std::vector<double> exported, direct;
    for (int i = 0; i < kFrames; ++i) {
        if (!client_current()) {
            state.SkipWithError("the client's context");
            return;
        }
        auto start = Clock::now();
        exported_draw();
        exported.push_back(ms_since(start));
        client_off();
        start = Clock::now();
        rig.renderer->InteropSinglePassRenderLoop();
        direct.push_back(ms_since(start));
        context->clear_current();
    }
    const double e = median(exported), d = median(direct);
    for (auto _ : state)
        state.SetIterationTime(e / 1000.0);
    state.counters["export_ms"] = e;
    state.counters["direct_ms"] = d;
    state.counters["export_per_direct"] = e / d;
}
BENCHMARK(BM_ExportDrawBesideDirectPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SharedSurfaceFrameBesideGlTexture(benchmark::State& state)
{
    if (!maker_screen().error.empty()) {
        state.SkipWithError(maker_screen().error.c_str());
        return;
    }
    std::vector<double> surface_ms, texture_ms;
    {
        Session session(false);
        if (!session.error.empty()) {
            state.SkipWithError(session.error.c_str());
            return;
        }
        const GLuint texture = session.client.solid_texture(kQuilt, kQuilt, {200, 40, 90, 255});
        for (int i = 0; i <= kFrames; ++i) {
            const auto start = Clock::now();
            if (!draw_interop_quilt_texture_gl(session.handle, texture, PF_RGBA, kQuilt, kQuilt, kColumns, kRows,
                                               kAspect, 0)) {
                state.SkipWithError("draw_interop_quilt_texture_gl");
                return;
            }
            if (i > 0) // the first builds the net
                texture_ms.push_back(ms_since(start));
        }
    }
    {
        Session session(true);
        if (!session.error.empty()) {
            state.SkipWithError(session.error.c_str());
            return;
        }
        void* model = kavrin_surface_texture_create(session.device, kQuilt, kQuilt, KAVRIN_SURFACE_RGBA8);
        void* shared = nullptr;
        if (!create_metal_texture_with_iosurface(session.handle, model, &shared)) {
            state.SkipWithError("create_metal_texture_with_iosurface");
            return;
        }
        for (int i = 0; i <= kFrames; ++i) {
            const auto start = Clock::now();
            void* bytes = nullptr;
            size_t row = 0;
            if (!kavrin_surface_texture_lock(shared, &bytes, &row)) {
                state.SkipWithError("kavrin_surface_texture_lock");
                return;
            }
            // A new picture each frame, as a client's renderer would write it.
            std::memset(bytes, 40 + i, row * kQuilt);
            kavrin_surface_texture_unlock(shared);
            if (!draw_interop_quilt_texture_metal(session.handle, shared, kColumns, kRows, kAspect, 0)) {
                state.SkipWithError("draw_interop_quilt_texture_metal");
                return;
            }
            if (i > 0)
                surface_ms.push_back(ms_since(start));
        }
        release_metal_texture(session.handle, shared);
        kavrin_surface_texture_release(model);
    }
    const double s = median(surface_ms), t = median(texture_ms);
    for (auto _ : state)
        state.SetIterationTime(s / 1000.0);
    state.counters["surface_frame_ms"] = s;
    state.counters["gl_texture_frame_ms"] = t;
    state.counters["surface_per_texture"] = s / t;
}
BENCHMARK(BM_SharedSurfaceFrameBesideGlTexture)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
