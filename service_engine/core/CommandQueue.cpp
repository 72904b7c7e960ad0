/*
 * Moves posted functions from any thread to the thread that executes them, with separate lists for
 * ordinary commands and for destructor functions. Posting appends a copy of the function under the
 * list's lock; execution takes the due items off under the same lock and runs them after releasing
 * it. Ordinary commands are matched by the executing thread's queue id, while destructor functions
 * run whatever the id.
 */
#include "core/CommandQueue.h"

#include <exception>

#include "core/Helpers.h"
#include "core/ProcessLogger.h"

// One id per thread, shared by all CommandQueue objects that thread uses.
thread_local uint32_t CommandQueue::_queue_id = CommandQueue::default_queue_id;

void CommandQueue::Command::execute(std::shared_ptr<Renderer> renderer)
{
    if (function)
        function(std::move(renderer));
}

CommandQueue::CommandQueue(std::shared_ptr<ILogger> logger) : logger_(std::move(logger)) {}

void CommandQueue::set_current_queue_id(unsigned id)
{
    std::lock_guard lock(command_lock_);
    _queue_id = id;
}

unsigned CommandQueue::get_current_queue_id()
{
    std::lock_guard lock(command_lock_);
    return _queue_id;
}

void CommandQueue::post_to_current_queue(const Function& function)
{
    std::lock_guard lock(command_lock_);
    commands_.push_back(std::make_shared<Command>(_queue_id, function));
}

void CommandQueue::post_destructor(const Function& function)
{
    std::lock_guard lock(destructor_lock_);
    destructors_.push_back(std::make_shared<Command>(default_queue_id, function));
}

void CommandQueue::execute_current_queue(std::shared_ptr<Renderer> renderer)
{
    List batch;
    {
        std::lock_guard lock(command_lock_);
        if (_queue_id == all_queues_id) {
            batch.swap(commands_);
        } else {
            for (auto it = commands_.begin(); it != commands_.end();) {
                // Fetched before the splice, which moves the node into the batch; stepping on from
                // it afterwards would walk the wrong list. With ids 0, 5, 0 and a thread id of 0,
                // the first and third move and the second stays.
                auto next = std::next(it);
                if ((*it)->queue_id == _queue_id)
                    batch.splice(batch.end(), commands_, it);
                it = next;
            }
        }
    }
    run(batch, renderer, L"command");
}

void CommandQueue::execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer)
{
    List batch;
    {
        std::lock_guard lock(destructor_lock_);
        batch.swap(destructors_);
    }
    run(batch, renderer, L"destructor function");
}

// Each item is already off the list, so one that throws is logged and never runs again.
void CommandQueue::run(List& batch, const std::shared_ptr<Renderer>& renderer, const wchar_t* kind)
{
    // The queue's copies of the functions, with what they captured, live until the batch is
    // destroyed when the caller returns, still on the executing thread.
    for (auto& command : batch) {
        try {
            command->execute(renderer);
        } catch (const std::exception& e) {
            log_error(std::wstring(kind) + L" threw: " + utf8_to_wide_lossy(e.what()));
        } catch (...) {
            log_error(std::wstring(kind) + L" threw an unknown exception");
        }
    }
}

void CommandQueue::log_error(const std::wstring& text)
{
    // With neither logger available the error is dropped.
    auto target = logger_ ? logger_ : process_logger();
    if (target)
        target->log_message(ILogger::Error, text);
}
