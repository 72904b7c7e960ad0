#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <GL/glcorearb.h>

#include <array>
#include <future>

#include "IdleSource.h"
#include "RendererFakes.h"
#include "displays/IMonitorGeometry.h"
#include "linux/DisableSystemSleep.h"
#include "linux/OpenGLView.h"
#include "gpu/GpuRelease.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/Program.h"
#include "gpu/Shader.h"
#include "gpu/Texture.h"

using namespace renderertest;

namespace {

// An OpenGL renderer that, inside its pass, reads back the pixel it cleared and notes which
// surface was current. Everything else is the back end's own.
class ProbeRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;

    Results PreRender() override
    {
        const Results result = OpenGLRenderer::PreRender();
        last_pre_render = result;
        return result;
    }
    Results Render() override
    {
        std::array<unsigned char, 4> rgba{};
        ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        std::lock_guard lock(mutex);
        pixel = rgba;
        current_window = SDL_GL_GetCurrentWindow();
        ++renders;
        return OpenGLRenderer::Render();
    }
    void hold_awake(std::shared_ptr<IDisableSystemSleep> hold) { keep_awake_ = std::move(hold); }

    std::mutex mutex;
    std::array<unsigned char, 4> pixel{}; // guarded by mutex
    SDL_Window* current_window = nullptr; // guarded by mutex
    std::atomic<int> renders{0};
    std::atomic<int> last_pre_render{-1};
};

// A source whose stop takes its time, as a video source's does while it joins its decoder.
class SlowStopSource : public testsupport::IdleSourceOf<IFrameSource> {
public:
    explicit SlowStopSource(std::chrono::milliseconds stop_time) : stop_time_(stop_time) {}
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override
    {
        std::this_thread::sleep_for(stop_time_);
        stopped = true;
        return Completion;
    }
    std::atomic<bool> stopped{false};

private:
    const std::chrono::milliseconds stop_time_;
};

// Display 0 answers the rectangle the test sets.
class ScriptedMonitors : public IMonitorGeometry {
public:
    Results monitor_rect(unsigned index, int& x, int& y, unsigned& width, unsigned& height, bool) override
    {
        if (index != 0)
            return ErrorInParams;
        x = y = 0;
        width = this->width;
        height = this->height;
        return Completion;
    }
    std::atomic<unsigned> width{48}, height{32};
};

class GlOpenGLRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
    void SetUp() override
    {
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
    }
    void TearDown() override
    {
        for (auto& r : renderers)
            EXPECT_EQ(r->Uninitialize(), Completion);
        renderers.clear();
        EXPECT_TRUE(dependencies->wait_for_loop_end(5000ms));
        views.clear();
        SetGpuReleasePoster({});
    }

    std::shared_ptr<ProbeRenderer> start(int width, int height, std::array<float, 3> colour, bool shown = true)
    {
        auto view = OpenGLView::create(0, 0, width, height, OpenGLView::PixelFormat{});
        EXPECT_TRUE(view);
        views.push_back(view);
        auto r = std::make_shared<ProbeRenderer>(dependencies, std::make_shared<NullSink>(), shown);
        r->SetBackgroundColor(colour[0], colour[1], colour[2], 1.0f);
        auto init = std::make_shared<Initialization>();
        init->gl_context = view->openGLContext();
        init->width = width;
        init->height = height;
        init->clock = std::make_shared<Clock>(60.0f, ClockType_RealTime);
        EXPECT_EQ(r->Initialize(init), Completion);
        renderers.push_back(r);
        return r;
    }

    // Holds the render thread in a command until the promise returned is fulfilled.
    std::shared_ptr<std::promise<void>> hold_render_thread()
    {
        auto release = std::make_shared<std::promise<void>>();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        service->post_to_current_queue([holding, until = release->get_future().share()](std::shared_ptr<Renderer>) {
            *holding = true;
            until.wait();
        });
        service->set_request_update();
        EXPECT_TRUE(eventually([&] { return holding->load(); }));
        return release;
    }

    // Runs `work` on the render thread once every renderer is set up there, and waits for it.
    void on_render_thread(std::function<void()> work)
    {
        ASSERT_TRUE(eventually([&] {
            for (auto& r : renderers)
                if (!r->Initialized())
                    return false;
            return true;
        }));
        std::promise<void> done;
        service->post_to_current_queue([&](std::shared_ptr<Renderer>) {
            work();
            done.set_value();
        });
        service->set_request_update();
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ScriptedMonitors> monitors = std::make_shared<ScriptedMonitors>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, monitors, logger);
    std::vector<std::shared_ptr<OpenGLView>> views;
    std::vector<std::shared_ptr<ProbeRenderer>> renderers;
};

} // namespace

TEST_F(GlOpenGLRendererTest, TwoRenderersDrawIntoTheirOwnContextsOnTheOneRenderThread)
{
    auto red = start(48, 32, {1.0f, 0.0f, 0.0f});
    auto green = start(48, 32, {0.0f, 1.0f, 0.0f});
    // Many passes: the second pass onwards is where a shared thread forgets to switch.
    ASSERT_TRUE(eventually([&] { return red->renders >= 10 && green->renders >= 10; }, 10s));
    const struct {
        ProbeRenderer* renderer;
        OpenGLView* view;
        std::array<unsigned char, 4> pixel;
    } cases[] = {{red.get(), views[0].get(), {255, 0, 0, 255}}, {green.get(), views[1].get(), {0, 255, 0, 255}}};
    for (const auto& c : cases) {
        std::lock_guard lock(c.renderer->mutex);
        EXPECT_EQ(c.renderer->pixel, c.pixel);
        EXPECT_EQ(c.renderer->current_window, c.view->window());
    }
}

TEST_F(GlOpenGLRendererTest, SetUpLogsTheDriverAndPublishesTheMaximumTextureSize)
{
    auto r = start(16, 16, {0, 0, 0});
    unsigned size = 0;
    // Asked before the render thread's first pass: returns once the set-up stored it.
    EXPECT_EQ(r->GetMaxTextureSize(size), Completion);
    EXPECT_GE(size, 2048u);
    EXPECT_TRUE(r->Initialized());
    ASSERT_TRUE(eventually([&] { return logger->has_prefix(ILogger::Info, L"GL_VERSION "); }));
    EXPECT_TRUE(logger->has_prefix(ILogger::Info, L"GL_RENDERER "));
    EXPECT_TRUE(logger->has_prefix(ILogger::Info, L"GL_VENDOR "));
    std::shared_ptr<Texture> upright, output;
    on_render_thread([&] {
        r->GetPellinMaskTexture(upright);
        r->GetLandscapeMaskTexture(output);
    });
    ASSERT_TRUE(upright && output);
    EXPECT_EQ(upright->Width(), 1536u);
    EXPECT_EQ(upright->Height(), 2048u);
    EXPECT_EQ(output->Width(), 16u);
}

TEST_F(GlOpenGLRendererTest, MaxTextureSizeGivesUpWhenTheSetUpNeverRuns)
{
    auto r = std::make_shared<ProbeRenderer>(dependencies, std::make_shared<NullSink>(), true);
    unsigned size = 99;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r->GetMaxTextureSize(size, 100ms), Failure);
    EXPECT_EQ(size, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(GlOpenGLRendererTest, ShadersAndProgramsAreCompiledOnceAndCached)
{
    auto r = start(16, 16, {0, 0, 0});
    on_render_thread([&] {
        auto v1 = r->LoadEmbeddedShader("Default_No_GS", Shaders::Vertex);
        ASSERT_TRUE(v1);
        EXPECT_EQ(r->LoadEmbeddedShader("Default_No_GS", Shaders::Vertex), v1);
        EXPECT_FALSE(r->LoadEmbeddedShader("NoSuchShader", Shaders::Fragment));
        EXPECT_FALSE(r->LoadEmbeddedShader("NoSuchShader", Shaders::Fragment));
        auto f = r->LoadEmbeddedShader("YUVPlanar", Shaders::Fragment);
        ASSERT_TRUE(f);
        auto p = r->CreateProgram(v1, nullptr, f);
        ASSERT_TRUE(p);
        EXPECT_EQ(r->CreateProgram(v1, nullptr, f), p);
        // The built-in getter builds the same triple and finds it in the cache.
        EXPECT_EQ(r->GetPlanarYUVProgram(), p);
        auto rgba = r->GetRGBAProgram(false);
        ASSERT_TRUE(rgba);
        EXPECT_EQ(r->GetRGBAProgram(false), rgba);
        EXPECT_NE(r->GetRGBAProgram(true), rgba);
    });
}

TEST_F(GlOpenGLRendererTest, AHiddenThreadedWindowDeclinesWithoutDrawingAndLetsTheSystemSleep)
{
    auto r = start(16, 16, {0, 0, 0}, false);
    std::vector<std::unique_ptr<ISleepInhibitor>> mechanisms;
    struct Always : ISleepInhibitor {
        const char* name() const override { return "test"; }
        bool inhibit() override { return true; }
        void uninhibit() override {}
    };
    mechanisms.push_back(std::make_unique<Always>());
    auto inhibition = std::make_shared<SleepInhibition>(std::move(mechanisms));
    on_render_thread([&] {
        r->hold_awake(std::make_shared<DisableSystemSleep>(nullptr, inhibition));
        EXPECT_EQ(inhibition->holders(), 1u);
    });
    ASSERT_TRUE(eventually([&] { return r->last_pre_render == Aborted; }));
    EXPECT_TRUE(eventually([&] { return inhibition->holders() == 0; }));
    EXPECT_EQ(r->renders, 0);
    r->SetShowState(true);
    EXPECT_TRUE(eventually([&] { return r->renders >= 1; }));
}

TEST_F(GlOpenGLRendererTest, TheOutputFollowsTheDisplaysResolution)
{
    auto r = start(48, 32, {0, 0, 0});
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(logger->has_prefix(ILogger::Info, L"Updating Kavrin Window Output Resolution to "));
    monitors->width = 40;
    monitors->height = 20;
    ASSERT_TRUE(eventually([&] { return logger->count(ILogger::Info, L"Updating Kavrin Window Output Resolution to 40x20") == 1; }, 15s));
    unsigned w = 0, h = 0;
    on_render_thread([&] {
        r->GetWidth(w);
        r->GetHeight(h);
    });
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(h, 20u);
}

TEST_F(GlOpenGLRendererTest, UninitializeFromAnotherThreadReturnsAfterTheRenderThreadReleasedEverything)
{
    auto r = start(16, 16, {0, 0, 0});
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    std::weak_ptr<Program> program;
    on_render_thread([&] { program = r->GetRGBAProgram(false); });
    ASSERT_FALSE(program.expired());
    EXPECT_EQ(r->Uninitialize(), Completion);
    EXPECT_TRUE(program.expired()); // released on the render thread before Uninitialize returned
    std::shared_ptr<Initialization> init;
    EXPECT_EQ(r->GetInitialization(init), Failure);
    EXPECT_EQ(r->Uninitialize(), Completion);
    EXPECT_TRUE(dependencies->wait_for_loop_end(5000ms));
}

// A render thread that does not come back (held here in a command) does not hold a teardown:
// the wait gives up at its bound with an Error and the renderer is no longer served; the work it
// gave up on never runs, and once the thread is back the renderer is released as usual.
TEST_F(GlOpenGLRendererTest, UninitializeGivesUpOnARenderThreadThatDoesNotComeBack)
{
    auto held = start(16, 16, {0, 0, 0});
    auto other = start(16, 16, {1, 0, 0});
    ASSERT_TRUE(eventually([&] { return held->renders >= 1 && other->renders >= 1; }));
    const auto release = hold_render_thread();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(held->Uninitialize(), Completion);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(logger->has(ILogger::Error,
                            L"The render thread did not take work within 2000 ms; teardown goes on without it"));
    EXPECT_FALSE(dependencies->serves(held.get()));

    release->set_value();
    const int renders = other->renders;
    ASSERT_TRUE(eventually([&] { return other->renders > renders + 2; })) << "the loop is back";
    const int held_renders = held->renders;
    std::shared_ptr<Initialization> init;
    EXPECT_EQ(held->GetInitialization(init), Completion) << "the release given up on did not run";
    EXPECT_EQ(held->renders, held_renders) << "not drawn again";
    logger->clear();
    EXPECT_EQ(held->Uninitialize(), Completion);
    EXPECT_EQ(held->GetInitialization(init), Failure) << "released on the render thread, waited for again";
    EXPECT_EQ(logger->count(ILogger::Error), 0u);
}

// A release that the render thread began but that outlasts the wait's bound (a source slow to
// stop) is waited for: the renderer and its window's context outlive it (under ASan a freed
// renderer or context would be reported here).
TEST_F(GlOpenGLRendererTest, AReleaseBegunButSlowerThanTheBoundIsWaitedForBeforeTheWindowGoes)
{
    auto r = start(16, 16, {0, 0, 0});
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    const auto source = std::make_shared<SlowStopSource>(2300ms);
    ASSERT_EQ(r->SetFrameSource(source, nullptr), Completion);
    ASSERT_TRUE(eventually([&] { return r->holds_source(source); }));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(r->Uninitialize(), Completion);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 2300ms);
    EXPECT_TRUE(source->stopped) << "returned before the release ended";
    std::shared_ptr<Initialization> init;
    EXPECT_EQ(r->GetInitialization(init), Failure) << "released";
    EXPECT_TRUE(logger->has(ILogger::Warning,
                            L"The render thread did not finish work within 2000 ms; waiting for it to end"));
    EXPECT_EQ(logger->count(ILogger::Error), 0u);
    // The window lets its renderer go and deletes its context.
    renderers.clear();
    r.reset();
    views.clear();
}

// A source whose stop blocks until the test lets it go, 30 s at most.
class BlockedStopSource : public testsupport::IdleSourceOf<IFrameSource> {
public:
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override
    {
        stopping = true;
        released.get_future().wait_for(30s);
        stopped = true;
        return Completion;
    }
    std::promise<void> released;
    std::atomic<bool> stopping{false}, stopped{false};
};

// A release begun but not ended within the bound is left to the render thread: the caller gets
// a failure within about 5 s, the renderer lives on until the release ends (under ASan a freed
// renderer would be reported when it goes on), and the loop serves a new renderer afterwards.
TEST_F(GlOpenGLRendererTest, AReleaseBegunButNotEndedWithinFiveSecondsIsLeftToTheRenderThread)
{
    auto r = start(16, 16, {0, 0, 0});
    ASSERT_TRUE(eventually([&] { return r->renders >= 1; }));
    const auto source = std::make_shared<BlockedStopSource>();
    ASSERT_EQ(r->SetFrameSource(source, nullptr), Completion);
    ASSERT_TRUE(eventually([&] { return r->holds_source(source); }));

    const uint64_t left = Renderer::work_left_to_render_thread();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(r->Uninitialize(), Failure);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(source->stopping);
    EXPECT_FALSE(source->stopped);
    EXPECT_EQ(Renderer::work_left_to_render_thread(), left + 1);
    EXPECT_TRUE(logger->has(ILogger::Error, L"The render thread did not finish work within 5000 ms; it is left to end on its own"));
    const std::weak_ptr<ProbeRenderer> kept = r;
    renderers.clear();
    r.reset();
    EXPECT_FALSE(kept.expired()) << "the release still runs in it";

    source->released.set_value();
    ASSERT_TRUE(eventually([&] { return kept.expired(); })) << "let go of once its release ended";
    EXPECT_TRUE(source->stopped);
    auto next = start(16, 16, {0, 1, 0});
    EXPECT_TRUE(eventually([&] { return next->renders >= 1; })) << "the loop serves a new renderer";
}

// A release never begun is given up on and its renderer detached from the context, so that a
// GPU object let go of after the window deleted that context is not released through it. The
// next renderer's wait is then shortened, and its release, begun and slower than that, is still
// waited for.
TEST_F(GlOpenGLRendererTest, AfterAReleaseGivenUpOnTheGpuReleasesAndTheNextTeardownStaySound)
{
    auto held = start(16, 16, {0, 0, 0});
    auto next = start(16, 16, {1, 0, 0});
    auto bystander = start(16, 16, {0, 1, 0}); // keeps the loop running
    ASSERT_TRUE(eventually([&] { return held->renders >= 1 && next->renders >= 1 && bystander->renders >= 1; }));
    std::shared_ptr<Texture> texture;
    on_render_thread([&] { texture = held->CreateTexture(4, 4, PF_RGBA, 1, 1, 1.0f, ORGANIZATION_FRAME); });
    ASSERT_TRUE(texture);

    const auto release = hold_render_thread();
    EXPECT_EQ(held->Uninitialize(), Completion);
    EXPECT_TRUE(logger->has(ILogger::Error,
                            L"The render thread did not take work within 2000 ms; teardown goes on without it"));
    EXPECT_EQ(held->gl_table()->GetOpenGLContext(), nullptr) << "detached from the context";
    views[0].reset(); // the window deletes its context
    texture.reset();  // its release waits in the destructor list
    release->set_value();

    const auto source = std::make_shared<SlowStopSource>(400ms);
    ASSERT_EQ(next->SetFrameSource(source, nullptr), Completion);
    ASSERT_TRUE(eventually([&] { return next->holds_source(source); }));
    EXPECT_EQ(next->Uninitialize(), Completion);
    EXPECT_TRUE(source->stopped) << "returned before the release ended";
    std::shared_ptr<Initialization> init;
    EXPECT_EQ(next->GetInitialization(init), Failure) << "released";
    views[1].reset();

    EXPECT_EQ(held->Uninitialize(), Completion);
    EXPECT_EQ(held->GetInitialization(init), Failure) << "released once the loop was back, without its context";
    const int renders = bystander->renders;
    EXPECT_TRUE(eventually([&] { return bystander->renders > renders + 2; })) << "the loop goes on";
}
