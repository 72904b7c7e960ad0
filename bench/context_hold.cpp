// What an OpenGL context keeps of a heavy depth-tested pass after every object of the pass was
// deleted: the pass of an RGB-D conversion (a 512 x 512 grid drawn into 5 x 9 views of an
// 8192 x 8192 colour target with a depth buffer), then a few small frames on the default
// framebuffer, as a window draws between conversions, and the heap trimmed. Run once in a context
// made for the pass and destroyed after it, and once in the context that goes on drawing. The
// baseline is the resident memory before either pass, in the same run.
#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>
#include <SDL2/SDL.h>
#include <malloc.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "HeadlessGL.h"
#include "ProcessFigures.h"
#include "gpu/OpenGLEncapsulation.h"
#include "linux/SDLGLContext.h"

namespace {

constexpr int kQuilt = 8192, kColumns = 5, kRows = 9, kGrid = 512;

const char* const kVertex = R"(#version 410 core
layout(location = 0) in vec2 position;
uniform float shift;
void main() { gl_Position = vec4(position.x + shift, position.y, 0.5 * sin(7.0 * position.x), 1.0); }
)";
const char* const kFragment = R"(#version 410 core
out vec4 colour;
void main() { colour = vec4(gl_FragCoord.xy / 8192.0, gl_FragCoord.z, 1.0); }
)";

std::shared_ptr<OpenGLEncapsulation> table_for(SDLGLContext& context)
{
    auto gl = OpenGLEncapsulation::instance();
    gl->SetOpenGLContext(&context);
    gl->MakeCurrent();
    return gl;
}

GLuint program(OpenGLEncapsulation& gl)
{
    const GLuint made = gl.CreateProgram();
    for (const auto& [kind, text] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
        const GLuint shader = gl.CreateShader(kind);
        gl.ShaderSource(shader, 1, &text, nullptr);
        gl.CompileShader(shader);
        gl.AttachShader(made, shader);
        gl.DeleteShader(shader);
    }
    gl.LinkProgram(made);
    return made;
}

// Every object made here is deleted before it returns, in the context it was made in.
void heavy_pass(OpenGLEncapsulation& gl)
{
    std::vector<float> vertices;
    for (int i = 0; i < kGrid; ++i)
        for (int j = 0; j < kGrid; ++j)
            vertices.insert(vertices.end(), {-1.0f + 2.0f * j / (kGrid - 1), 1.0f - 2.0f * i / (kGrid - 1)});
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i + 1 < uint32_t(kGrid); ++i)
        for (uint32_t j = 0; j + 1 < uint32_t(kGrid); ++j) {
            const uint32_t k = i * kGrid + j;
            indices.insert(indices.end(), {k, k + 1, k + kGrid, k + kGrid, k + 1, k + kGrid + 1});
        }
    GLuint texture = 0, depth = 0, framebuffer = 0, vertex_array = 0, buffers[2] = {};
    gl.GenTextures(1, &texture);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kQuilt, kQuilt, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenRenderbuffers(1, &depth);
    gl.BindRenderbuffer(GL_RENDERBUFFER, depth);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kQuilt, kQuilt);
    gl.GenFramebuffers(1, &framebuffer);
    gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    gl.GenVertexArrays(1, &vertex_array);
    gl.BindVertexArray(vertex_array);
    gl.GenBuffers(2, buffers);
    gl.BindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * sizeof(uint32_t)), indices.data(),
                  GL_STATIC_DRAW);
    gl.VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
    gl.EnableVertexAttribArray(0);
    const GLuint drawing = program(gl);
    gl.UseProgram(drawing);
    gl.Enable(GL_DEPTH_TEST);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const int tile_w = kQuilt / kColumns, tile_h = kQuilt / kRows;
    for (int view = 0; view < kColumns * kRows; ++view) {
        gl.Uniform1f(gl.GetUniformLocation(drawing, "shift"), 0.01f * float(view));
        gl.Viewport(tile_w * (view % kColumns), tile_h * (view / kColumns), tile_w, tile_h);
        gl.DrawElements(GL_TRIANGLES, GLsizei(indices.size()), GL_UNSIGNED_INT, nullptr);
    }
    gl.Finish();
    gl.Disable(GL_DEPTH_TEST);
    gl.UseProgram(0);
    gl.DeleteProgram(drawing);
    gl.BindVertexArray(0);
    gl.DeleteVertexArrays(1, &vertex_array);
    gl.DeleteBuffers(2, buffers);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &framebuffer);
    gl.DeleteRenderbuffers(1, &depth);
    gl.DeleteTextures(1, &texture);
    gl.Finish();
}

// The window's frames between conversions: small passes on the default framebuffer.
void window_frames(OpenGLEncapsulation& gl)
{
    for (int frame = 0; frame < 10; ++frame) {
        gl.Viewport(0, 0, 64, 64);
        gl.ClearColor(0.1f * float(frame), 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Finish();
    }
}

double quiet_rss_mb()
{
    malloc_trim(0);
    return testsupport::process_figures(getpid()).rss_mb;
}

void BM_HeavyPassHeldByContext(benchmark::State& state)
{
    for (auto _ : state) {
        testsupport::HeadlessGL window(64, 64);
        auto gl = table_for(window.context());
        window_frames(*gl);
        const double fresh = quiet_rss_mb();

        // The pass in a context of its own, which shares the window's objects and ends with it.
        if (auto own = SDLGLContext::create(window.window(), &window.context())) {
            heavy_pass(*table_for(*own));
            own.reset();
        }
        window.make_current();
        gl->MakeCurrent();
        window_frames(*gl);
        const double own_context = quiet_rss_mb();

        heavy_pass(*gl);
        window_frames(*gl);
        const double same_context = quiet_rss_mb();

        std::cout << "fresh " << fresh << " MB; after the pass in a context of its own " << own_context << " MB (+"
                  << own_context - fresh << "); after the pass in the drawing context " << same_context << " MB (+"
                  << same_context - own_context << ")" << std::endl;
        state.counters["rss_fresh_MB"] = fresh;
        state.counters["own_context_kept_MB"] = own_context - fresh;
        state.counters["same_context_kept_MB"] = same_context - own_context;
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_HeavyPassHeldByContext)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
