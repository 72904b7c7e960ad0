// Renderer lifecycle, the shared render loop and the show state.
#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "core/Helpers.h"
#include "core/ILogger.h"
#include "core/QuietMoment.h"
#include "core/ThreadPriority.h"
#include "graph/OnScreenDisplay.h"
#include "media/IFrameSource.h"
#include "gpu/Clock.h"
#include "gpu/Initialization.h"
#include "renderer/InterRendererDependencies.h"
#include "renderer/Renderer.h"
#include "renderer/RendererFrameCycle.h"
#include "renderer/IService.h"

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(300);

// View dimming stays on except for the one portrait panel whose views need no dimming.
bool dims_views(const Initialization& init)
{
    return !(init.screen_height == 2048 && init.screen_width == 1536 && init.serial.compare(0, 5, L"QVT-P") == 0);
}

} // namespace

Renderer::Renderer(std::shared_ptr<InterRendererDependencies> dependencies, std::shared_ptr<IRendererEventSink> sink,
                   bool shown)
    : show_state_(shown), creation_time_(std::chrono::steady_clock::now()), dependencies_(std::move(dependencies)),
      sink_(std::move(sink)), requested_show_state_(shown), interop_lock_(std::make_shared<std::shared_timed_mutex>()),
      cycle_(std::make_unique<RendererFrameCycle>())
{
    // The transcode state is shared with the render loop's notifications, which hold the
    // renderer-list lock.
    cycle_->transcoder = std::make_unique<Transcoder>(
        dependencies_->list_lock, [this](const std::wstring& guid) { return find_orchestration(guid); },
        [this](std::shared_ptr<IFrameSource> source, std::shared_ptr<IFrameSink> sink) {
            return make_encoder_net(std::move(source), std::move(sink));
        },
        [this](std::shared_ptr<IFrameSource> source) { play_transcode_source(std::move(source)); });
    cycle_->transcoder->set_before_close([this] { make_context_current(); });
}

Renderer::~Renderer() = default;

std::shared_ptr<Initialization> Renderer::initialization() const
{
    std::lock_guard lock(initialization_lock_);
    return initialization_;
}

void Renderer::follow_display(unsigned index)
{
    if (const auto init = initialization())
        init->display_index = index;
}

void Renderer::drop_initialization()
{
    std::lock_guard lock(initialization_lock_);
    initialization_.reset();
}

bool Renderer::threaded() const
{
    const auto init = initialization();
    return !init || init->threaded;
}

Results Renderer::GetInitialization(std::shared_ptr<Initialization>& out)
{
    out = initialization();
    return out ? Completion : Failure;
}

Results Renderer::Initialize(std::shared_ptr<Initialization> init)
{
    if (!init)
        return Failure;
    {
        std::lock_guard lock(initialization_lock_);
        if (initialization_)
            return Failure;
        initialization_ = init;
    }
    if (!init->threaded && !init->shared_gl_context)
        InitializeInRenderLoop();
    std::string font;
    transform_to(font, init->font_path);
    if (!file_exists(font))
        init->font_path.clear();
    shape_view(*init);
    // The calibration is in place before the render thread can see the renderer.
    if (init->lenticular)
        copy_calibration(*init);

    dependencies_->add_pending(shared_from_this());
    std::this_thread::yield();
    if (init->threaded) {
        ++dependencies_->threaded_count;
        dependencies_->start_loop(shared_from_this());
    } else if (init->shared_gl_context) {
        InitializeInRenderLoop();
    }
    return Completion;
}

void Renderer::shape_view(const Initialization& init)
{
    view_ = MatrixLookAt({0.0f, 0.0f, -750.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    // Height over width: the engine's projection scales x by this ratio.
    projection_ = MatrixPerspectiveFov(0.7853982f, static_cast<float>(init.height) / static_cast<float>(init.width),
                                       0.01f, 100000.0f);
}

void Renderer::copy_calibration(const Initialization& init)
{
    std::lock_guard lock(pass_lock_);
    use_lenticular_ = true;
    pitch_ = init.pitch;
    slope_ = init.slope;
    file_slope_ = init.file_slope;
    center_ = init.center;
    screen_w_ = init.screen_width;
    screen_h_ = init.screen_height;
    cells_ = init.subpixel_cells;
    cell_pattern_mode_ = init.cell_pattern_mode;
    file_pitch_ = init.file_pitch;
    dpi_ = init.DPI;
    flip_x_ = init.flip_x;
    view_dimming_ = dims_views(init);
}

Results Renderer::InitializeInRenderLoop()
{
    if (const auto init = initialization()) {
        // The glyph cache at this size is large: it is made only for a window that shows it.
        if (init->statistics_overlay)
            cycle_->overlay = std::make_shared<OnScreenDisplay>(shared_from_this(), init->font_path, 170);
    }
    render_thread_id_ = std::this_thread::get_id();
    initialized_ = true;
    return Completion;
}

bool Renderer::on_gl_thread() const
{
    const auto self = std::this_thread::get_id();
    if (threaded())
        return self == dependencies_->loop_thread();
    // A client-driven renderer draws on its client's thread, the one that set it up.
    return render_thread_id_ == std::thread::id() || render_thread_id_ == self;
}

namespace {

std::atomic<uint64_t> left_running{0};

} // namespace

uint64_t Renderer::work_left_to_render_thread()
{
    return left_running.load();
}

Renderer::GlThreadRun Renderer::run_on_gl_thread(const std::function<void()>& work)
{
    if (on_gl_thread()) {
        work();
        return GlThreadRun::Done;
    }
    // Shared with the posted command, which may run after the caller stopped waiting.
    struct Call {
        std::mutex lock;
        std::condition_variable changed;
        enum class Stage { Queued, Running, Done, Abandoned } stage = Stage::Queued; // guarded by lock
        std::shared_ptr<Renderer> kept; // guarded by lock: the renderer, once its caller left the work
    };
    const auto call = std::make_shared<Call>();
    auto& service = dependencies_->service();
    const auto posted = std::chrono::steady_clock::now();
    // Weak: a command never run must not keep the dependencies (which keep the queue) alive.
    std::weak_ptr<InterRendererDependencies> weak = dependencies_;
    service.post_to_current_queue([call, work, weak](std::shared_ptr<Renderer>) {
        const auto dependencies = weak.lock();
        if (dependencies)
            dependencies->loop_unanswered = false; // the loop is back
        {
            std::lock_guard lock(call->lock);
            if (call->stage == Call::Stage::Abandoned)
                return; // its caller went on without it: what it refers to may be gone
            call->stage = Call::Stage::Running;
        }
        try {
            work();
        } catch (const std::exception& error) {
            if (dependencies)
                dependencies->logger().log_message(ILogger::Error, std::string("GL-thread work threw: ") + error.what());
        } catch (...) {
            if (dependencies)
                dependencies->logger().log_message(ILogger::Error, L"GL-thread work threw an unknown exception");
        }
        std::shared_ptr<Renderer> kept; // let go of after the lock: it may be the last owner
        std::lock_guard lock(call->lock);
        call->stage = Call::Stage::Done;
        kept = std::move(call->kept);
        call->changed.notify_all();
    });
    service.set_request_update();
    const auto bound = dependencies_->loop_unanswered ? std::chrono::milliseconds(100) : kGlThreadWait;
    const auto done = [&] { return call->stage == Call::Stage::Done; };
    std::unique_lock lock(call->lock);
    if (call->changed.wait_for(lock, bound, done))
        return GlThreadRun::Done;
    if (call->stage == Call::Stage::Running) {
        // Begun work uses what its caller frees next (the renderer, the window's context). The
        // loop did answer, so the next wait keeps its full bound.
        lock.unlock();
        dependencies_->logger().log_message(ILogger::Warning, "The render thread did not finish work within " +
                                                                  std::to_string(bound.count()) +
                                                                  " ms; waiting for it to end");
        auto self = weak_from_this().lock();
        lock.lock();
        if (!self) {
            call->changed.wait(lock, done);
            return GlThreadRun::Done;
        }
        if (call->changed.wait_until(lock, posted + kBegunWorkWait, done))
            return GlThreadRun::Done;
        call->kept = std::move(self);
        lock.unlock();
        ++left_running;
        dependencies_->logger().log_message(ILogger::Error, "The render thread did not finish work within " +
                                                                std::to_string(kBegunWorkWait.count()) +
                                                                " ms; it is left to end on its own");
        return GlThreadRun::LeftRunning;
    }
    call->stage = Call::Stage::Abandoned;
    lock.unlock();
    dependencies_->loop_unanswered = true;
    dependencies_->logger().log_message(ILogger::Error, "The render thread did not take work within " +
                                                            std::to_string(bound.count()) +
                                                            " ms; teardown goes on without it");
    return GlThreadRun::NotBegun;
}

Results Renderer::Uninitialize()
{
    const auto init = initialization();
    if (!init)
        return Failure;
    end_sources();
    if (dependencies_->remove(this) && init->threaded)
        --dependencies_->threaded_count;
    // A wake-up fulfilled while the loop was drawing holds this renderer: a cycle. It is let go
    // of last, outside the lock, since it may hold the last reference.
    std::shared_ptr<std::promise<std::shared_ptr<Renderer>>> wake_up;
    {
        std::lock_guard lock(promise_lock_);
        wake_up = std::move(wake_up_);
        wake_up_fulfilled_ = false;
    }
    std::this_thread::yield();
    return Completion;
}

Results Renderer::teardown_process()
{
    const auto sources = frame_sources();
    const Results result = Uninitialize();
    for (const auto& source : sources)
        source->teardown_process();
    return result;
}

void Renderer::SetShowState(bool shown)
{
    // Compared with the last request, not the applied state, so that the newest request wins
    // even when earlier ones are still queued.
    if (requested_show_state_.exchange(shown) == shown)
        return;
    // Queued before the wake-up, so that a loop about to idle already sees the request.
    auto& service = dependencies_->service();
    service.post_to_current_queue([self = shared_from_this(), shown](std::shared_ptr<Renderer>) {
        self->show_state_ = shown;
        // A window shown again has lost its picture.
        if (shown)
            self->Repaint();
        self->follow_show_state(shown);
    });
    service.set_request_update();
    if (!shown)
        fail_undrawn_readback();
    if (shown) {
        std::lock_guard lock(promise_lock_);
        if (wake_up_ && !wake_up_fulfilled_) {
            dependencies_->logger().log_message(ILogger::Info, L"setting promise state");
            wake_up_->set_value(shared_from_this());
            wake_up_fulfilled_ = true;
        }
    }
}

void Renderer::render_loop(std::shared_ptr<Renderer> single)
{
    if (!single)
        ThreadPriority::set_thread_to_highest_priority();
    for (;;) {
        const auto dependencies = dependencies_;
        if (!single && dependencies->stop && dependencies->end_loop_if_unused())
            return;
        const auto renderers = single ? std::vector<std::shared_ptr<Renderer>>{single} : dependencies->listed();
        // A pass that waited (to its deadline, in a rest or idle) has given the processor away
        // already; a yield on top costs a switch on a busy machine.
        if (!render_pass(renderers, single) && !single)
            std::this_thread::yield();
        if (single)
            return;
    }
}

thread_local Renderer* Renderer::passing_ = nullptr;

bool Renderer::render_pass(const std::vector<std::shared_ptr<Renderer>>& renderers, std::shared_ptr<Renderer> single)
{
    std::vector<std::shared_ptr<Clock>> clocks;
    size_t rendered_count = 0;
    bool presented = false;
    bool resting = true; // every drawn renderer has nothing to draw until work comes
    std::vector<std::shared_ptr<Renderer>> hidden; // hidden when the pass reached them
    for (size_t i = 0; i < renderers.size(); ++i) {
        auto& renderer = *renderers[i];
        if (!renderer.show_state_)
            hidden.push_back(renderers[i]);
        bool rendered = false;
        {
            std::lock_guard pass(renderer.pass_lock_);
            passing_ = &renderer;
            renderer.LockInteropMutex();
            // One renderer's failure must not end the thread that serves every display.
            try {
                if (renderer.PreRender() == Completion) {
                    renderer.Render();
                    renderer.PostRender(i + 1 == renderers.size());
                    rendered = true;
                    presented = presented || renderer.pass_presents();
                    resting = resting && renderer.rests_after_pass();
                    ++rendered_count;
                }
            } catch (const std::exception& error) {
                dependencies_->logger().log_message(ILogger::Error, std::string("render pass threw: ") + error.what());
            } catch (...) {
                dependencies_->logger().log_message(ILogger::Error, L"render pass threw an unknown exception");
            }
            renderer.UnlockInteropMutex();
            passing_ = nullptr;
        }
        // Only renderers that started a tick pace the pass: a skipped one's deadline is stale.
        if (const auto init = renderer.initialization(); rendered && init && init->clock)
            clocks.push_back(init->clock);
    }
    const bool listed_new = dependencies_->list_pending();
    auto& service = dependencies_->service();
    service.execute_destructors_in_render_thread(shared_from_this());
    const bool ran_commands = service.get_request_update();
    if (ran_commands)
        service.execute_current_queue(shared_from_this());
    // Shown windows that already show their picture and have nothing that could change it
    // (no source): the loop waits for work instead of passing at the clocks' rate. A renderer
    // listed in this pass has not been drawn yet, and commands run after the renderers were
    // asked may have changed them (or ended the loop): one more pass first.
    const bool rest = !single && rendered_count > 0 && resting && !listed_new && !ran_commands && !dependencies_->stop;
    if (rest) {
        // The first rest after a renderer's pictures went (their GPU objects were released
        // above): what they freed can go back to the system.
        bool let_go = false;
        for (const auto& renderer : renderers)
            if (renderer->take_let_go()) {
                renderer->release_driver_scenes();
                let_go = true;
            }
        if (let_go)
            QuietMoment();
        service.rest_render_loop(dependencies_->rest_bound.load());
    }
    // After a rest the deadline has passed: the clocks count the tick without a wait.
    if (!clocks.empty())
        Clock::complete_tick(clocks, Clock::TimeSource::steady(),
                             presented ? Clock::Pacing::Precise : Clock::Pacing::Sleeping);
    // Nothing was drawn: wait for a window to be shown instead of spinning.
    if (!single && rendered_count == 0)
        idle_until_shown(hidden);
    const bool slept_to_deadline =
        !presented && !clocks.empty() &&
        std::all_of(clocks.begin(), clocks.end(), [](const auto& clock) { return clock->refresh_rate_hz() != 0.0f; });
    return rest || rendered_count == 0 || slept_to_deadline;
}

void Renderer::idle_until_shown(const std::vector<std::shared_ptr<Renderer>>& hidden)
{
    std::shared_future<std::shared_ptr<Renderer>> wake;
    {
        std::lock_guard lock(promise_lock_);
        if (!wake_up_) {
            // Armed in this pass, waited on in the next, so that a show in between is not lost.
            wake_up_ = std::make_shared<std::promise<std::shared_ptr<Renderer>>>();
            wake_up_fulfilled_ = false;
            return;
        }
        wake = wake_up_->get_future().share();
    }
    // A show that arrived during this pass (already applied, or queued) needs no wake-up.
    const bool shown_meanwhile = std::any_of(hidden.begin(), hidden.end(),
                                             [](const std::shared_ptr<Renderer>& r) { return r->show_state_.load(); });
    if (!shown_meanwhile && !dependencies_->service().get_request_update())
        wake.wait_for(kIdleWait);
    {
        std::lock_guard lock(promise_lock_);
        wake_up_.reset();
        wake_up_fulfilled_ = false;
    }
    dependencies_->logger().log_message(ILogger::Info, L"cleared promise");
}
