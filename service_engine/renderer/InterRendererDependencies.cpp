/*
 * Keeps the renderer list, the waiting list and the life of the single render loop in step under
 * two locks. Renderers arrive through add_pending, list_pending moves them over, and remove raises
 * `stop` once both lists are empty. end_loop_if_unused then settles under both locks whether the
 * loop ends or a newcomer keeps it going. A separate count of unfinished threads tells waiters
 * when a thread has really let go, which is later than loop_running turning false.
 */
#include "renderer/InterRendererDependencies.h"

#include <algorithm>

#include "core/CrashReporter.h"
#include "core/ILogger.h"
#include "core/ProcessLogger.h"
#include "renderer/IService.h"
#include "renderer/Renderer.h"

InterRendererDependencies::InterRendererDependencies(std::shared_ptr<IService> service,
                                                     std::shared_ptr<IMonitorGeometry> monitors,
                                                     std::shared_ptr<ILogger> logger)
    : service_(std::move(service)), monitors_(std::move(monitors)),
      logger_(logger ? std::move(logger) : process_logger())
{
}

InterRendererDependencies::~InterRendererDependencies() = default;

void InterRendererDependencies::add_pending(std::shared_ptr<Renderer> renderer)
{
    {
        // The list lock is not needed here, so adding never waits for its holder. The wake comes
        // after the release, so the woken loop does not block on this lock.
        std::lock_guard lock(pending_lock);
        pending.push_back(std::move(renderer));
    }
    service_->wake_render_loop();
}

bool InterRendererDependencies::list_pending()
{
    std::lock_guard list(list_lock);
    std::lock_guard waiting(pending_lock);
    const bool any = !pending.empty();
    renderers.splice(renderers.end(), pending);
    return any;
}

std::vector<std::shared_ptr<Renderer>> InterRendererDependencies::listed()
{
    // The copy holds its own references, so the caller can walk it without the lock while others
    // remove renderers.
    std::lock_guard lock(list_lock);
    return {renderers.begin(), renderers.end()};
}

bool InterRendererDependencies::remove(const Renderer* renderer)
{
    const auto is_it = [renderer](const std::shared_ptr<Renderer>& r) { return r.get() == renderer; };
    size_t removed = 0;
    bool stopping = false;
    {
        std::lock_guard list(list_lock);
        std::lock_guard waiting(pending_lock);
        removed = renderers.remove_if(is_it) + pending.remove_if(is_it);
        stopping = renderers.empty() && pending.empty();
        if (stopping)
            stop = true;
    }
    // A resting loop sees the stop now, not at the end of its rest.
    if (stopping)
        service_->wake_render_loop();
    return removed > 0;
}

bool InterRendererDependencies::start_loop(std::shared_ptr<Renderer> loop_renderer)
{
    std::lock_guard lock(list_lock);
    if (loop_running_)
        return false;
    loop_running_ = true;
    // A stop left from the previous loop would end the new one at its first check.
    stop = false;
    {
        // Counted before the thread exists: a wait begun right after this call cannot find zero
        // and return too early.
        std::lock_guard ended(loop_end_->lock);
        ++loop_end_->running;
    }
    render_thread = std::make_shared<std::thread>([self = shared_from_this(), loop_renderer]() mutable {
        crash_reporter::on_thread_start();
        const auto id = std::this_thread::get_id();
        self->loop_thread_ = id;
        loop_renderer->render_loop(nullptr);
        loop_renderer.reset(); // may destroy the renderer, here on its GL thread
        auto expected = id;
        // Cleared only if still ours, since a newer loop may have stored its id by now.
        self->loop_thread_.compare_exchange_strong(expected, std::thread::id());
        const auto end = self->loop_end_;
        self.reset(); // may destroy the dependencies: done before anyone is told the loop ended
        std::lock_guard ended(end->lock);
        --end->running;
        end->ended.notify_all();
    });
    render_thread->detach();
    return true;
}

bool InterRendererDependencies::end_loop_if_unused()
{
    // Both locks stay held from the check to the flag: a renderer added earlier is seen here, and
    // one added later finds no loop running, so start_loop can make a new one.
    std::lock_guard list(list_lock);
    std::lock_guard waiting(pending_lock);
    if (!renderers.empty() || !pending.empty()) {
        stop = false;
        return false;
    }
    loop_running_ = false;
    return true;
}

bool InterRendererDependencies::loop_running()
{
    std::lock_guard lock(list_lock);
    return loop_running_;
}

bool InterRendererDependencies::serves(const Renderer* renderer)
{
    const auto is_it = [renderer](const std::shared_ptr<Renderer>& r) { return r.get() == renderer; };
    std::lock_guard list(list_lock);
    std::lock_guard waiting(pending_lock);
    return loop_running_ && (std::any_of(renderers.begin(), renderers.end(), is_it) ||
                             std::any_of(pending.begin(), pending.end(), is_it));
}

bool InterRendererDependencies::wait_for_loop_end(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(loop_end_->lock);
    // The count is tested before waiting and after each wake-up, so no loop means an immediate
    // true and a stray wake-up changes nothing.
    return loop_end_->ended.wait_for(lock, timeout, [this] { return loop_end_->running == 0; });
}
