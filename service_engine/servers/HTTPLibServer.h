#pragma once
// The HTTP server of the client interface: PUT routes on 127.0.0.1 that call verbs with a JSON
// body's members, permissive CORS headers, and only loopback Host names served.
//
// Threads: final_construct binds on the caller's thread and starts the listen thread, whose
// pool of 8 threads serves connections; every route handler passes one first-come gate, so
// handlers (and the verbs they call) run one at a time in arrival order. teardown_process
// stops the listener and joins it; it is safe at any time after construction.
#include <functional>
#include <memory>
#include <string>

#include "core/ILogger.h"
#include "core/Variant.h"
#include "servers/IEPCServer.h"

class VerbAtlas;
namespace httplib {
struct Response;
}

// What the server reaches outside itself: by default the process's atlas, logger and
// "rest_port" setting (a port of 0 binds a free one).
struct HttpServerSeams {
    std::function<std::shared_ptr<VerbAtlas>()> atlas;
    std::function<std::shared_ptr<ILogger>()> logger;
    std::function<unsigned()> port;
    static HttpServerSeams process();
};

class HTTPLibServer : public IEPCServer {
public:
    explicit HTTPLibServer(const std::string& endpoint, HttpServerSeams seams = HttpServerSeams::process());
    ~HTTPLibServer();
    HTTPLibServer(const HTTPLibServer&) = delete;
    HTTPLibServer& operator=(const HTTPLibServer&) = delete;

    // 0 once the server listens; 2 (one Error line logged) when the port is above 65535 or
    // cannot be bound, or the listener did not start.
    int final_construct();
    Results poll_communications() override { return NotImplemented; }
    // Stops listening and waits until the listen thread and its pool have ended: 0.
    Results teardown_process() override;
    // The port listened on (useful when the setting was 0); 0 before a successful start.
    unsigned bound_port() const;
    const std::string& endpoint() const { return endpoint_; }
    // Route handlers that have arrived and wait for their turn (diagnostics and tests).
    size_t handlers_waiting() const;

    // The reply body: the result bag as one JSON object ("{}" when empty), as UTF-8.
    static int map_param_response_to_rest(const VariantMap& results, httplib::Response& response);

private:
    void add_rest_endpoints();
    struct State;
    const std::string endpoint_;
    std::unique_ptr<State> state_;
};

// The call log line of a route: Info "HTTPLibServer endpoint: <path>" when "status" is
// "Completion" or "Pending", else an Error entry with both bags.
void log_info_httplib_endpoint(ILogger& logger, const std::string& path, const VariantMap& params,
                               const VariantMap& results);
// "\n\tParams:\n" and a tab-led JSON line per argument, then "\n\tResults:\n" and the results.
std::wstring log_variant_map_params_and_response(const VariantMap& params, const VariantMap& results);
