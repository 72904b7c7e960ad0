// One frame through the filter net on llvmpipe: the upload of a 4096 x 4096 RGBA quilt and the
// lenticular pass at 3840 x 2160; the pass alone (the quilt already on the GPU); and beside
// them the cheapest full-screen pass of three texture fetches at the same size. The ratio of
// the pass to that floor is the figure to watch.
#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>

#include <memory>

#include "../tests/filters/GlFilterHost.h"
#include "GLTestKit.h"
#include "HeadlessGL.h"
#include "core/CommandQueue.h"
#include "graph/FilterNet.h"
#include "graph/FilterPlace.h"
#include "graph/FilterTransitionLenticular.h"
#include "gpu/Image.h"
#include "linux/SDLGLContext.h"
#include "media/Frame.h"
#include "gpu/GpuRelease.h"
#include "gpu/IGLContext.h"

namespace {

constexpr unsigned kQuilt = 4096, kPanelW = 3840, kPanelH = 2160;

struct Surface {
    Surface() : context(8, 8), gl(OpenGLEncapsulation::instance()), queue(std::make_shared<CommandQueue>())
    {
        gl->SetOpenGLContext(static_cast<IGLContext*>(&context.context()));
        gl->MakeCurrent();
        SetGpuReleasePoster(DestructorListPoster(queue));
    }
    ~Surface()
    {
        queue->execute_destructors_in_render_thread(nullptr);
        SetGpuReleasePoster({});
    }
    testsupport::HeadlessGL context;
    std::shared_ptr<OpenGLEncapsulation> gl;
    std::shared_ptr<CommandQueue> queue;
};

std::shared_ptr<Frame> quilt_frame()
{
    auto image = std::make_shared<Image>(kQuilt, kQuilt, PF_RGBA, ORGANIZATION_FRAME, 5, 9, 0.75f);
    for (uint64_t i = 0; i < image->ByteSize(); ++i)
        image->ImageData()[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    auto frame = std::make_shared<Frame>(0, 0, -1);
    frame->pixel_format = FRAME_PIX_FMT_RGBA;
    frame->planes[FRAME_PLANE_RGBA] = image;
    return frame;
}

void configure(filtertest::GlFilterHost& host)
{
    host.pitch = 47.6f;
    host.slope = -0.12f;
    host.center = 0.3f;
    host.screen_w = kPanelW;
    host.screen_h = kPanelH;
}

// Upload plus pass: a fixed CPU frame is uploaded into the net's texture on every run.
void BM_FrameThroughNet(benchmark::State& state)
{
    Surface surface;
    auto host = std::make_shared<filtertest::GlFilterHost>(surface.gl);
    configure(*host);
    auto entry = std::make_shared<FilterPlace>(quilt_frame(), L"");
    auto pass = std::make_shared<FilterTransitionLenticular>(kQuilt, kQuilt, L"");
    auto output =
        std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(host->make_target(kPanelW, kPanelH)), L"");
    entry->add_video_pin(pass);
    pass->add_video_pin(output);
    auto net = std::make_shared<FilterNet>(entry);
    for (auto _ : state)
        net->execute(host); // the host waits for the GPU after each draw
}

// The pass alone: the quilt is a texture frame, bound without copying.
void BM_LenticularPassAlone(benchmark::State& state)
{
    Surface surface;
    auto host = std::make_shared<filtertest::GlFilterHost>(surface.gl);
    configure(*host);
    auto texture = host->CreateTexture(kQuilt, kQuilt, PF_RGBA, 5, 9, 0.75f, ORGANIZATION_FRAME);
    auto image = quilt_frame()->planes[FRAME_PLANE_RGBA];
    texture->Update(0, 0, kQuilt, kQuilt, image->Pitch(), PF_RGBA, image->ImageData(), 5, 9, 0.75f,
                    ORGANIZATION_FRAME);
    auto entry = std::make_shared<FilterPlace>(std::make_shared<Frame>(texture), L"");
    auto pass = std::make_shared<FilterTransitionLenticular>(kQuilt, kQuilt, L"");
    auto output =
        std::make_shared<FilterPlace>(std::shared_ptr<RenderTarget>(host->make_target(kPanelW, kPanelH)), L"");
    entry->add_video_pin(pass);
    pass->add_video_pin(output);
    auto net = std::make_shared<FilterNet>(entry);
    for (auto _ : state)
        net->execute(host);
}

// The floor: three fetches a pixel from the same quilt, nothing else.
void BM_ThreeFetchFullScreenPass(benchmark::State& state)
{
    Surface surface;
    auto& gl = *surface.gl;
    const char* vertex = R"glsl(#version 410
in vec4 InputPosition;
in vec2 InputUV;
out vec2 uv;
void main() { uv = InputUV; gl_Position = InputPosition; }
)glsl";
    const char* fragment = R"glsl(#version 410
in vec2 uv;
uniform sampler2D quilt;
out vec4 color;
void main()
{
    color = vec4(texture(quilt, uv).r, texture(quilt, uv + vec2(0.001, 0.0)).g,
                 texture(quilt, uv + vec2(0.002, 0.0)).b, 1.0);
}
)glsl";
    const GLuint program = testsupport::build_program(gl, vertex, "", fragment);
    auto image = quilt_frame()->planes[FRAME_PLANE_RGBA];
    const GLuint quilt =
        testsupport::make_texture(gl, GL_TEXTURE_2D, kQuilt, kQuilt, GL_RGBA, image->ImageData(), GL_LINEAR);
    testsupport::ColorTarget target(gl, kPanelW, kPanelH);
    testsupport::FullScreenQuad quad(gl);
    target.bind();
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, quilt);
    for (auto _ : state) {
        quad.draw(program);
        gl.Finish();
    }
    gl.DeleteTextures(1, &quilt);
    gl.DeleteProgram(program);
}

} // namespace

BENCHMARK(BM_FrameThroughNet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LenticularPassAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeFetchFullScreenPass)->Unit(benchmark::kMillisecond)->UseRealTime();
