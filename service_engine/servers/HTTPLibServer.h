#pragma once
// The HTTP server of the client interface: PUT routes on 127.0.0.1 that call verbs with a JSON
// body's members, CORS headers, and only loopback Host names and web origins (or those the
// user allowed) served.
//
// Threads: final_construct binds on the caller's thread and starts the listen thread, an
// Asio io thread that reads every connection's requests and writes its answers, so an idle or
// slow connection holds no thread; a request read whole (head and body within 5 s) goes to the
// worker thread, which runs the route handlers (and the verbs they call) one at a time in
// arrival order, or, for a route whose verb waits for a picture, to a second worker that runs
// those the same way, so that no other client waits on a readback. teardown_process stops all
// three, waiting a bounded time for each; it is safe at any time after construction. At most
// ConnectionCap::kLimit connections are open at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ILogger.h"
#include "core/Variant.h"
#include "servers/IEPCServer.h"

class VerbAtlas;

// What the server reaches outside itself: by default the process's atlas, logger, "rest_port"
// setting (a port of 0 binds a free one) and "allowed_origins" setting (none when empty).
struct HttpServerSeams {
    std::function<std::shared_ptr<VerbAtlas>()> atlas;
    std::function<std::shared_ptr<ILogger>()> logger;
    std::function<unsigned()> port;
    std::function<std::vector<std::string>()> allowed_origins;
    static HttpServerSeams process();
};

// One answer as the handlers build it.
struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in the order set
    std::string body;
    void set_header(const std::string& name, const std::string& value);
    void set_content(std::string text, const std::string& content_type);
};

class HTTPLibServer : public IEPCServer {
public:
    static constexpr std::size_t kMaxBodyBytes = std::size_t(1) << 20; // bigger: 413, closed
    static constexpr int kRequestSeconds = 5; // to read one request's head and body
    static constexpr int kIdleSeconds = 5;    // a kept-alive connection waits this long for the next

    explicit HTTPLibServer(const std::string& endpoint, HttpServerSeams seams = HttpServerSeams::process());
    ~HTTPLibServer();
    HTTPLibServer(const HTTPLibServer&) = delete;
    HTTPLibServer& operator=(const HTTPLibServer&) = delete;

    // 0 once the server listens; 2 (one Error line logged) when the port is above 65535 or
    // cannot be bound.
    int final_construct();
    Results poll_communications() override { return NotImplemented; }
    // Stops listening and waits until the listen thread and its pool have ended: 0.
    Results teardown_process() override;
    // The port listened on (useful when the setting was 0); 0 before a successful start.
    unsigned bound_port() const;
    const std::string& endpoint() const { return endpoint_; }
    // Requests read whole that wait for the worker (diagnostics and tests).
    size_t handlers_waiting() const;

    // The reply body: the result bag as one JSON object ("{}" when empty), as UTF-8.
    static int map_param_response_to_rest(const VariantMap& results, HttpReply& response);

    struct State;

private:
    void add_rest_endpoints();
    void end_threads();
    const std::string endpoint_;
    std::shared_ptr<State> state_; // shared with a thread that teardown leaves running
};

// The call log line of a route: Info "HTTPLibServer endpoint: <path>" when "status" is
// "Completion" or "Pending", else an Error entry with both bags.
void log_info_httplib_endpoint(ILogger& logger, const std::string& path, const VariantMap& params,
                               const VariantMap& results);
// "\n\tParams:\n" and a tab-led JSON line per argument, then "\n\tResults:\n" and the results.
std::wstring log_variant_map_params_and_response(const VariantMap& params, const VariantMap& results);
