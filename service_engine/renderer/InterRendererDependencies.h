#pragma once
// The state every renderer of the process shares: the list the render loop serves, the list of
// renderers waiting to join it, the loop's thread and the services the loop reaches.
// Thread: any thread. `list_lock` guards `renderers`, `render_thread` and the loop's running
// state; `pending_lock` guards `pending`; lock order: list lock, then pending lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ILogger;
class IMonitorGeometry;
class IService;
class Renderer;

class InterRendererDependencies : public std::enable_shared_from_this<InterRendererDependencies> {
public:
    // `service` runs the render-thread queues; `monitors` answers display rectangles (empty:
    // the output never follows resolution changes); `logger` empty means the process logger.
    explicit InterRendererDependencies(std::shared_ptr<IService> service,
                                       std::shared_ptr<IMonitorGeometry> monitors = {},
                                       std::shared_ptr<ILogger> logger = {});
    virtual ~InterRendererDependencies();
    InterRendererDependencies(const InterRendererDependencies&) = delete;
    InterRendererDependencies& operator=(const InterRendererDependencies&) = delete;

    IService& service() const { return *service_; }
    IMonitorGeometry* monitors() const { return monitors_.get(); }
    ILogger& logger() const { return *logger_; }

    // Appends to the pending list; the next pass lists it.
    void add_pending(std::shared_ptr<Renderer> renderer);
    // Moves every pending renderer to the end of the renderer list, in order; true when there
    // was one.
    bool list_pending();
    std::vector<std::shared_ptr<Renderer>> listed();
    // Removes the renderer from both lists (true when it was on one); when both are then
    // empty, sets `stop`.
    bool remove(const Renderer* renderer);

    // Starts the loop thread on `loop_renderer` unless one runs; false when one was running.
    // The dependencies must be owned by a shared_ptr.
    bool start_loop(std::shared_ptr<Renderer> loop_renderer);
    // Called by the loop when it finds `stop` set: true (and the loop counts as ended) when
    // both lists are empty; otherwise a renderer arrived meanwhile, `stop` is cleared, false.
    bool end_loop_if_unused();
    // The thread running the loop, or the empty id.
    std::thread::id loop_thread() const { return loop_thread_.load(); }
    bool loop_running();
    // True while the loop runs and `renderer` is listed or pending.
    bool serves(const Renderer* renderer);
    // Waits at most `timeout` for a running loop to have ended; true when none runs.
    bool wait_for_loop_end(std::chrono::milliseconds timeout);

    std::list<std::shared_ptr<Renderer>> renderers; // guarded by list_lock, in order of listing
    std::list<std::shared_ptr<Renderer>> pending;   // guarded by pending_lock
    std::recursive_mutex list_lock;
    std::recursive_mutex pending_lock;
    std::shared_ptr<std::thread> render_thread;     // guarded by list_lock; detached
    std::atomic<uint32_t> threaded_count{0};        // renderers initialised in threaded mode
    std::atomic<bool> stop{false};                  // set when the last renderer left
    // Set when a wait for work on the loop's thread gave up, cleared once the loop reached such
    // work: a loop that did not come back for one renderer's teardown is not waited out again for
    // the next.
    std::atomic<bool> loop_unanswered{false};
    // Longest rest of the loop while every shown renderer has nothing to draw; a rest ends
    // early on any work, so this only bounds a wake-up that never came.
    std::atomic<std::chrono::milliseconds> rest_bound{std::chrono::milliseconds(1000)};

private:
    const std::shared_ptr<IService> service_;
    const std::shared_ptr<IMonitorGeometry> monitors_;
    const std::shared_ptr<ILogger> logger_;
    bool loop_running_ = false;                     // guarded by list_lock
    std::atomic<std::thread::id> loop_thread_{};
    // Kept apart from the dependencies so that a loop thread can drop its reference to them
    // (possibly the last) before it reports its end.
    struct LoopEnd {
        std::mutex lock;            // guards `running`
        std::condition_variable ended;
        unsigned running = 0;       // loop threads not yet finished
    };
    const std::shared_ptr<LoopEnd> loop_end_ = std::make_shared<LoopEnd>();
};
