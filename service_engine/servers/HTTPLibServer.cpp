#include "servers/HTTPLibServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/Settings.h"
#include "orchestration/VerbAtlas.h"
#include "servers/JsonBody.h"
#include "servers/LoopbackHost.h"
#include "servers/RestRoute.h"
#include "shell/ClassFactory.h"

namespace {

constexpr size_t kMaxBodyBytes = size_t(1) << 20;
constexpr size_t kConnectionThreads = 8;

// Lets teardown see whether the listening socket is still open, so it never stops twice.
class Listener : public httplib::Server {
public:
    bool socket_open() const { return svr_sock_ != INVALID_SOCKET; }
};

// Admits one holder at a time, in the order they arrived.
class FifoGate {
public:
    class Pass {
    public:
        explicit Pass(FifoGate& gate) : gate_(gate)
        {
            std::unique_lock lock(gate_.mutex_);
            const uint64_t ticket = gate_.next_++;
            gate_.turn_.wait(lock, [&] { return gate_.serving_ == ticket; });
            gate_.holding_ = true;
        }
        ~Pass()
        {
            {
                std::lock_guard lock(gate_.mutex_);
                gate_.holding_ = false;
                ++gate_.serving_;
            }
            gate_.turn_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        FifoGate& gate_;
    };

    // Holders that arrived and are not yet admitted.
    size_t waiting()
    {
        std::lock_guard lock(mutex_);
        return next_ - serving_ - (holding_ ? 1 : 0);
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    bool holding_ = false; // guarded by mutex_
    uint64_t next_ = 0;    // guarded by mutex_
    uint64_t serving_ = 0; // guarded by mutex_
};

std::wstring widen_ascii(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

void log_line(const std::shared_ptr<ILogger>& logger, ILogger::Level level, const std::string& text)
{
    if (logger)
        logger->log_message(level, text);
}

} // namespace

HttpServerSeams HttpServerSeams::process()
{
    return {[] { return ClassFactory::instance_verb_atlas(); }, [] { return ClassFactory::instance_logger(); },
            [] { return ClassFactory::instance_settings()->get_rest_port(); }};
}

struct HTTPLibServer::State {
    explicit State(HttpServerSeams s) : seams(std::move(s)) {}
    HttpServerSeams seams;
    Listener server;
    FifoGate gate;
    std::thread listen_thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool listen_done = false; // guarded by mutex
    unsigned port = 0;

    void handle(const RestRoute& route, const httplib::Request& request, httplib::Response& response);
};

void HTTPLibServer::State::handle(const RestRoute& route, const httplib::Request& request, httplib::Response& response)
{
    crash_reporter::on_thread_start(); // the connection threads are the HTTP library's own
    const FifoGate::Pass pass(gate);
    if (route.body == RestRoute::Nothing)
        return;
    VariantMap params;
    VariantMap results;
    if (route.body == RestRoute::Tokenised) {
        const JsonBody body = json_tokenize(request.body);
        if (const std::string problem = json_body_problem(body); !problem.empty()) {
            log_line(seams.logger(), ILogger::Warning, std::string("HTTPLibServer: ") + route.path + problem);
            return;
        }
        if (!route.build(body, params))
            return;
    }
    if (const auto atlas = seams.atlas())
        atlas->execute(widen_ascii(route.verb), params, results);
    if (const auto logger = seams.logger())
        log_info_httplib_endpoint(*logger, route.path, params, results);
    map_param_response_to_rest(results, response);
}

HTTPLibServer::HTTPLibServer(const std::string& endpoint, HttpServerSeams seams)
    : endpoint_(endpoint), state_(std::make_unique<State>(std::move(seams)))
{
}

HTTPLibServer::~HTTPLibServer() { teardown_process(); }

void HTTPLibServer::add_rest_endpoints()
{
    State* state = state_.get();
    for (const RestRoute& route : rest_routes())
        state->server.Put(route.path, [state, &route](const httplib::Request& request, httplib::Response& response) {
            state->handle(route, request, response);
        });
}

int HTTPLibServer::final_construct()
{
    State& s = *state_;
    const unsigned port = s.seams.port();
    const auto logger = s.seams.logger();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (port > 65535) {
        log_line(logger, ILogger::Error, "HTTPLibServer: could not listen on " + address);
        return Failure;
    }
    // SO_REUSEADDR only: with SO_REUSEPORT another process could share the port.
    s.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Replies go out at once rather than waiting for the client's acknowledgement.
    s.server.set_tcp_nodelay(true);
    s.server.set_payload_max_length(kMaxBodyBytes);
    s.server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
    s.server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        if (!request.has_header("Host") || !is_loopback_host(request.get_header_value("Host"))) {
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_header("Access-Control-Allow-Headers",
                            "Origin, X-Requested-With, baggage, sentry-trace, Content-Type, Accept");
        response.set_header("Access-Control-Allow-Methods", "PUT, POST, GET, DELETE, OPTIONS");
        response.status = 200;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    add_rest_endpoints();

    bool bound = false;
    if (port == 0) {
        const int any = s.server.bind_to_any_port("127.0.0.1");
        bound = any > 0;
        s.port = bound ? static_cast<unsigned>(any) : 0;
    } else {
        bound = s.server.bind_to_port("127.0.0.1", static_cast<int>(port));
        s.port = bound ? port : 0;
    }
    if (!bound) {
        log_line(logger, ILogger::Error, "HTTPLibServer: could not listen on " + address);
        return Failure;
    }
    s.listen_thread = std::thread([&s] {
        crash_reporter::on_thread_start();
        s.server.listen_after_bind();
        {
            std::lock_guard lock(s.mutex);
            s.listen_done = true;
        }
        s.changed.notify_all();
    });
    {
        std::unique_lock lock(s.mutex);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!s.server.is_running() && !s.listen_done && std::chrono::steady_clock::now() < give_up)
            s.changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (!s.server.is_running()) {
        teardown_process();
        log_line(logger, ILogger::Error, "HTTPLibServer: could not listen on " + address);
        return Failure;
    }
    log_line(logger, ILogger::Info, "HTTPLibServer: listening on 127.0.0.1:" + std::to_string(s.port));
    return Completion;
}

Results HTTPLibServer::teardown_process()
{
    State& s = *state_;
    if (!s.listen_thread.joinable())
        return Completion;
    // The listener may not run yet: stop it once it does, and until its thread has ended.
    std::unique_lock lock(s.mutex);
    while (!s.listen_done) {
        if (s.server.is_running() && s.server.socket_open())
            s.server.stop();
        s.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    s.listen_thread.join();
    return Completion;
}

unsigned HTTPLibServer::bound_port() const { return state_->port; }

size_t HTTPLibServer::handlers_waiting() const { return state_->gate.waiting(); }

int HTTPLibServer::map_param_response_to_rest(const VariantMap& results, httplib::Response& response)
{
    std::wstring text;
    Variant::json_stringify(Variant(results, L"value"), text);
    response.set_content(wide_to_utf8_lossy(text), "application/json");
    return Completion;
}

void log_info_httplib_endpoint(ILogger& logger, const std::string& path, const VariantMap& params,
                               const VariantMap& results)
{
    const std::wstring line = L"HTTPLibServer endpoint: " + utf8_to_wide_lossy(path);
    const auto status = results.find(L"status");
    const bool succeeded = status != results.end() &&
                           (status->second.wstring_value == L"Completion" || status->second.wstring_value == L"Pending");
    if (succeeded)
        logger.log_message(ILogger::Info, line);
    else
        logger.log_message(ILogger::Error, line + log_variant_map_params_and_response(params, results));
}

std::wstring log_variant_map_params_and_response(const VariantMap& params, const VariantMap& results)
{
    std::wstring text = L"\n\tParams:\n";
    const auto add = [&text](const VariantMap& bag) {
        for (const auto& [key, value] : bag) {
            std::wstring json;
            Variant::json_stringify(value, json, key.c_str());
            text += L"\t" + json + L"\n";
        }
    };
    add(params);
    text += L"\n\tResults:\n";
    add(results);
    return text;
}
