#pragma once
// Stand-ins for the render loop's neighbours: a service that forwards to a real CommandQueue,
// a renderer without a GPU that records its passes, a logger that keeps its lines, and bounded
// waits. Thread: the recorders are read by the test while the render thread writes them, so
// every record is an atomic or guarded by the record's mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "RecordingLogger.h"
#include "core/CommandQueue.h"
#include "core/Helpers.h"
#include "core/ILogger.h"
#include "gpu/Clock.h"
#include "renderer/IRendererEventSink.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/Renderer.h"
#include "renderer/IService.h"

namespace renderertest {

using namespace std::chrono_literals;

using testsupport::eventually;

using testsupport::RecordingLogger;

// The service core's render-thread queues, forwarded to one CommandQueue as the service does.
class FakeService : public IService {
public:
    FakeService() : queue_(std::make_shared<RecordingLogger>()) {}
    // The main-thread side is not used by the renderers.
    bool final_construct(bool) override { return true; }
    void do_main_thread_work() override {}
    void post_work_to_main_thread(std::function<void()>) override {}
    void send_work_to_main_thread(std::function<void()> work) override { work(); }
    bool is_current_thread_main() override { return true; }
    void restart_service_process() override {}
    Results autostart_playlists() override { return Completion; }
    void post_to_current_queue(const RendererFunction& f) override { queue_.post_to_current_queue(f); }
    void set_request_update() override { request_ = true; }
    bool get_request_update() override { return request_.load(); }
    void post_destructor_to_renderer(const RendererFunction& f) override { queue_.post_destructor(f); }
    void set_current_queue_id(unsigned id) override { queue_.set_current_queue_id(id); }
    // Clears the request before draining: a request made while the queue runs then stays set
    // for the next pass instead of being lost with its command.
    void execute_current_queue(std::shared_ptr<Renderer> renderer) override
    {
        request_ = false;
        queue_.execute_current_queue(renderer);
    }
    void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer) override
    {
        queue_.execute_destructors_in_render_thread(renderer);
    }

private:
    CommandQueue queue_;
    std::atomic<bool> request_{false};
};

class NullSink : public IRendererEventSink {
public:
    void OnExit() override {}
};

// A renderer without a GPU: the loop's view of a back end. Records its passes.
// A renderer without a GPU: every back-end operation does nothing or fails.
class GpulessRenderer : public Renderer {
public:
    using Renderer::Renderer;
    void Viewport(int, int, unsigned, unsigned) override {}
    std::shared_ptr<Shader> LoadEmbeddedShader(const std::string&, Shaders) override { return {}; }
    std::shared_ptr<Program> CreateProgram(std::shared_ptr<Shader>, std::shared_ptr<Shader>,
                                           std::shared_ptr<Shader>) override
    {
        return {};
    }
    std::shared_ptr<Texture> CreateTexture(unsigned, unsigned, PixelFormats, unsigned, unsigned, float,
                                           ::Organization) override
    {
        return {};
    }
    std::shared_ptr<Buffer> CreateBuffer(unsigned, void*) override { return {}; }
    std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned, unsigned, PixelFormats) override { return {}; }
    std::shared_ptr<PixelBuffer> CreatePixelBuffer(unsigned, unsigned, unsigned, void*) override { return {}; }
    Results SetRenderTarget(std::shared_ptr<RenderTarget>) override { return Completion; }
    void ReadPixels(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*) override {}
    std::shared_ptr<Mesh> CreateMesh() override { return {}; }
    Results DrawMesh(Primitives, unsigned, unsigned, unsigned, Vertex*) override { return Failure; }
    Results DrawMesh(std::shared_ptr<Mesh>, bool, Winding) override { return Failure; }
};

class FakeRenderer : public GpulessRenderer {
public:
    using GpulessRenderer::GpulessRenderer;
    ~FakeRenderer() override { Uninitialize(); }

    Results InitializeInRenderLoop() override { return Renderer::InitializeInRenderLoop(); }
    Results PreRender() override
    {
        {
            std::lock_guard lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        ++pre_renders;
        const Results result = Renderer::PreRender();
        if (result == Completion) {
            Clock::time_point none{};
            first_render_at.compare_exchange_strong(none, std::chrono::steady_clock::now());
        }
        return result;
    }
    Results Render() override
    {
        ++renders;
        if (throw_in_render)
            throw std::runtime_error("boom");
        return Completion;
    }
    Results PostRender(bool last) override
    {
        last_flags += last ? 1 : 0;
        return Completion;
    }
    // As a back end does: on the GL thread, unlist, then drop the record.
    Results Uninitialize() override
    {
        if (!initialization())
            return Completion;
        run_on_gl_thread([this] {
            Renderer::Uninitialize();
            drop_initialization();
            uninitialized_on = std::this_thread::get_id();
        });
        return Completion;
    }


    std::set<std::thread::id> threads()
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    std::atomic<int> pre_renders{0};
    std::atomic<int> renders{0};
    std::atomic<bool> throw_in_render{false};
    std::atomic<int> last_flags{0};
    std::atomic<Clock::time_point> first_render_at{};
    std::atomic<std::thread::id> uninitialized_on{};

private:
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

// One process's worth of renderer neighbours; tears every renderer down and waits for the loop.
class LoopFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& r : renderers_)
            r->Uninitialize();
        renderers_.clear();
        EXPECT_TRUE(dependencies->wait_for_loop_end(3000ms));
    }

    std::shared_ptr<Initialization> record(bool threaded = true, float rate = 60.0f)
    {
        auto init = std::make_shared<Initialization>();
        init->threaded = threaded;
        init->width = 64;
        init->height = 32;
        init->clock = std::make_shared<Clock>(rate, ClockType_RealTime);
        return init;
    }
    std::shared_ptr<FakeRenderer> renderer(bool shown = true)
    {
        auto r = std::make_shared<FakeRenderer>(dependencies, sink, shown);
        renderers_.push_back(r);
        return r;
    }
    std::shared_ptr<FakeRenderer> started(bool shown = true, float rate = 60.0f)
    {
        auto r = renderer(shown);
        EXPECT_EQ(r->Initialize(record(true, rate)), Completion);
        return r;
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, logger);
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::vector<std::shared_ptr<FakeRenderer>> renderers_;
};

} // namespace renderertest
