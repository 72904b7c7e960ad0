#include "servers/NNGServer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "core/CrashReporter.h"
#include "core/ProcessEnding.h"
#include "core/ProcessLogger.h"
#include "core/ProcessUsageTracker.h"
#include "core/TerminalNotice.h"
#include "core/UsageTracker.h"
#include "displays/DeviceTables.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"
#include "servers/LoopbackHost.h"
#include "servers/NngHandles.h"
#include "servers/NngLoopbackHosts.h"
#include "servers/Response.h"

int NNGServer::nng_refs_ = 0;
std::mutex NNGServer::nng_refs_mutex_;

namespace {

void log(ILogger::Level level, const std::string& text)
{
    if (const auto logger = process_logger())
        logger->log_message(level, text);
}

constexpr auto kTeardownWait = std::chrono::seconds(2);
// A client that does not read its replies has this long to take one before it is dropped.
constexpr nng_duration kSendTimeoutMs = 1000;

} // namespace

// Thread: the receive thread, the IPC poller, nng's pipe callbacks and teardown.
// Lock order: pipe_mutex before message_mutex (pipe callbacks); message_mutex before
// reply_mutex (the poller). The receive thread holds one of them at a time, and never while
// a Message is built, so a command waiting for the main thread blocks no poll.
struct NNGServer::State {
    const std::string url;
    const std::size_t receive_limit;
    NngSocket socket;

    std::mutex message_mutex;
    std::shared_ptr<Message> pending;                          // guarded by message_mutex
    int current_pipe = 0;                                      // guarded by message_mutex; 0: the pipe went
    std::map<int, std::shared_ptr<NNGClient>> clients;         // guarded by message_mutex
    std::map<std::string, std::chrono::system_clock::time_point> connect_times; // guarded by message_mutex
    std::set<int> dropped_pipes; // guarded by message_mutex: closed for not reading, until nng removes them

    std::mutex pipe_mutex;

    std::mutex reply_mutex;
    std::condition_variable reply_ready; // the hand-over, and shutdown
    std::shared_ptr<Response> reply;     // guarded by reply_mutex
    bool handed = false;                 // guarded by reply_mutex: the poller is done with `pending`
    bool shutdown = false;               // guarded by reply_mutex
    bool ended = false;                  // guarded by reply_mutex: the receive thread returned
    bool receiving = false;              // guarded by reply_mutex: waiting for a request

    std::atomic<bool> listening{false};
    std::atomic<bool> listen_failed{false};
    NngLoopbackHosts loopback_hosts; // receive thread: a ws endpoint's other loopback names
    std::string served_url;          // receive thread: the URL with the port bound

    // What the terminal's line calls this endpoint.
    const char* listen_name() const { return url.rfind("ipc", 0) == 0 ? "IPC" : "legacy"; }

    State(std::string url_in, std::size_t limit) : url(std::move(url_in)), receive_limit(limit) {}
    ~State() { socket.close(); } // before the locks the pipe callbacks take go

    void run();
    void serve_every_loopback_name();
    void serve_one(NngMessage& received);
    void send_reply(nng_pipe pipe, const Response& answer);
    Results poll();
    void pipe_added(nng_pipe pipe);
    void pipe_removed(int pipe_id, nng_sockaddr address);
    // False once shutdown is set; else marks the thread as waiting for a request.
    bool begin_receive()
    {
        std::lock_guard lock(reply_mutex);
        receiving = !shutdown;
        return receiving;
    }
    void end_receive()
    {
        std::lock_guard lock(reply_mutex);
        receiving = false;
    }
};

namespace {

void on_pipe_added(nng_pipe pipe, nng_pipe_ev, void* state)
{
    static_cast<NNGServer::State*>(state)->pipe_added(pipe);
}

void on_pipe_removed(nng_pipe pipe, nng_pipe_ev, void* state)
{
    nng_sockaddr address{};
    if (nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &address) != 0)
        address.s_family = NNG_AF_UNSPEC;
    static_cast<NNGServer::State*>(state)->pipe_removed(nng_pipe_id(pipe), address);
}

} // namespace

void NNGServer::State::pipe_added(nng_pipe pipe)
{
    if (url.rfind("ws", 0) != 0)
        return;
    // Every pipe of a ws endpoint is a WebSocket; a page of another site names its own host.
    // (nng's HTTP layer already answers 404 to a Host that is no loopback name; this holds
    // whatever the listening URL names.)
    char* host = nullptr;
    const bool known = nng_pipe_get_string(pipe, NNG_OPT_WS_REQUEST_HEADER "Host", &host) == 0;
    bool allowed = known && is_loopback_host(host);
    if (host)
        nng_strfree(host);
    // nng has answered the upgrade by now: a refused page sees its connection closed.
    char* origin = nullptr;
    if (allowed && nng_pipe_get_string(pipe, NNG_OPT_WS_REQUEST_HEADER "Origin", &origin) == 0) {
        allowed = process_admits_origin(std::string_view(origin));
        nng_strfree(origin);
    }
    if (!allowed)
        nng_pipe_close(pipe);
}

void NNGServer::State::serve_every_loopback_name()
{
    if (url.rfind("ws://", 0) != 0)
        return;
    if (const int result = loopback_hosts.start(served_url); result != 0)
        log(ILogger::Error, "NNGServer: Only the URL's own Host is served on " + url + ": " + nng_error_text(result));
}

void NNGServer::State::run()
{
    // Set-up failures surface as a failed listen.
    if (socket.open_rep() == 0) {
        nng_pipe_notify(socket.get(), NNG_PIPE_EV_ADD_PRE, on_pipe_added, this);
        nng_pipe_notify(socket.get(), NNG_PIPE_EV_REM_POST, on_pipe_removed, this);
        nng_socket_set_ms(socket.get(), NNG_OPT_RECVTIMEO, 1000);
        nng_socket_set_ms(socket.get(), NNG_OPT_SENDTIMEO, kSendTimeoutMs);
    }
    if (nng_listen_bounded(socket.get(), url, receive_limit, served_url) != 0) {
        log(ILogger::Critical, "NNGServer: Could not listen on URL  " + url + "!");
        listen_failed = true;
        log(ILogger::Critical, "NNGServer: Are you running two instances at the same time?");
        ::listen_failed(listen_name(), "Veyra Kavrin: no legacy channel on " + url + ": could not listen" +
                                           (url.rfind("ws", 0) == 0 ? " (see \"legacy_websocket_port\" in settings.json)" : ""));
    } else {
        log(ILogger::Info, "NNGServer: Listening for messages on " + served_url);
        listen_served(listen_name(), served_url);
        serve_every_loopback_name();
        listening = true;
        NngMessage received;
        while (begin_receive()) {
            const int result = received.receive(socket.get());
            end_receive();
            if (result == NNG_ETIMEDOUT)
                continue;
            if (result == NNG_ECLOSED)
                break;
            if (result != 0) {
                log(ILogger::Error, "NNGServer: Receive failed: " + nng_error_text(result));
                continue;
            }
            serve_one(received);
            received.reset();
        }
        loopback_hosts.stop();
        listening = false;
    }
    socket.close();
    std::lock_guard lock(reply_mutex);
    ended = true;
    reply_ready.notify_all();
}

void NNGServer::State::serve_one(NngMessage& received)
{
    const nng_pipe pipe = received.pipe();
    nng_sockaddr address{};
    if (const int result = nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &address); result != 0) {
        log(ILogger::Error, "NNGServer: Could not read the pipe's address: " + nng_error_text(result));
        address.s_family = NNG_AF_UNSPEC;
    }
    if (address.s_family == NNG_AF_INPROC)
        return; // in-process peers get no reply
    const int pipe_id = nng_pipe_id(pipe);
    std::shared_ptr<NNGClient> client;
    {
        std::lock_guard lock(message_mutex);
        current_pipe = pipe_id;
        if (const auto found = clients.find(pipe_id); found != clients.end()) {
            client = found->second;
            client->first_message = false;
            log(ILogger::Info, "NNGServer: Another message from existing client (pipeid: " + std::to_string(pipe_id) +
                                   ", appid: " + client->appid + ")");
        } else {
            client = std::make_shared<NNGClient>();
            log(ILogger::Info, "NNGServer: First message from new client (pipeid: " + std::to_string(pipe_id) +
                                   ", appid: " + client->appid + ")");
        }
    }
    {
        std::lock_guard lock(reply_mutex);
        handed = false;
        reply.reset();
    }
    // Built without a lock: its window steps may wait for the main thread.
    auto message = std::make_shared<Message>(received.body(), received.length(), address, client);
    {
        std::lock_guard lock(message_mutex);
        pending = std::move(message);
    }
    std::shared_ptr<Response> answer;
    {
        std::unique_lock lock(reply_mutex);
        reply_ready.wait(lock, [&] { return handed || shutdown; });
        if (!handed)
            return; // shutting down: the parked message is dropped with the server
        answer = std::move(reply);
        handed = false;
    }
    if (answer)
        send_reply(pipe, *answer);
}

// The one receive thread must not wait on a client that does not read: a reply that cannot
// go out within the bound is dropped with its pipe, and so are the replies to the requests it
// sent before nng has removed it (nng would wait for the pipe again), without another word.
void NNGServer::State::send_reply(nng_pipe pipe, const Response& answer)
{
    const int pipe_id = nng_pipe_id(pipe);
    {
        std::lock_guard lock(message_mutex);
        if (dropped_pipes.count(pipe_id))
            return;
    }
    const auto& bytes = answer.getView();
    const int result = nng_send(socket.get(), const_cast<unsigned char*>(bytes.data()), bytes.size(), 0);
    if (result == 0 || result == NNG_ECLOSED)
        return;
    log(ILogger::Warning, "NNGServer: Could not send the reply (pipeid: " + std::to_string(pipe_id) +
                              "): " + nng_error_text(result) + "; closing that connection");
    {
        // Only a pipe nng has not removed yet: its removal forgets the id, and one that went
        // during the wait (its client is no longer kept) would stay in the set for good.
        std::lock_guard lock(message_mutex);
        if (clients.count(pipe_id))
            dropped_pipes.insert(pipe_id);
    }
    nng_pipe_close(pipe);
}

Results NNGServer::State::poll()
{
    if (listen_failed || !listening)
        return Failure;
    std::unique_lock message_lock(message_mutex);
    if (!pending) {
        // Pipe callbacks take the pipe lock first: release ours before waiting out one.
        message_lock.unlock();
        std::lock_guard pipe_lock(pipe_mutex);
        return Completion;
    }
    std::shared_ptr<Response> answer;
    if (current_pipe == 0) {
        log(ILogger::Critical, "NNGServer: Message is coming from disconnected client!");
    } else {
        if (!clients.count(current_pipe)) {
            const auto& appid = pending->client->appid;
            bool known = false;
            for (const auto& [id, client] : clients)
                known = known || client->appid == appid;
            if (!known) {
                log(ILogger::Info, "NNGServer: Client connected with appid: " + appid);
                connect_times[appid] = std::chrono::system_clock::now();
            }
            clients[current_pipe] = pending->client;
        }
        const MSG_error error = NNGServer::process(pending, clients[current_pipe]);
        try {
            answer = std::make_shared<Response>(error, pending);
        } catch (const std::exception& failure) {
            log(ILogger::Error, std::string("NNGServer: The reply could not be built: ") + failure.what());
            answer = std::make_shared<Response>(MSG_error_bad_command, nullptr);
        }
    }
    pending.reset();
    std::lock_guard reply_lock(reply_mutex);
    reply = std::move(answer);
    handed = true;
    reply_ready.notify_all();
    return Completion;
}

void NNGServer::State::pipe_removed(int pipe_id, nng_sockaddr address)
{
    std::lock_guard pipe_lock(pipe_mutex);
    std::lock_guard message_lock(message_mutex);
    if (address.s_family == NNG_AF_INPROC)
        return;
    if (const auto found = clients.find(pipe_id); found != clients.end()) {
        const auto client = found->second;
        clients.erase(found);
        bool others = false;
        for (const auto& [id, other] : clients)
            others = others || other->appid == client->appid;
        if (!others) {
            std::chrono::system_clock::time_point since{};
            if (const auto time = connect_times.find(client->appid); time != connect_times.end()) {
                since = time->second;
                connect_times.erase(time);
            }
            const int seconds = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - since).count());
            bool found_display = false;
            std::string device_type, monitor_name;
            if (const auto information = process_system_information()) {
                unsigned count = 0;
                information->monitor_count(count);
                for (unsigned index = 0; index < count && !found_display; ++index) {
                    bool made = false;
                    if (information->monitor_is_made_by_veyra(index, made, false) != Completion || !made)
                        continue;
                    found_display = true;
                    QVTHWVersion version = thirdparty;
                    if (information->monitor_hw(index, version) != Completion || version < 0 ||
                        version >= QVTHWVersionCount)
                        version = thirdparty;
                    device_type = QVTHWVersionNames[version];
                    information->monitor_name(index, monitor_name, false);
                }
            }
            log(ILogger::Info, "NNGServer: Client disconnected with appid: " + client->appid);
            if (found_display)
                if (const auto tracker = process_usage_tracker())
                    tracker->track_event(device_type, monitor_name, client->appid, seconds);
        }
    }
    dropped_pipes.erase(pipe_id);
    if (pipe_id == current_pipe)
        current_pipe = 0;
}

NNGServer::NNGServer(const std::string& url, std::size_t receive_limit)
    : state_(std::make_shared<State>(url, receive_limit))
{
    std::lock_guard lock(nng_refs_mutex_);
    ++nng_refs_;
}

NNGServer::~NNGServer()
{
    try {
        teardown_process();
    } catch (...) {
    }
}

int NNGServer::final_construct()
{
    if (thread_.joinable() || torn_down_)
        return Failure;
    listen_begun(state_->listen_name());
    thread_ = std::thread([state = state_] {
        crash_reporter::on_thread_start();
        state->run();
    });
    return Completion;
}

Results NNGServer::poll_communications() { return state_->poll(); }

std::size_t NNGServer::dropped_pipe_count() const
{
    std::lock_guard lock(state_->message_mutex);
    return state_->dropped_pipes.size();
}

Results NNGServer::teardown_process()
{
    if (std::exchange(torn_down_, true))
        return Completion;
    bool ended = true;
    if (thread_.joinable()) {
        bool idle = false;
        {
            std::lock_guard lock(state_->reply_mutex);
            state_->shutdown = true;
            idle = state_->receiving;
            state_->reply_ready.notify_all();
        }
        // An idle thread is woken by the close; one serving a request finishes it first.
        if (idle)
            state_->socket.close();
        std::unique_lock lock(state_->reply_mutex);
        ended = state_->reply_ready.wait_for(lock, kTeardownWait, [&] { return state_->ended; });
    }
    state_->socket.close();
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else {
            log(ILogger::Error, "NNGServer: The receive thread of " + state_->url +
                                    " did not end within 2 s; teardown goes on without it");
            thread_.detach(); // still inside a command's main-thread work; it holds the state
        }
    }
    std::lock_guard lock(nng_refs_mutex_);
    // nng's global state goes only when nothing can still be in nng: not with a receive thread
    // left running, and not while the process ends (it exits next, and what is still closing
    // inside nng, a relay or a pipe in its reaper, would unlock mutexes freed under it).
    if (--nng_refs_ == 0 && ended && !process_ending())
        nng_fini();
    return Completion;
}

MSG_error NNGServer::process(const std::shared_ptr<Message>& message, const std::shared_ptr<NNGClient>& client)
{
    if (message->error != MSG_error_none)
        return message->error;
    if (message->command == MSG_init && client && !client->first_message)
        return MSG_error_init_too_late;
    if (message->command == MSG_no_command) {
        log(ILogger::Warning, "NNGServer: Unrecognized command.");
        return MSG_error_bad_command;
    }
    return MSG_error_none;
}
