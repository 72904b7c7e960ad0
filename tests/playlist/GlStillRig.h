#pragma once
// A client-driven OpenGL renderer on llvmpipe whose passes the test runs itself, on a
// frame-counted clock ticked by hand, counting the textures and conversions it makes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "TempDir.h"
#include "graph/Image.h"
#include "linux/OpenGLView.h"
#include "media/Frame.h"
#include "media/StillFrameSource.h"
#include "rendering/Clock.h"
#include "rendering/GpuRelease.h"
#include "rendering/IFrameCycleEvents.h"
#include "rendering/OpenGLRenderer.h"
#include "rendering/Texture.h"

extern char** environ;

namespace playlisttest {

constexpr int kOutWidth = 32, kOutHeight = 24;

class CountingGlRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    std::shared_ptr<Texture> CreateTexture(unsigned w, unsigned h, PixelFormats f, unsigned c, unsigned r, float a,
                                           ::Organization o) override
    {
        ++textures;
        return OpenGLRenderer::CreateTexture(w, h, f, c, r, a, o);
    }
    Results ConvertQuiltToPrelenticular(std::shared_ptr<Frame> frame, std::shared_ptr<Texture>& out) override
    {
        ++quilt_conversions;
        return OpenGLRenderer::ConvertQuiltToPrelenticular(std::move(frame), out);
    }
    Results ConvertRGBDToPrelenticular(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                                       std::shared_ptr<Texture>& out) override
    {
        ++rgbd_conversions;
        return OpenGLRenderer::ConvertRGBDToPrelenticular(std::move(source), std::move(frame), out);
    }
    std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid) override
    {
        for (const auto& [id, o] : registry)
            if (id == guid)
                return o;
        return nullptr;
    }
    using Renderer::current_source;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
    std::vector<std::pair<std::wstring, std::shared_ptr<IFrameCycleEvents>>> registry;
    std::atomic<int> textures{0}, quilt_conversions{0}, rgbd_conversions{0};
};

// A time far past every deadline: ticks count at once.
class NoWait : public Clock::TimeSource {
public:
    Clock::time_point now() override { return std::chrono::steady_clock::now() + std::chrono::hours(24); }
    void sleep_for(std::chrono::milliseconds) override {}
};

class GlStillRig : public ::testing::Test {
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
        r = std::make_shared<CountingGlRenderer>(dependencies, std::make_shared<renderertest::NullSink>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // this thread renders
        init->gl_context = view->openGLContext();
        init->width = kOutWidth;
        init->height = kOutHeight;
        init->clock = clock;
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
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            Clock::complete_tick({clock}, no_wait);
    }
    // One tick, then one pass.
    void step(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            tick();
            r->pass();
        }
    }
    // Passes (a tick before each) until the renderer has no source, at most `limit`: how many.
    int passes_until_done(int limit)
    {
        for (int i = 1; i <= limit; ++i) {
            step();
            if (!r->current_source())
                return i;
        }
        return -1;
    }
    std::filesystem::path save(const std::shared_ptr<Image>& image, const std::string& name)
    {
        const auto path = dir.path() / name;
        EXPECT_EQ(image->SaveImage(path.string(), true), Completion);
        return path;
    }
    // Converts an image file with the ffmpeg program (test fixtures in formats the engine
    // cannot write).
    static bool convert(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        const std::string in = from.string(), out = to.string();
        std::vector<char*> argv = {const_cast<char*>("ffmpeg"), const_cast<char*>("-v"), const_cast<char*>("error"),
                                   const_cast<char*>("-y"),     const_cast<char*>("-i"), const_cast<char*>(in.c_str()),
                                   const_cast<char*>(out.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static std::shared_ptr<Image> read(const std::shared_ptr<Texture>& texture)
    {
        if (!texture)
            return nullptr;
        auto image = std::make_shared<Image>(texture->Width(), texture->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1,
                                             1.0f);
        return texture->readback(image) == Completion ? image : nullptr;
    }
    static std::shared_ptr<ParameterMap> map_of(std::initializer_list<std::pair<const wchar_t*, int>> entries)
    {
        auto map = std::make_shared<ParameterMap>();
        for (const auto& [key, value] : entries)
            (*map)[key] = Variant(value, key);
        return map;
    }

    testsupport::TempDir dir;
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(1.0f, ClockType_Fixed); // 1000 ms a tick
    NoWait no_wait;
    std::shared_ptr<renderertest::FakeService> service = std::make_shared<renderertest::FakeService>();
    std::shared_ptr<renderertest::RecordingLogger> logger = std::make_shared<renderertest::RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<CountingGlRenderer> r;
};

} // namespace playlisttest
