#pragma once
// The service core: the one object through which the rest of the system reaches the main thread
// (windows, menus, the event pump) and the render thread's queues.
// Thread: any thread posts or sends; do_main_thread_work runs only on the main thread; only the
// render loop's thread executes the render queues.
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
    // Opens the windows and starts the playlists stored for autostart: 2 while the displays
    // have not been polled yet, 0 after one pass over them.
    virtual Results autostart_playlists() = 0;
    virtual ~IService() = default;
};
