#pragma once
// A client-driven OpenGL renderer on llvmpipe whose passes the test thread runs itself, with its
// window, service and orchestrations by GUID.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdlib>
#include <map>

#include "../renderer/RendererFakes.h"
#include "ClientGlRendererTest.h"
#include "FrameCycleRendererFakes.h"
#include "gpu/Image.h"
#include "media/FrameSinkInitialization.h"
#include "linux/OpenGLView.h"
#include "gpu/GpuRelease.h"
#include "renderer/IFrameCycleEvents.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/RenderTarget.h"

namespace framecycletest {

using renderertest::FakeService;
using renderertest::NullSink;
using renderertest::RecordingLogger;

constexpr int kOutWidth = 32, kOutHeight = 24; // the fixture's default size

// An H.264 file of the output's size.
inline std::shared_ptr<FrameSinkInitialization> file_sink_settings(const std::string& path)
{
    auto init = std::make_shared<FrameSinkInitialization>();
    init->destination_path = path;
    init->encoder = "h264";
    init->fps = 30.0f;
    init->width = kOutWidth;
    init->height = kOutHeight;
    init->pixel_format = "yuv420p";
    return init;
}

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

class GlFrameCycleTest : public testsupport::ClientGlRendererTest<CountingRenderer> {
protected:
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

};

} // namespace framecycletest
