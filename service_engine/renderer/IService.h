#pragma once
// The service core: the one object through which the rest of the system reaches the main thread
// (windows, menus, the event pump) and the render thread's queues.
// Thread: any thread posts or sends; do_main_thread_work runs only on the main thread; only the
// render loop's thread executes the render queues.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/Results.h"

class Renderer;

// Raised in a sender whose work the main thread will not run, because the service is ending.
class MainThreadClosed : public std::runtime_error {
public:
    MainThreadClosed() : std::runtime_error("The service is shutting down: the main thread takes no more work") {}
};

class IService {
public:
    using RendererFunction = std::function<void(std::shared_ptr<Renderer>)>;

    // Starts the client servers unless `inproc`; always true.
    virtual bool final_construct(bool inproc) = 0;
    // Runs the work posted for the main thread, oldest first.
    virtual void do_main_thread_work() = 0;
    // Queues `work` for the main thread and returns at once.
    virtual void post_work_to_main_thread(std::function<void()> work) = 0;
    // Runs `work` on the main thread and returns once it has run; what it raised is raised here.
    // While sent work is refused, raises MainThreadClosed at once instead (off the main thread).
    virtual void send_work_to_main_thread(std::function<void()> work) = 0;
    // The same, waiting at most `bound`: false when the work has not ended by then. Work not yet
    // begun is then withdrawn; work already running ends on its own, so it must own what it
    // uses. A service that cannot withdraw sends and waits.
    virtual bool send_work_to_main_thread_within(std::function<void()> work, std::chrono::milliseconds /*bound*/)
    {
        send_work_to_main_thread(std::move(work));
        return true;
    }
    // From `true` until `false`: every waiting sender whose work has not started, and every new
    // one off the main thread, gets MainThreadClosed. Teardown refuses sent work so that no
    // thread it waits for can be waiting for the main thread.
    virtual void refuse_sent_work(bool /*refuse*/) {}
    virtual bool is_current_thread_main() = 0;
    virtual void restart_service_process() = 0;
    virtual void set_current_queue_id(unsigned id) = 0;
    // Clears the update request, then runs the command queue with `renderer`. In this order, a
    // command posted (and requested) while the queue runs is not stranded until the next post.
    virtual void execute_current_queue(std::shared_ptr<Renderer> renderer) = 0;
    virtual void post_to_current_queue(const RendererFunction& function) = 0;
    virtual bool get_request_update() = 0;
    virtual void set_request_update() = 0;
    virtual void post_destructor_to_renderer(const RendererFunction& function) = 0;
    virtual void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer) = 0;
    // The render loop's rest while no renderer has anything to draw: returns once render work
    // may have come (an update request, a destructor, `wake_render_loop`) or after `bound`. A
    // service without a wake-up returns at once, and the loop keeps to its clocks.
    virtual void rest_render_loop(std::chrono::milliseconds /*bound*/) {}
    // Work reached a renderer by another way than the queues: the loop must not rest through it.
    virtual void wake_render_loop() {}
    // Opens the windows and starts the playlists stored for autostart: 2 while the displays
    // have not been polled yet, 0 after one pass over them.
    virtual Results autostart_playlists() = 0;
    virtual ~IService() = default;
};
