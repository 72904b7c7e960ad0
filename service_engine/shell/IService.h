#pragma once
// The render-thread queues of the service core, as the renderers use them: the command queue
// (posted by any thread, drained by the render loop when an update was requested) and the
// destructor list (drained every pass). Only these forwarding operations are declared here;
// the service shell's other operations join them with the service itself.
// Thread: any thread posts; only the render loop's thread executes.
#include <functional>
#include <memory>

class Renderer;

class IService {
public:
    using RendererFunction = std::function<void(std::shared_ptr<Renderer>)>;

    virtual ~IService() = default;

    virtual void post_to_current_queue(const RendererFunction& function) = 0;
    virtual void set_request_update() = 0;
    virtual bool get_request_update() = 0;
    virtual void post_destructor_to_renderer(const RendererFunction& function) = 0;
    virtual void set_current_queue_id(unsigned id) = 0;
    // Clears the update request, then runs the command queue with `renderer`. In this order, a
    // command posted (and requested) while the queue runs is not stranded until the next post.
    virtual void execute_current_queue(std::shared_ptr<Renderer> renderer) = 0;
    virtual void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer) = 0;
};
