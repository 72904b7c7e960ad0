#include "servers/HTTPLibServer.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility> // before Boost 1.74's asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "orchestration/ProcessVerbAtlas.h"
#include "orchestration/VerbAtlas.h"
#include "servers/BoundedThread.h"
#include "servers/ConnectionCap.h"
#include "servers/JsonBody.h"
#include "servers/LoopbackHost.h"
#include "servers/RequestTarget.h"
#include "servers/RestRoute.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadBufferLimit = 64 * 1024;
constexpr auto kWriteDeadline = std::chrono::seconds(5);
// A refused client may still be sending its body: read and drop it for this long after the
// answer, so that closing does not reset the connection before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kTeardownWait = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::milliseconds(500); // for a stopped io loop to return

std::wstring widen_ascii(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

void log_line(const std::shared_ptr<ILogger>& logger, ILogger::Level level, const std::string& text)
{
    if (logger)
        logger->log_message(level, text);
}

// A header value cannot hold line breaks or other control characters.
std::string header_safe(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

bool served_method(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::patch: return true;
    default: return false;
    }
}

// The client went away or ran out of time: nothing to answer.
bool connection_ended(const beast::error_code& error)
{
    return error == beast::error::timeout || error == http::error::end_of_stream ||
           error == http::error::partial_message || error == net::error::eof ||
           error == net::error::operation_aborted || error == net::error::connection_reset ||
           error == net::error::bad_descriptor;
}

using Request = http::request<http::string_body>;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// The Host rules, first, so a page on a rebound name learns nothing more (0: none broken). A
// target in absolute form names the host itself: both it and the Host header must be loopback.
int host_refusal(const Request& request, const RequestTarget& target)
{
    if (request.count(http::field::host) != 1)
        return 400;
    const std::string_view host = view(request[http::field::host]);
    if (!is_valid_host_field(host) || (target.absolute && !is_valid_host_field(target.authority)))
        return 400;
    if (!is_loopback_host(host) || (target.absolute && !is_loopback_host(target.authority)))
        return 403;
    return 0;
}

// What an admitted request's head cannot be served with (0: nothing).
int framing_refusal(const Request& request, const http::request_parser<http::string_body>& parser)
{
    if (!served_method(request.method()))
        return 400;
    // Without chunked last the body's end is unknown: reading on would take the body for the
    // next request.
    if (request.count(http::field::transfer_encoding) > 0 && !parser.chunked())
        return 400;
    // An HTTP/1.0 peer may not know the coding it names (RFC 9112, 6.1): its framing is faulty.
    if (request.count(http::field::transfer_encoding) > 0 && request.version() < 11)
        return 400;
    return 0;
}

// Every answer to an admitted request carries these; a preflight's may be kept ten minutes.
HttpReply cors_headers(const std::string& allow_origin, http::verb method)
{
    HttpReply cors;
    if (!allow_origin.empty())
        cors.set_header("Access-Control-Allow-Origin", allow_origin);
    cors.set_header("Access-Control-Allow-Headers",
                    "Origin, X-Requested-With, baggage, sentry-trace, Content-Type, Accept");
    cors.set_header("Access-Control-Allow-Methods", "PUT, POST, GET, DELETE, OPTIONS");
    if (method == http::verb::options)
        cors.set_header("Access-Control-Max-Age", "600");
    cors.set_header("Vary", "Origin");
    return cors;
}

// A worker: runs its jobs one at a time in the order they came.
// Thread: any thread enqueues; `mutex_` guards the jobs and the flag.
class ThreadPool {
public:
    ThreadPool() : worker_([this] { run(); }) {}
    ~ThreadPool() { stop(); }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueue(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
    }
    // Drops the jobs not yet started and waits for the running one until `deadline`: false
    // when it is still running then, and `keep` is held until it ends.
    bool shutdown(std::chrono::steady_clock::time_point deadline, std::shared_ptr<void> keep)
    {
        stop();
        return worker_.end_by(deadline, std::move(keep));
    }
    std::size_t waiting()
    {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

private:
    void run()
    {
        crash_reporter::on_thread_start();
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_; // guarded by mutex_
    bool stopping_ = false;                  // guarded by mutex_
    BoundedThread worker_;                   // last: starts once the rest exists

    void stop()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        changed_.notify_all();
    }
};

class Connection;

} // namespace

HttpServerSeams HttpServerSeams::process()
{
    return {[] { return process_verb_atlas(); }, [] { return process_logger(); },
            [] { return process_settings()->get_rest_port(); },
            [] { return process_settings()->get_allowed_origins(); }};
}

void HttpReply::set_header(const std::string& name, const std::string& value)
{
    for (auto& [key, text] : headers)
        if (key == name) {
            text = value;
            return;
        }
    headers.emplace_back(name, value);
}

void HttpReply::set_content(std::string text, const std::string& content_type)
{
    body = std::move(text);
    set_header("Content-Type", content_type);
}

// Thread: the io thread owns the acceptor, the connections and their sockets; the worker runs
// `handle`; the seams and routes are read-only once listening.
struct HTTPLibServer::State {
    explicit State(HttpServerSeams s) : seams(std::move(s)) {}
    HttpServerSeams seams;
    std::map<std::string, const RestRoute*, std::less<>> routes;
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    std::map<Connection*, std::weak_ptr<Connection>> connections; // io thread
    ConnectionCap cap{"HTTPLibServer",
                      "a new one takes the place of the one idle longest, or is closed at once when none is idle",
                      [this] { return seams.logger ? seams.logger() : nullptr; }}; // io thread
    std::optional<ThreadPool> pool;
    // Routes that wait for a picture (RestRoute::waits_for_picture), beside the others.
    std::optional<ThreadPool> picture_pool;
    BoundedThread listen_thread;
    unsigned port = 0;

    void accept();
    void admit(tcp::socket socket);
    bool close_oldest_idle();
    std::vector<std::string> allowed_origins() const
    {
        return seams.allowed_origins ? seams.allowed_origins() : std::vector<std::string>{};
    }
    HttpReply handle(const RestRoute& route, const std::string& body, HttpReply reply);
};

namespace {

using State = HTTPLibServer::State;

// One client connection, on the io thread but for the reply its request's job hands back.
// Requests are read whole before they go to the worker, and a connection has at most one
// request there, so pipelined requests are answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(State& state, tcp::socket socket)
        : state_(state), executor_(socket.get_executor()), stream_(std::move(socket))
    {
    }

    void start()
    {
        state_.connections[this] = weak_from_this();
        wait_for_request();
    }

    // Teardown: ends whatever the connection was doing.
    void stop()
    {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    // Since when it has waited for a request; empty while it reads, waits for the worker or writes.
    const std::optional<std::chrono::steady_clock::time_point>& idle_since() const { return idle_since_; }

    void finish()
    {
        stop();
        state_.connections.erase(this);
    }

private:
    // An idle kept-alive connection waits for its next request's first bytes.
    void wait_for_request()
    {
        if (buffer_.size() > 0)
            return read_head();
        stream_.expires_after(std::chrono::seconds(HTTPLibServer::kIdleSeconds));
        idle_since_ = std::chrono::steady_clock::now();
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code error, std::size_t n) {
            self->idle_since_.reset();
            if (error)
                return self->finish();
            self->buffer_.commit(n);
            self->read_head();
        });
    }

    void read_head()
    {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(HTTPLibServer::kMaxBodyBytes);
        // One deadline for the head and the body together: trickled bytes do not extend it.
        stream_.expires_after(std::chrono::seconds(HTTPLibServer::kRequestSeconds));
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->on_head(error);
        });
    }

    void on_head(beast::error_code error)
    {
        // A length above the limit is known once the whole head is read: refuse it with the
        // head's answers, so a page sees its 413.
        cors_ = HttpReply{};
        const bool too_long = error == http::error::body_limit;
        if (error && !too_long)
            return connection_ended(error) ? finish() : refuse(400);
        const auto& request = parser_->get();
        version_ = request.version();
        target_ = parse_request_target(view(request.target()));
        if (const int status = host_refusal(request, target_))
            return refuse(status);
        std::optional<std::string> origin;
        if (request.count(http::field::origin) > 0)
            origin = std::string(request[http::field::origin]);
        const auto allowed = state_.allowed_origins();
        const auto logger = state_.seams.logger ? state_.seams.logger() : nullptr;
        if (!OriginPolicy::process().admits(origin, allowed, logger.get()))
            return refuse(403);
        cors_ = cors_headers(OriginPolicy::allow_origin(origin, allowed), request.method());
        if (const int status = framing_refusal(request, *parser_))
            return refuse(status);
        if (too_long)
            return refuse(413);

        if (parser_->is_done())
            return dispatch();
        if (version_ >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return net::async_write(stream_, net::buffer(kContinue),
                                    [self = shared_from_this()](beast::error_code write_error, std::size_t) {
                                        if (write_error)
                                            return self->finish();
                                        self->read_body();
                                    });
        }
        read_body();
    }

    void read_body()
    {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error == http::error::body_limit)
                return self->refuse(413);
            if (error)
                return connection_ended(error) ? self->finish() : self->refuse(400);
            self->dispatch();
        });
    }

    void dispatch()
    {
        stream_.expires_never();
        auto request = parser_->release();
        parser_.reset();
        keep_alive_ = request.keep_alive();
        const auto route =
            request.method() == http::verb::put ? state_.routes.find(target_.path) : state_.routes.end();
        if (route == state_.routes.end())
            return write(cors_, false);
        auto& lane = route->second->waits_for_picture ? state_.picture_pool : state_.pool;
        lane->enqueue([self = shared_from_this(), route = route->second, body = std::move(request.body())] {
            HttpReply reply = self->state_.handle(*route, body, self->cors_);
            net::post(self->executor_, [self, reply = std::move(reply)] { self->write(reply, false); });
        });
    }

    // A refused request: its status with the CORS headers of an admitted one, then the
    // connection closes.
    void refuse(int status)
    {
        HttpReply reply = cors_;
        reply.status = status;
        write(reply, true);
    }

    void write(const HttpReply& reply, bool close)
    {
        close = close || !keep_alive_;
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                             version_);
        for (const auto& [name, value] : reply.headers)
            response->set(name, header_safe(value));
        response->body() = reply.body;
        response->keep_alive(!close);
        response->prepare_payload();
        stream_.expires_after(kWriteDeadline);
        http::async_write(stream_, *response, [self = shared_from_this(), response, close](beast::error_code error, std::size_t) {
            if (error)
                return self->finish();
            if (close)
                return self->linger();
            self->wait_for_request();
        });
    }

    void linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain()
    {
        stream_.async_read_some(net::buffer(drained_), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                return self->finish();
            self->drain();
        });
    }

    State& state_;
    const net::any_io_executor executor_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpReply cors_;       // the request's CORS headers; none until its origin is admitted
    RequestTarget target_; // the request's, read with its head
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    std::array<char, 16384> drained_{};
};

} // namespace

void HTTPLibServer::State::accept()
{
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (!error) {
            admit(std::move(socket));
            return accept();
        }
        if (error == net::error::operation_aborted)
            return;
        // Out of descriptors, say: try again shortly rather than spin.
        cap.accept_failed(error.message());
        accept_retry.expires_after(ConnectionCap::kAcceptRetry);
        accept_retry.async_wait([this](beast::error_code wait_error) {
            if (!wait_error)
                accept();
        });
    });
}

// At the cap a new client is served in place of the one that has waited longest for its next
// request; with none waiting, the new one is closed at once.
void HTTPLibServer::State::admit(tcp::socket socket)
{
    if (cap.full(connections.size()) && !close_oldest_idle())
        return; // the socket closes as it goes
    beast::error_code ignored;
    // Replies go out at once rather than waiting for the client's acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
}

bool HTTPLibServer::State::close_oldest_idle()
{
    std::shared_ptr<Connection> oldest;
    for (const auto& [raw, weak] : connections) {
        const auto connection = weak.lock();
        if (connection && connection->idle_since() &&
            (!oldest || *connection->idle_since() < *oldest->idle_since()))
            oldest = connection;
    }
    if (oldest)
        oldest->finish();
    return oldest != nullptr;
}

HttpReply HTTPLibServer::State::handle(const RestRoute& route, const std::string& body, HttpReply reply)
{
    try {
        if (route.body == RestRoute::Nothing)
            return reply;
        VariantMap params;
        VariantMap results;
        if (route.body == RestRoute::Tokenised) {
            const JsonBody tokens = json_tokenize(body);
            if (const std::string problem = json_body_problem(tokens); !problem.empty()) {
                log_line(seams.logger(), ILogger::Warning, std::string("HTTPLibServer: ") + route.path + problem);
                return reply;
            }
            if (!route.build(tokens, params))
                return reply;
        }
        if (const auto atlas = seams.atlas())
            atlas->execute(widen_ascii(route.verb), params, results);
        if (const auto logger = seams.logger())
            log_info_httplib_endpoint(*logger, route.path, params, results);
        map_param_response_to_rest(results, reply);
    } catch (const std::exception& error) {
        reply.status = 500;
        reply.set_header("EXCEPTION_WHAT", error.what());
    } catch (...) {
        reply.status = 500;
        reply.set_header("EXCEPTION_WHAT", "UNKNOWN");
    }
    return reply;
}

HTTPLibServer::HTTPLibServer(const std::string& endpoint, HttpServerSeams seams)
    : endpoint_(endpoint), state_(std::make_shared<State>(std::move(seams)))
{
}

HTTPLibServer::~HTTPLibServer() { teardown_process(); }

void HTTPLibServer::add_rest_endpoints()
{
    for (const RestRoute& route : rest_routes())
        state_->routes.emplace(route.path, &route);
}

namespace {

void not_served(const std::shared_ptr<ILogger>& logger, const std::string& address)
{
    log_line(logger, ILogger::Error, "HTTPLibServer: could not listen on " + address);
    listen_failed("REST", "Veyra Kavrin: no HTTP routes: could not listen on " + address +
                                                      " (another program holds the port? see \"rest_port\" in settings.json)");
}

} // namespace

int HTTPLibServer::final_construct()
{
    State& s = *state_;
    if (s.listen_thread.joinable())
        return Completion;
    const unsigned port = s.seams.port();
    const auto logger = s.seams.logger();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (port > 65535) {
        not_served(logger, address);
        return Failure;
    }
    beast::error_code error;
    const tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    s.acceptor.open(where.protocol(), error);
    // SO_REUSEADDR only: with SO_REUSEPORT another process could share the port.
    if (!error)
        s.acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        s.acceptor.bind(where, error);
    if (!error)
        s.acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        not_served(logger, address);
        return Failure;
    }
    s.port = s.acceptor.local_endpoint().port();
    add_rest_endpoints();
    s.pool.emplace();
    s.picture_pool.emplace();
    s.accept();
    s.listen_thread = BoundedThread([&s] {
        crash_reporter::on_thread_start();
        s.io.run();
    });
    log_line(logger, ILogger::Info, "HTTPLibServer: listening on 127.0.0.1:" + std::to_string(s.port));
    listen_served("REST", "http://127.0.0.1:" + std::to_string(s.port));
    return Completion;
}

Results HTTPLibServer::teardown_process()
{
    State& s = *state_;
    if (!s.listen_thread.joinable())
        return Completion;
    net::post(s.io, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.accept_retry.cancel();
        for (const auto& [raw, weak] : s.connections)
            if (const auto connection = weak.lock())
                connection->stop();
    });
    end_threads();
    return Completion;
}

// Each thread gets a bound: one left running past it keeps the state it uses.
void HTTPLibServer::end_threads()
{
    State& s = *state_;
    const auto logger = s.seams.logger ? s.seams.logger() : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
    // The io loop runs out of work once every connection has closed; a stuck one is cut off.
    if (!s.listen_thread.wait_until(deadline))
        s.io.stop();
    const bool io_ended = s.listen_thread.end_by(deadline + kStopWait, state_);
    if (!io_ended)
        log_line(logger, ILogger::Error, "HTTPLibServer: the listen thread did not end; teardown goes on without it");
    for (auto* lane : {&s.pool, &s.picture_pool})
        if (!(*lane)->shutdown(deadline, state_))
            log_line(logger, ILogger::Error,
                     "HTTPLibServer: the request in progress did not end within 2 s; teardown goes on without it");
    if (io_ended)
        s.connections.clear();
}

unsigned HTTPLibServer::bound_port() const { return state_->port; }

size_t HTTPLibServer::handlers_waiting() const
{
    return state_->pool ? state_->pool->waiting() + state_->picture_pool->waiting() : 0;
}

int HTTPLibServer::map_param_response_to_rest(const VariantMap& results, HttpReply& response)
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
