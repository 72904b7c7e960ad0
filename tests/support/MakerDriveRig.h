#pragma once
// A maker display whose drive is a folder holding its visual.json, and a display window whose
// real OpenGL renderer the caller's thread drives (passes run by hand, not on a render thread).
// For the sync tests and benchmarks.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeWindow.h"
#include "RegistryEventHost.h"
#include "displays/BaseSystemInformation.h"
#include "displays/Calibration.h"
#include "linux/OpenGLView.h"
#include "orchestration/Orchestration.h"
#include "gpu/Clock.h"
#include "gpu/GpuRelease.h"
#include "renderer/IRendererEventSink.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/OpenGLRenderer.h"
#include "shell/BaseService.h"
#include "shell/ClassFactory.h"

namespace testsupport {

class PassRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
};

class NoRendererEvents : public IRendererEventSink {
public:
    void OnExit() override {}
};

// A display window whose renderer encodes; it shows without a platform window.
class RendererWindow : public FakeWindow {
public:
    RendererWindow(int head, std::shared_ptr<PassRenderer> renderer) : FakeWindow(head), renderer(std::move(renderer)) {}
    Results transcode(std::shared_ptr<IPlaylist> playlist, const std::vector<std::shared_ptr<IFrameSink>>& sinks,
                      const std::wstring& name, const std::wstring& guid) override
    {
        return renderer->Transcode(std::move(playlist), sinks, name, guid);
    }
    Results transcode_cancel(const std::wstring& guid, std::function<void()> done) override
    {
        return renderer->TranscodeCancel(guid, std::move(done));
    }
    const std::shared_ptr<PassRenderer> renderer;
};

inline std::string calibration_json(int width, int height)
{
    return "{\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},\"center\":{\"value\":0.1},"
           "\"screenW\":{\"value\":" + std::to_string(width) + "},\"screenH\":{\"value\":" + std::to_string(height) +
           "},\"invView\":{\"value\":1},\"DPI\":{\"value\":324},\"viewCone\":{\"value\":40},\"flipSubp\":{\"value\":0},"
           "\"flipImageX\":{\"value\":0},\"flipImageY\":{\"value\":0}}";
}

// Display 0 another maker's, display 1 the maker's with its calibration read from `visual`
// (or none).
inline std::shared_ptr<ISystemInformation> maker_displays(const std::string& visual, int width, int height,
                                                         bool maker = true)
{
    auto monitors = std::make_shared<Monitors>();
    monitors->count = 2;
    for (int i = 0; i < 2; ++i) {
        const bool makers = i == 1 && maker;
        monitors->product_ids.push_back("4660");
        monitors->rects.push_back(RECT(0, i * (width + 100), height, i * (width + 100) + width));
        monitors->names.push_back("D" + std::to_string(i));
        monitors->edids.emplace_back();
        monitors->maker_flags.push_back(makers);
        monitors->hw_versions.push_back(makers ? pellin : thirdparty);
        monitors->calibrations.push_back(
            makers && !visual.empty() ? std::make_shared<Calibration>(calibration_json(width, height), visual)
                                      : nullptr);
        monitors->scales.push_back({1.0f, 1.0f});
        monitors->orientations.push_back(MonitorOrientation0);
        monitors->bit_depths.push_back(32);
    }
    SystemInformationParts<Monitors> parts;
    parts.build_snapshot = [monitors](auto) { return monitors; };
    parts.event_host = std::make_shared<RegistryEventHost>();
    return std::make_shared<BaseSystemInformation<Monitors>>(std::move(parts));
}

// The maker display's window and renderer, made when the window registry asks for head 1 (on
// the main thread), and the loops the caller's thread stands in for: the service's main thread
// and its render thread.
class DriveDisplayRig {
public:
    explicit DriveDisplayRig(std::shared_ptr<BaseService> service)
        : service(std::move(service)),
          dependencies(std::make_shared<InterRendererDependencies>(this->service, nullptr,
                                                                   std::make_shared<SilentLogger>()))
    {
    }

    std::shared_ptr<IWindow> make_window(int head, unsigned width, unsigned height)
    {
        if (head != 1 || no_window)
            return nullptr;
        view = OpenGLView::create(0, 0, static_cast<int>(width), static_cast<int>(height), OpenGLView::PixelFormat{});
        if (!view)
            return nullptr;
        renderer = std::make_shared<PassRenderer>(dependencies, std::make_shared<NoRendererEvents>(), true);
        auto init = std::make_shared<Initialization>();
        init->threaded = false; // the caller's thread renders
        init->gl_context = view->openGLContext();
        init->width = width;
        init->height = height;
        init->display_index = 1;
        init->clock = clock;
        init->lenticular = true;
        init->pitch = 50.0f;
        init->slope = -7.0f;
        init->center = 0.1f;
        init->screen_width = static_cast<int32_t>(width);
        init->screen_height = static_cast<int32_t>(height);
        if (renderer->Initialize(init) != Completion)
            return nullptr;
        window = std::make_shared<RendererWindow>(head, renderer);
        return window;
    }

    // One turn of the main loop and, unless held, of the render loop.
    void pump()
    {
        service->do_main_thread_work();
        if (hold_render_thread)
            return;
        if (renderer) {
            renderer->pass();
            // A machine too busy to render a frame in its period.
            std::this_thread::sleep_for(slow_pass);
            service->execute_destructors_in_render_thread(renderer);
        }
        if (service->get_request_update())
            service->execute_current_queue(renderer);
        if (renderer)
            Clock::complete_tick({clock});
    }

    // Before the window registry lets go of the window.
    void release()
    {
        if (renderer) {
            service->execute_destructors_in_render_thread(renderer);
            renderer->Uninitialize();
            service->execute_destructors_in_render_thread(renderer);
        }
    }
    void forget()
    {
        window.reset();
        renderer.reset();
        view.reset();
    }
    // The end of a run: the last turns, then the window and renderer let go around the process
    // teardown. The caller drops its own orchestrations before `forget_process_world`.
    void tear_down()
    {
        for (int i = 0; i < 5; ++i)
            pump();
        release();
        ClassFactory::teardown_process();
        forget();
        ClassFactory::set_window_maker(nullptr);
    }
    // Every orchestration and the fakes installed in the process go.
    static void forget_process_world()
    {
        for (const auto& o : ClassFactory::instanced_orchestrations())
            ClassFactory::remove_orchestration(o->GUID(), OrchestrationByGUID);
        ClassFactory::set_system_information(nullptr);
        ClassFactory::set_service(nullptr);
        SetGpuReleasePoster({});
    }

    const std::shared_ptr<BaseService> service;
    const std::shared_ptr<InterRendererDependencies> dependencies;
    // Media time moves one frame a pass, however fast the passes run.
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(30.0f, ClockType_Fixed);
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<PassRenderer> renderer;
    std::shared_ptr<RendererWindow> window;
    bool no_window = false;
    bool hold_render_thread = false;
    std::chrono::milliseconds slow_pass{0};

private:
    class SilentLogger : public ILogger {
    public:
        bool final_construct() override { return true; }
        Results log_message(Level, const std::wstring&) override { return Completion; }
        Results log_message(Level, const std::string&) override { return Completion; }
        Results flush() override { return Completion; }
    };
};

} // namespace testsupport
