#include "servers/NngLoopbackHosts.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "servers/LoopbackHost.h"

namespace {

constexpr auto kStopWait = std::chrono::seconds(2);
constexpr size_t kRelayBuffer = 16 * 1024;

struct Relay;

} // namespace

// What the handlers and relays share; outlives the server's hold while relays run.
struct NngLoopbackHosts::Shared {
    nng_http_client* client = nullptr; // to the listener, made once
    std::string listener_host;         // "127.0.0.1:<port>", the Host the listener takes
    std::mutex mutex;
    std::condition_variable ended;
    std::set<Relay*> relays; // guarded by mutex
    bool stopping = false;   // guarded by mutex

    ~Shared()
    {
        if (client)
            nng_http_client_free(client);
    }
};

namespace {

using Shared = NngLoopbackHosts::Shared;

// One page's connection joined to ours. Three participants end it: the set-up (connect, then
// send the rewritten upgrade), then the two directions; the last to end frees it.
struct Relay {
    enum class Stage { Connecting, Sending };
    struct Direction {
        Relay* relay = nullptr;
        nng_aio* aio = nullptr;
        bool writing = false;
        std::array<char, kRelayBuffer> buffer{};
        nng_http_conn* from() const { return this == &relay->up ? relay->outside : relay->inside; }
        nng_http_conn* to() const { return this == &relay->up ? relay->inside : relay->outside; }
    };

    std::shared_ptr<Shared> shared;
    nng_http_conn* outside = nullptr; // the page's, taken from the server
    nng_http_conn* inside = nullptr;  // ours to the listener
    nng_http_req* request = nullptr;  // the page's upgrade, ours since the take-over
    nng_aio* setup = nullptr;
    Stage stage = Stage::Connecting;
    Direction up;   // page to listener
    Direction down; // listener to page

    std::mutex mutex;
    int participants = 1; // guarded by mutex
    bool closing = false; // guarded by mutex

    // Ends one participant (lock held); the last one disposes of the relay.
    void end(std::unique_lock<std::mutex>& lock)
    {
        closing = true;
        abort_all();
        const bool last = --participants == 0;
        lock.unlock();
        if (last)
            dispose();
    }
    void abort_all()
    {
        for (nng_aio* aio : {setup, up.aio, down.aio})
            nng_aio_abort(aio, NNG_ECLOSED);
    }
    void dispose()
    {
        if (outside)
            nng_http_conn_close(outside);
        if (inside)
            nng_http_conn_close(inside);
        nng_http_req_free(request);
        {
            // Out of the set first: a stop that holds the mutex aborts the aios of the relays
            // in it, and these are about to go. From inside a callback an aio can only be
            // reaped, not freed.
            std::lock_guard lock(shared->mutex);
            shared->relays.erase(this);
            for (nng_aio* aio : {setup, up.aio, down.aio})
                nng_aio_reap(aio);
        }
        shared->ended.notify_all();
        delete this;
    }

    // A relay that never started: nothing of nng's has called back.
    void discard()
    {
        for (nng_aio* aio : {setup, up.aio, down.aio})
            if (aio)
                nng_aio_free(aio);
        delete this;
    }

    void read(Direction& direction)
    {
        nng_iov iov{direction.buffer.data(), direction.buffer.size()};
        nng_aio_set_iov(direction.aio, 1, &iov);
        direction.writing = false;
        nng_http_conn_read(direction.from(), direction.aio);
    }

    static void on_setup(void* argument)
    {
        auto* relay = static_cast<Relay*>(argument);
        std::unique_lock lock(relay->mutex);
        const int result = nng_aio_result(relay->setup);
        if (result == 0 && relay->stage == Stage::Connecting)
            relay->inside = static_cast<nng_http_conn*>(nng_aio_get_output(relay->setup, 0));
        if (result != 0 || relay->closing)
            return relay->end(lock);
        if (relay->stage == Stage::Connecting) {
            relay->stage = Stage::Sending;
            return nng_http_conn_write_req(relay->inside, relay->request, relay->setup);
        }
        // The set-up hands over to the two directions.
        ++relay->participants;
        relay->read(relay->up);
        relay->read(relay->down);
    }

    static void on_direction(void* argument)
    {
        auto& direction = *static_cast<Direction*>(argument);
        Relay& relay = *direction.relay;
        std::unique_lock lock(relay.mutex);
        const size_t count = nng_aio_count(direction.aio);
        if (nng_aio_result(direction.aio) != 0 || relay.closing || (!direction.writing && count == 0))
            return relay.end(lock);
        if (direction.writing)
            return relay.read(direction);
        nng_iov iov{direction.buffer.data(), count};
        nng_aio_set_iov(direction.aio, 1, &iov);
        direction.writing = true;
        nng_http_conn_write_all(direction.to(), direction.aio);
    }

    // Made for a taken-over connection; false (nothing kept) when nng has no aio for it.
    static bool start(std::shared_ptr<Shared> shared, nng_http_conn* outside, nng_http_req* request)
    {
        auto* relay = new Relay;
        relay->shared = std::move(shared);
        relay->outside = outside;
        relay->request = request;
        relay->up.relay = relay;
        relay->down.relay = relay;
        if (nng_aio_alloc(&relay->setup, on_setup, relay) != 0 ||
            nng_aio_alloc(&relay->up.aio, on_direction, &relay->up) != 0 ||
            nng_aio_alloc(&relay->down.aio, on_direction, &relay->down) != 0) {
            relay->discard();
            return false;
        }
        bool admitted = false;
        {
            std::lock_guard lock(relay->shared->mutex);
            admitted = !relay->shared->stopping;
            if (admitted)
                relay->shared->relays.insert(relay);
        }
        if (!admitted) {
            relay->discard(); // the caller still owns what it passed
            return false;
        }
        nng_http_req_set_header(request, "Host", relay->shared->listener_host.c_str());
        nng_http_client_connect(relay->shared->client, relay->setup);
        return true;
    }
};

// The handler of the other loopback names: input 0 is the request, 2 the connection.
void on_upgrade(nng_aio* aio)
{
    auto* request = static_cast<nng_http_req*>(nng_aio_get_input(aio, 0));
    auto* handler = static_cast<nng_http_handler*>(nng_aio_get_input(aio, 1));
    auto* conn = static_cast<nng_http_conn*>(nng_aio_get_input(aio, 2));
    const auto& shared = *static_cast<std::shared_ptr<Shared>*>(nng_http_handler_get_data(handler));
    const char* host = nng_http_req_get_header(request, "Host");
    // nng's match of a name also takes "localhost." and the like: the Host rule decides.
    if (!host || !is_loopback_host(host)) {
        nng_http_res* refusal = nullptr;
        if (const int result = nng_http_res_alloc_error(&refusal, NNG_HTTP_STATUS_NOT_FOUND); result != 0)
            return nng_aio_finish(aio, result);
        nng_aio_set_output(aio, 0, refusal);
        return nng_aio_finish(aio, 0);
    }
    if (const int result = nng_http_hijack(conn); result != 0)
        return nng_aio_finish(aio, result);
    nng_aio_set_output(aio, 0, nullptr);
    nng_aio_finish(aio, 0);
    if (!Relay::start(shared, conn, request)) {
        nng_http_conn_close(conn);
        nng_http_req_free(request);
    }
}

void free_handler_data(void* data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

// The loopback names nng would not match for a listener on `hostname`.
std::vector<std::string> other_loopback_names(const std::string& hostname)
{
    std::vector<std::string> names;
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (hostname != name && "[" + hostname + "]" != name)
            names.emplace_back(name);
    return names;
}

} // namespace

int NngLoopbackHosts::start(const std::string& url)
{
    stop();
    nng_url* parsed = nullptr;
    int result = nng_url_parse(&parsed, url.c_str());
    if (result == 0)
        result = nng_http_server_hold(&server_, parsed);
    nng_sockaddr bound{};
    if (result == 0)
        result = nng_http_server_get_addr(server_, &bound);
    if (result == 0 && bound.s_family != NNG_AF_INET)
        result = NNG_ENOTSUP;
    shared_ = std::make_shared<Shared>();
    if (result == 0) {
        shared_->listener_host = "127.0.0.1:" + std::to_string(ntohs(bound.s_in.sa_port));
        nng_url* inside = nullptr;
        result = nng_url_parse(&inside, ("http://" + shared_->listener_host).c_str());
        if (result == 0) {
            result = nng_http_client_alloc(&shared_->client, inside);
            nng_url_free(inside);
        }
    }
    for (const auto& name : result == 0 ? other_loopback_names(parsed->u_hostname) : std::vector<std::string>{}) {
        nng_http_handler* handler = nullptr;
        result = nng_http_handler_alloc(&handler, parsed->u_path, on_upgrade);
        if (result != 0)
            break;
        auto* data = new std::shared_ptr<Shared>(shared_);
        if ((result = nng_http_handler_set_data(handler, data, free_handler_data)) != 0)
            delete data;
        if (result == 0)
            result = nng_http_handler_set_host(handler, name.c_str());
        if (result == 0)
            result = nng_http_server_add_handler(server_, handler);
        if (result != 0) {
            nng_http_handler_free(handler);
            break;
        }
        handlers_.push_back(handler);
    }
    if (parsed)
        nng_url_free(parsed);
    if (result != 0)
        stop();
    return result;
}

void NngLoopbackHosts::stop()
{
    for (nng_http_handler* handler : handlers_) {
        nng_http_server_del_handler(server_, handler);
        nng_http_handler_free(handler);
    }
    handlers_.clear();
    if (server_)
        nng_http_server_release(server_);
    server_ = nullptr;
    if (!shared_)
        return;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    for (Relay* relay : shared_->relays) {
        std::lock_guard relay_lock(relay->mutex);
        relay->closing = true;
        relay->abort_all();
    }
    // A relay ends once nng has called back every aio it aborted.
    if (shared_->ended.wait_for(lock, kStopWait, [&] { return shared_->relays.empty(); })) {
        // Now, while nng lives: a relay's last reference may go only after nng has ended.
        if (shared_->client)
            nng_http_client_free(shared_->client);
        shared_->client = nullptr;
    }
    lock.unlock();
    shared_.reset();
}
