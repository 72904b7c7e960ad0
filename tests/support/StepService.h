#pragma once
// A service core that runs main-thread work at once, on the caller's thread, and keeps the
// render-thread steps until the test runs them, in order, with the renderer it chooses.
// Thread: any; `mutex` guards the steps.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "renderer/IService.h"

namespace testsupport {

class StepService : public IService {
public:
    bool final_construct(bool) override { return true; }
    void do_main_thread_work() override {}
    void post_work_to_main_thread(std::function<void()> work) override { work(); }
    void send_work_to_main_thread(std::function<void()> work) override { work(); }
    bool is_current_thread_main() override { return true; }
    void restart_service_process() override {}
    void set_current_queue_id(unsigned) override {}
    void execute_current_queue(std::shared_ptr<Renderer>) override {}
    void post_to_current_queue(const RendererFunction& f) override
    {
        std::lock_guard lock(mutex);
        steps.push_back(f);
    }
    bool get_request_update() override { return requested; }
    void set_request_update() override { requested = true; }
    void post_destructor_to_renderer(const RendererFunction&) override {}
    void execute_destructors_in_render_thread(std::shared_ptr<Renderer>) override {}
    Results autostart_playlists() override { return Completion; }

    size_t pending()
    {
        std::lock_guard lock(mutex);
        return steps.size();
    }
    void run_steps(std::shared_ptr<Renderer> renderer = nullptr)
    {
        std::deque<RendererFunction> now;
        {
            std::lock_guard lock(mutex);
            now.swap(steps);
        }
        for (auto& step : now)
            step(renderer);
    }

    std::mutex mutex;
    std::deque<RendererFunction> steps; // guarded by mutex
    std::atomic<bool> requested{false};
};

} // namespace testsupport
