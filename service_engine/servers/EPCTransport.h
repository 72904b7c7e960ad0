#pragma once
// The one shape of every transport kind: its servers by endpoint text, made on demand, with
// the kind's own answers to polling and teardown.
//
// Threads: create_server (main thread) holds the mutex through the server's final_construct,
// so a final_construct must never wait for the IPC poller; poll_communications runs on the
// IPC poller; teardown_process on the thread that tears the process down.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "servers/IEPCServer.h"
#include "servers/IExtraProcessCommunication.h"

struct TransportAnswers {
    // True: the bitwise OR of the servers' polls, or 9 once torn down. False: `poll_answer`.
    bool polls_servers = false;
    Results poll_answer = NotImplemented;
    // True: teardown only marks the transport torn down; the servers go with the transport.
    // False: every server is torn down and dropped.
    bool keeps_servers = false;
    Results teardown_answer = Completion;
};

inline TransportAnswers nng_transport_answers() { return {true, Completion, true, InTeardown}; }
inline TransportAnswers http_transport_answers() { return {false, NotImplemented, false, Completion}; }
inline TransportAnswers websocket_transport_answers() { return {false, Aborted, false, NotImplemented}; }

// `Server` is constructed from the endpoint text and has `int final_construct()` (0: started);
// the map holds it as `Stored` (IEPCServer, or the concrete type where the kind needs it).
template <class Server, class Stored = IEPCServer>
class EPCTransport : public IExtraProcessCommunication {
public:
    using Maker = std::function<std::shared_ptr<Server>(const std::string& endpoint)>;

    explicit EPCTransport(TransportAnswers answers, Maker maker = {})
        : answers_(answers), maker_(std::move(maker))
    {
    }

    // 0 with the endpoint's server (made and started at the first call); 2 with `server` empty
    // when it did not start: nothing is kept, and a later call tries again.
    Results create_server(const std::string& endpoint, std::shared_ptr<IEPCServer>& server) override
    {
        std::lock_guard lock(mutex_);
        server.reset();
        auto found = servers_.find(endpoint);
        if (found == servers_.end()) {
            std::shared_ptr<Server> made;
            if (maker_)
                made = maker_(endpoint);
            else if constexpr (std::is_constructible_v<Server, const std::string&>)
                made = std::make_shared<Server>(endpoint);
            if (!made || made->final_construct() != 0)
                return Failure;
            found = servers_.emplace(endpoint, std::shared_ptr<Stored>(std::move(made))).first;
        }
        server = found->second;
        return Completion;
    }

    Results poll_communications() override
    {
        if (!answers_.polls_servers)
            return answers_.poll_answer;
        if (torn_down_)
            return InTeardown;
        std::lock_guard lock(mutex_);
        int answer = Completion;
        for (const auto& [endpoint, server] : servers_)
            answer |= server->poll_communications();
        return static_cast<Results>(answer);
    }

    Results teardown_process() override
    {
        if (answers_.keeps_servers) {
            torn_down_ = true;
            return answers_.teardown_answer;
        }
        std::map<std::string, std::shared_ptr<Stored>> servers;
        {
            std::lock_guard lock(mutex_);
            servers.swap(servers_);
        }
        for (const auto& [endpoint, server] : servers)
            server->teardown_process();
        return answers_.teardown_answer;
    }

    // The server stored for the endpoint, or empty.
    std::shared_ptr<Stored> find_server(const std::string& endpoint)
    {
        std::lock_guard lock(mutex_);
        const auto found = servers_.find(endpoint);
        return found == servers_.end() ? nullptr : found->second;
    }
    size_t server_count()
    {
        std::lock_guard lock(mutex_);
        return servers_.size();
    }

private:
    const TransportAnswers answers_;
    const Maker maker_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Stored>> servers_; // guarded by mutex_
    std::atomic<bool> torn_down_{false};
};
