#pragma once
// The platform-neutral service core: the main thread's work list, the forwarding of render-thread
// work to the command queue, the start of the client servers and the autostart playback.
//
// Threads: the constructing thread is the main thread. `work_mutex_` guards the work list, the
// senders' items and the refusal; it is held only to add or take items, never while work runs,
// so running work may post, send or tear the process down. Senders wait on `work_done_`.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "renderer/IService.h"

class CommandQueue;

class BaseService : public IService {
public:
    BaseService();
    BaseService(int argc, char** argv);
    ~BaseService() override;

    bool final_construct(bool inproc) override;
    // Runs the items posted before this call, each on its own: a sent item's exception goes back
    // to its sender, a posted item's is logged; a VeyraFailure ends the process (later items do
    // not run). Items posted meanwhile run in the next call.
    void do_main_thread_work() override;
    void post_work_to_main_thread(std::function<void()> work) override;
    void send_work_to_main_thread(std::function<void()> work) override;
    bool send_work_to_main_thread_within(std::function<void()> work, std::chrono::milliseconds bound) override;
    void refuse_sent_work(bool refuse) override;
    bool is_current_thread_main() override;
    void restart_service_process() override {}
    void set_current_queue_id(unsigned id) override;
    void execute_current_queue(std::shared_ptr<Renderer> renderer) override;
    void post_to_current_queue(const RendererFunction& function) override;
    bool get_request_update() override;
    void set_request_update() override;
    void post_destructor_to_renderer(const RendererFunction& function) override;
    void execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer) override;
    void rest_render_loop(std::chrono::milliseconds bound) override;
    void wake_render_loop() override;
    Results autostart_playlists() override;

private:
    struct SentItem;
    // Sends `work` and waits for it, until `give_up` when there is one: false past it.
    bool send_and_wait(std::function<void()> work, std::optional<std::chrono::steady_clock::time_point> give_up);
    std::mutex work_mutex_;
    std::condition_variable work_done_;
    std::list<std::function<void()>> work_; // guarded by work_mutex_, oldest first
    std::list<std::shared_ptr<SentItem>> senders_; // guarded by work_mutex_: items being waited for
    bool refusing_ = false;                         // guarded by work_mutex_
    const std::thread::id main_thread_id_;
    const int argc_ = 0;          // the program's arguments, kept for the service's life
    char** const argv_ = nullptr;
    const std::shared_ptr<CommandQueue> command_queue_;
    std::atomic<bool> request_update_{false};
};
