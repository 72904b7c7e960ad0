#pragma once
// A client-driven OpenGL renderer on llvmpipe whose passes the test thread runs itself, with its
// window, service and orchestrations by GUID.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdlib>
#include <map>

#include "../renderer/RendererFakes.h"
#include "FrameCycleRendererFakes.h"
#include "graph/Image.h"
#include "linux/OpenGLView.h"
#include "rendering/GpuRelease.h"
#include "rendering/IFrameCycleEvents.h"
#include "rendering/OpenGLRenderer.h"
#include "rendering/RenderTarget.h"

namespace framecycletest {

using renderertest::FakeService;
using renderertest::NullSink;
using renderertest::RecordingLogger;

constexpr int kOutWidth = 32, kOutHeight = 24;

class CountingRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned w, unsigned h, PixelFormats f) override
    {
        ++targets_made;
        return OpenGLRenderer::CreateRenderTarget(w, h, f);
    }
    using Renderer::playback_net;
    using Renderer::prelenticular_net;
    using Renderer::current_source;
    // Orchestrations by GUID, in place of the process registry.
    std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid) override
    {
        const auto found = registry.find(guid);
        return found == registry.end() ? nullptr : found->second;
    }
    std::map<std::wstring, std::shared_ptr<IFrameCycleEvents>> registry;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
    int targets_made = 0;
};

class GlFrameCycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override
    {
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        view = OpenGLView::create(0, 0, kOutWidth, kOutHeight, OpenGLView::PixelFormat{});
        ASSERT_TRUE(view);
        r = std::make_shared<CountingRenderer>(dependencies, std::make_shared<NullSink>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread renders
        init->gl_context = view->openGLContext();
        init->width = kOutWidth;
        init->height = kOutHeight;
        ASSERT_EQ(r->Initialize(init), Completion);
    }
    void TearDown() override
    {
        service->execute_destructors_in_render_thread(r);
        EXPECT_EQ(r->Uninitialize(), Completion);
        service->execute_destructors_in_render_thread(r);
        r.reset();
        view.reset();
        SetGpuReleasePoster({});
    }

    // Shows `source` (current from the second pass) and draws `passes` passes with it.
    void show(std::shared_ptr<IFrameSource> source, int passes = 2)
    {
        r->SetFrameSource(std::move(source), nullptr);
        for (int i = 0; i < passes; ++i)
            r->pass();
    }
    // Reads `place` back through a full request, capture and delivery.
    std::shared_ptr<Image> read(const std::wstring& place)
    {
        std::shared_ptr<Image> got;
        bool called = false;
        EXPECT_EQ(r->Readback(
                      [&](std::shared_ptr<Image> image) {
                          got = std::move(image);
                          called = true;
                      },
                      place),
                  Pending);
        r->pass();
        r->pass();
        EXPECT_TRUE(called);
        return got;
    }
    // How many pixels are within 3 of `colour` (alpha ignored).
    static int pixels_near(const std::shared_ptr<Image>& image, std::array<int, 3> colour)
    {
        int n = 0;
        for (unsigned i = 0; image && i < image->Width() * image->Height(); ++i) {
            const unsigned char* p = image->ImageData() + 4 * i;
            n += std::abs(p[0] - colour[0]) <= 3 && std::abs(p[1] - colour[1]) <= 3 && std::abs(p[2] - colour[2]) <= 3;
        }
        return n;
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<CountingRenderer> r;
};

} // namespace framecycletest
