#include "shell/BaseService.h"

#include <exception>
#include <map>

#include "core/CommandQueue.h"
#include "core/Helpers.h"
#include "core/Settings.h"
#include "core/VeyraException.h"
#include "displays/ISystemInformation.h"
#include "orchestration/Orchestration.h"
#include "servers/Endpoints.h"
#include "servers/ExtraProcessCommunications.h"
#include "servers/IExtraProcessCommunication.h"
#include "shell/AutostartPlayback.h"
#include "shell/ClassFactory.h"

namespace {

void log(ILogger::Level level, const std::wstring& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

// The servers started with the service, in this order: the legacy channel twice, HTTP,
// WebSocket events.
std::vector<std::pair<ExtraProcessCommunications, std::string>> service_endpoints()
{
    std::vector<std::pair<ExtraProcessCommunications, std::string>> endpoints;
    endpoints.emplace_back(NNGTransport, ENDPOINT_WS());
    endpoints.emplace_back(NNGTransport, ENDPOINT_IPC());
    endpoints.emplace_back(HTTPTransport, ENDPOINT_REST());
    endpoints.emplace_back(WebSocketEventTransport, ENDPOINT_WS_ASYNC_EVENTS());
    return endpoints;
}

} // namespace

// What a sender waits for: its item has run, with what it raised, or was refused before it began.
struct BaseService::SentItem {
    enum State { Queued, Running, Done, Refused, Withdrawn };
    State state = Queued; // guarded by work_mutex_
    std::exception_ptr error;
};

BaseService::BaseService() : BaseService(0, nullptr) {}

BaseService::BaseService(int argc, char** argv)
    : main_thread_id_(std::this_thread::get_id()), argc_(argc), argv_(argv),
      command_queue_(std::make_shared<CommandQueue>())
{
}

BaseService::~BaseService() = default;

bool BaseService::final_construct(bool inproc)
{
    log(ILogger::Info, L"Veyra Kavrin Service Loaded");
    if (inproc)
        return true;
    for (const auto& [kind, endpoint] : service_endpoints()) {
        // A missing transport or server is logged by the composition root or the transport.
        if (auto transport = ClassFactory::instance_extraprocess_communication(kind)) {
            std::shared_ptr<IEPCServer> server;
            transport->create_server(endpoint, server);
        }
    }
    return true;
}

void BaseService::do_main_thread_work()
{
    std::list<std::function<void()>> batch;
    {
        std::lock_guard lock(work_mutex_);
        batch.swap(work_);
    }
    for (auto& item : batch) {
        try {
            item();
        } catch (const VeyraFailure&) {
            ClassFactory::end_process();
            // Only reached while a teardown runs on this thread: that teardown ends the process.
        } catch (const std::exception& error) {
            log(ILogger::Error, L"Main-thread work failed: " + utf8_to_wide_lossy(error.what()));
        } catch (...) {
            log(ILogger::Error, L"Main-thread work failed with an unknown exception");
        }
    }
    work_done_.notify_all();
    // Lets the senders just released run first; with nothing run there is no one to let go, and
    // on a busy machine a yield costs a switch each pass.
    if (!batch.empty())
        std::this_thread::yield();
}

void BaseService::post_work_to_main_thread(std::function<void()> work)
{
    {
        std::lock_guard lock(work_mutex_);
        work_.push_back(std::move(work));
    }
    std::this_thread::yield();
}

void BaseService::send_work_to_main_thread(std::function<void()> work)
{
    send_and_wait(std::move(work), std::nullopt);
}

bool BaseService::send_work_to_main_thread_within(std::function<void()> work, std::chrono::milliseconds bound)
{
    return send_and_wait(std::move(work), std::chrono::steady_clock::now() + bound);
}

bool BaseService::send_and_wait(std::function<void()> work, std::optional<std::chrono::steady_clock::time_point> give_up)
{
    if (is_current_thread_main()) {
        try {
            work();
        } catch (const VeyraFailure&) {
            ClassFactory::end_process();
        }
        return true;
    }
    // The item itself reports its end, so a batch that ran before it was posted cannot release
    // the sender early.
    auto item = std::make_shared<SentItem>();
    {
        std::lock_guard lock(work_mutex_);
        if (refusing_)
            throw MainThreadClosed();
        senders_.push_back(item);
    }
    post_work_to_main_thread([this, item, work = std::move(work)] {
        {
            std::lock_guard lock(work_mutex_);
            if (item->state != SentItem::Queued)
                return; // refused or withdrawn: its sender no longer waits, and what it refers to may be gone
            item->state = SentItem::Running;
        }
        std::exception_ptr error;
        try {
            work();
        } catch (const VeyraFailure&) {
            throw; // ends the process; its sender waits for the end
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(work_mutex_);
        item->state = SentItem::Done;
        item->error = error;
    });
    std::exception_ptr error;
    {
        std::unique_lock lock(work_mutex_);
        const auto ended = [&] { return item->state == SentItem::Done || item->state == SentItem::Refused; };
        if (!give_up) {
            work_done_.wait(lock, ended);
        } else if (!work_done_.wait_until(lock, *give_up, ended)) {
            // Running work ends on its own; what it raises then has no one to go to.
            if (item->state == SentItem::Queued)
                item->state = SentItem::Withdrawn;
            senders_.remove(item);
            return false;
        }
        senders_.remove(item);
        // Taken out under the lock, so that only this thread ever releases the exception.
        error = item->state == SentItem::Refused ? std::make_exception_ptr(MainThreadClosed()) : std::move(item->error);
    }
    if (error)
        std::rethrow_exception(error);
    return true;
}

void BaseService::refuse_sent_work(bool refuse)
{
    {
        std::lock_guard lock(work_mutex_);
        refusing_ = refuse;
        if (refuse)
            for (const auto& item : senders_)
                if (item->state == SentItem::Queued)
                    item->state = SentItem::Refused;
    }
    work_done_.notify_all();
}

bool BaseService::is_current_thread_main()
{
    return std::this_thread::get_id() == main_thread_id_;
}

void BaseService::set_current_queue_id(unsigned id)
{
    command_queue_->set_current_queue_id(id);
}

void BaseService::execute_current_queue(std::shared_ptr<Renderer> renderer)
{
    request_update_ = false;
    command_queue_->execute_current_queue(std::move(renderer));
}

void BaseService::post_to_current_queue(const RendererFunction& function)
{
    command_queue_->post_to_current_queue(function);
}

bool BaseService::get_request_update()
{
    return request_update_.load();
}

void BaseService::set_request_update()
{
    request_update_ = true;
    command_queue_->wake();
}

void BaseService::post_destructor_to_renderer(const RendererFunction& function)
{
    command_queue_->post_destructor(function);
}

void BaseService::execute_destructors_in_render_thread(std::shared_ptr<Renderer> renderer)
{
    command_queue_->execute_destructors_in_render_thread(std::move(renderer));
}

void BaseService::rest_render_loop(std::chrono::milliseconds bound)
{
    if (!request_update_)
        command_queue_->rest(bound);
}

void BaseService::wake_render_loop()
{
    command_queue_->wake();
}

Results BaseService::autostart_playlists()
{
    const auto information = ClassFactory::instance_system_information();
    if (!information || !information->has_polled_monitors())
        return Failure;

    // The first stored entry of each head index.
    std::map<unsigned, SettingsPlaylist> entries;
    for (const auto& entry : ClassFactory::instance_settings()->document().autostart_playlists())
        if (entry.head_index())
            entries.emplace(*entry.head_index(), entry);

    unsigned count = 0;
    information->monitor_count(count);
    bool first_claimed = false;
    bool orchestration_joined = false;
    for (unsigned i = 0; i < count; ++i) {
        bool made = false;
        if (information->monitor_is_made_by_veyra(i, made, false) != Completion || !made)
            continue;
        unsigned key = i;
        if (!first_claimed && entries.count(ISystemInformation::kFirstMakerDisplay)) {
            first_claimed = true;
            key = ISystemInformation::kFirstMakerDisplay;
        }
        const auto found = entries.find(key);
        if (found == entries.end())
            continue;
        if (!orchestration_joined) {
            const auto orchestration = autostart_orchestration();
            orchestration->initialize(L"autostart");
            orchestration->addref_client();
            orchestration_joined = true;
        }
        start_autostart_playback(static_cast<int>(i), key, found->second.name(), found->second.playlist());
    }
    return Completion;
}
