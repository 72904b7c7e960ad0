#pragma once
// The queue through which any thread hands work to the render thread: commands, and destructor
// functions that release GPU objects on the thread owning the GPU context.
// Thread: any thread posts; only the render thread (or a client-driven window's thread) executes.
// `command_lock_` guards the command list, `destructor_lock_` the destructor list; neither is
// held while the work runs, so work may post to either list (it runs at the next execution).
// `rest_lock_` guards the wake-up flag of the render loop's rest (taken alone, never held long).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/ILogger.h"

class Renderer;

class CommandQueue {
public:
    using Function = std::function<void(std::shared_ptr<Renderer>)>;

    // Every thread's queue id until it sets one; the render thread and every poster use it.
    static constexpr uint32_t default_queue_id = 0;
    // A thread with this id runs the commands of every id.
    static constexpr uint32_t all_queues_id = 0xFFFFFFFF;

    class Command {
    public:
        Command(uint32_t queue_id, Function function) : queue_id(queue_id), function(std::move(function)) {}
        virtual ~Command() = default;
        // Calls the function with `renderer`; an empty function does nothing.
        virtual void execute(std::shared_ptr<Renderer> renderer);

        const uint32_t queue_id; // the poster's queue id; 0 for destructor functions
        const Function function;
    };

    // `logger` receives the errors of throwing work; empty means the process logger.
    explicit CommandQueue(std::shared_ptr<ILogger> logger = {});
    virtual ~CommandQueue() = default;

    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // The calling thread's queue id (thread-local).
    virtual void set_current_queue_id(unsigned id);
    virtual unsigned get_current_queue_id();
    // Runs, in posting order, the commands of the calling thread's queue id (all of them for
    // 0xFFFFFFFF) and removes them; the others stay queued in order.
    virtual void execute_current_queue(std::shared_ptr<Renderer> renderer);
    // Runs every queued destructor function in posting order and removes them.
    virtual void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer);
    virtual void post_to_current_queue(const Function& function);
    // Also ends a rest: a GPU object waits for its release no longer than for other work.
    virtual void post_destructor(const Function& function);

    // The render loop's rest while nothing is to be drawn: returns once `wake` was called since
    // the last return, or after `bound`.
    void rest(std::chrono::milliseconds bound);
    // Ends the rest under way, or else the next one at once.
    void wake();

private:
    using List = std::list<std::shared_ptr<Command>>;
    void run(List& batch, const std::shared_ptr<Renderer>& renderer, const wchar_t* kind);
    void log_error(const std::wstring& text);

    std::shared_ptr<ILogger> logger_; // set at construction, read-only afterwards
    std::mutex command_lock_;
    List commands_; // guarded by command_lock_, oldest first
    std::mutex destructor_lock_;
    List destructors_; // guarded by destructor_lock_, oldest first
    std::mutex rest_lock_;
    std::condition_variable woken_;
    bool wake_ = false; // guarded by rest_lock_: a wake-up not yet seen by a rest

    static thread_local uint32_t _queue_id;
};
