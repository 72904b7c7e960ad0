#pragma once
// What the frame-cycle benchmarks drive: a client-driven OpenGL renderer on llvmpipe that draws
// on the benchmark's own thread into an offscreen SDL window of the output size, with a
// calibration, the service's render-thread queues, a silent logger, orchestrations found by
// GUID, and a source that answers its frames in turn.
// Thread: everything runs on the benchmark's thread; nothing here is locked.
#include <SDL2/SDL.h>

#include <GL/glcorearb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CommandQueue.h"
#include "core/ILogger.h"
#include "gpu/Image.h"
#include "linux/OpenGLView.h"
#include "media/Frame.h"
#include "media/IFrameSource.h"
#include "media/IFrameSourceEventSink.h"
#include "gpu/GpuRelease.h"
#include "renderer/IFrameCycleEvents.h"
#include "renderer/IRendererEventSink.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/Texture.h"
#include "renderer/IService.h"

namespace benchrig {

class SilentLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// The service core's queues as the renderer reaches them, over one CommandQueue.
class QueueService : public IService {
public:
    QueueService() : queue_(std::make_shared<SilentLogger>()) {}
    // The main-thread side is not used by the renderers.
    bool final_construct(bool) override { return true; }
    void do_main_thread_work() override {}
    void post_work_to_main_thread(std::function<void()>) override {}
    void send_work_to_main_thread(std::function<void()> work) override { work(); }
    bool is_current_thread_main() override { return true; }
    void restart_service_process() override {}
    Results autostart_playlists() override { return Completion; }
    void post_to_current_queue(const RendererFunction& f) override { queue_.post_to_current_queue(f); }
    void set_request_update() override { requested_ = true; }
    bool get_request_update() override { return requested_; }
    void post_destructor_to_renderer(const RendererFunction& f) override { queue_.post_destructor(f); }
    void set_current_queue_id(unsigned id) override { queue_.set_current_queue_id(id); }
    void execute_current_queue(std::shared_ptr<Renderer> renderer) override
    {
        requested_ = false;
        queue_.execute_current_queue(renderer);
    }
    void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer) override
    {
        queue_.execute_destructors_in_render_thread(renderer);
    }

private:
    CommandQueue queue_;
    bool requested_ = false;
};

class NoWindowEvents : public IRendererEventSink {
public:
    void OnExit() override {}
};

// Takes every event and keeps only the text that ended the last transcode.
class QuietOrchestration : public IFrameCycleEvents {
public:
    void broadcast_progress_start(const std::wstring&, const std::wstring&) override {}
    void broadcast_progress_update(const std::wstring&, float, const std::wstring&, float) override {}
    void broadcast_progress_end(const std::wstring&, const std::wstring& text) override { last_end = text; }
    void broadcast_test_result(const std::wstring&, bool, float, const std::wstring&) override {}
    void broadcast_test_create_asset(const std::wstring&, const std::wstring&) override {}
    void broadcast_new_item_playing(const std::wstring&, unsigned, const std::wstring&) override {}
    Results get_playlist_name(const std::shared_ptr<IFrameSource>&, std::wstring& name) override
    {
        name.clear();
        return Failure;
    }
    std::wstring last_end;
};

class BenchRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    using Renderer::playback_net;
    std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid) override
    {
        const auto found = registry.find(guid);
        return found == registry.end() ? nullptr : found->second;
    }
    // One pass as the render loop runs it; false when the renderer was skipped or drew nothing.
    bool pass()
    {
        if (PreRender() != Completion)
            return false;
        const Results drawn = Render();
        PostRender(true);
        return drawn == Completion;
    }
    std::map<std::wstring, std::shared_ptr<IFrameCycleEvents>> registry;
};

// Answers its frames in turn, one a pull. With a budget, the pull after the last budgeted frame
// reports the source's end to the renderer, as a finished clip does.
class FrameTurns : public IFrameSource {
public:
    explicit FrameTurns(std::vector<std::shared_ptr<Frame>> frames) : frames_(std::move(frames)) {}

    // `frames` more pulls answer a frame; -1: no end.
    void run_for(int64_t frames) { budget_ = frames; }
    uint64_t answered() const { return answered_; }

    Results play(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results stop(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results pause(std::shared_ptr<IFrameSourceRenderer>) override { return Completion; }
    Results get_frame(std::shared_ptr<IFrameSourceRenderer>, std::shared_ptr<Frame>& frame) override
    {
        frame.reset();
        if (budget_ == 0) {
            budget_ = -1;
            if (auto sink = sink_)
                sink->on_frames_exhausted();
            return Failure;
        }
        if (budget_ > 0)
            --budget_;
        frame = frames_[answered_++ % frames_.size()];
        return Completion;
    }
    Results video_frame_rate(float& fps) override
    {
        fps = 30.0f;
        return Completion;
    }
    Results set_frame_source_event_sink(std::shared_ptr<IFrameSourceEventSink> sink) override
    {
        sink_ = std::move(sink);
        return Completion;
    }
    Results path(std::wstring& out) override
    {
        out = L"bench-quilt.png";
        return Completion;
    }
    Results duration_ms(long long& out) override
    {
        out = 0;
        return Completion;
    }
    Results teardown_process() override { return Completion; }

private:
    std::vector<std::shared_ptr<Frame>> frames_;
    int64_t budget_ = -1;
    uint64_t answered_ = 0;
    std::shared_ptr<IFrameSourceEventSink> sink_; // the renderer while it plays this source
};

// The renderer and its window. `error` is empty when both could be made.
class Rig {
public:
    Rig(unsigned width, unsigned height)
    {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = std::string("SDL video: ") + SDL_GetError();
            return;
        }
        sdl_ = true;
        SetGpuReleasePoster([s = service](CommandQueue::Function f) { s->post_destructor_to_renderer(f); });
        view = OpenGLView::create(0, 0, int(width), int(height), OpenGLView::PixelFormat{});
        if (!view) {
            error = "no OpenGL 4.1 window";
            return;
        }
        renderer = std::make_shared<BenchRenderer>(dependencies, std::make_shared<NoWindowEvents>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // the benchmark's thread renders
        init->gl_context = view->openGLContext();
        init->width = width;
        init->height = height;
        // A display's calibration, so the lenticular pass interleaves for real.
        init->lenticular = true;
        init->pitch = 47.6f;
        init->slope = -0.12f;
        init->center = 0.3f;
        init->screen_width = int32_t(width);
        init->screen_height = int32_t(height);
        init->DPI = 283.0f;
        if (renderer->Initialize(init) != Completion)
            error = "the renderer did not initialise";
    }
    ~Rig()
    {
        if (renderer) {
            service->execute_destructors_in_render_thread(renderer);
            renderer->Uninitialize();
            service->execute_destructors_in_render_thread(renderer);
            renderer.reset();
        }
        view.reset();
        SetGpuReleasePoster({});
        if (sdl_)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // An RGBA quilt texture of the renderer's, filled once with a pattern that `seed` varies.
    std::shared_ptr<Texture> quilt_texture(unsigned width, unsigned height, unsigned columns, unsigned rows,
                                           float aspect, unsigned seed)
    {
        auto texture = renderer->CreateTexture(width, height, PF_RGBA, columns, rows, aspect, ORGANIZATION_FRAME);
        Image pattern(width, height, PF_RGBA, ORGANIZATION_FRAME, columns, rows, aspect);
        if (!texture || !pattern.ImageData())
            return nullptr;
        unsigned char* bytes = pattern.ImageData();
        for (uint64_t i = 0, size = pattern.ByteSize(); i < size; ++i)
            bytes[i] = static_cast<unsigned char>((i + seed) * 2654435761u >> 24);
        if (texture->Update(0, 0, width, height, pattern.Pitch(), PF_RGBA, pattern.ImageData(), columns, rows, aspect,
                            ORGANIZATION_FRAME) != Completion)
            return nullptr;
        return texture;
    }

    // Waits for the GPU: one pixel of the window read back needs every pass before it done.
    void finish_gpu()
    {
        unsigned char pixel[4];
        renderer->ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    }

    std::string error;
    std::shared_ptr<QueueService> service = std::make_shared<QueueService>();
    std::shared_ptr<InterRendererDependencies> dependencies =
        std::make_shared<InterRendererDependencies>(service, nullptr, std::make_shared<SilentLogger>());
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<BenchRenderer> renderer;

private:
    bool sdl_ = false;
};

} // namespace benchrig
