/*
 * Serves orchestration events to WebSocket clients from two threads. On the io thread an accepted
 * socket passes the cap, becomes a Connection, has its upgrade request checked and then reads in a
 * loop. Each text goes to the worker, which looks up the orchestration and adds a sink; events
 * come back through send() into the connection's own queue. Core owns the sockets, queues and
 * threads, while connections and pending handlers hold Core in turn, so teardown has to close,
 * drain and empty it in that order before it can be freed.
 */
#include "servers/SimpleWebSocketLibServer.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <optional>
#include <thread>
#include <utility> // before Boost 1.74's asio, which uses std::exchange without it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/CrashReporter.h"
#include "core/Helpers.h"
#include "core/ProcessLogger.h"
#include "core/ProcessSettings.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"
#include "servers/BoundedThread.h"
#include "servers/ConnectionCap.h"
#include "servers/JsonBody.h"
#include "servers/LoopbackHost.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// One deadline this far ahead serves both threads; they do not get 2 s each.
constexpr auto kTeardownWait = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::milliseconds(500); // for a stopped io loop to return
constexpr const char* kLabel = "ws/wss::on_message";

void log(ILogger::Level level, const std::string& text)
{
    if (const auto logger = process_logger())
        logger->log_message(level, text);
}

class Connection;

} // namespace

// Shared by the server, the connections and the pending accept, so a handler that runs late still
// finds it. io is declared first and therefore destroyed last, after the acceptor, timer and
// connections that use it.
struct SimpleWebSocketLibServer::Core {
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    ConnectionCap cap{"WebSocketLibServer", "new ones are closed at once", [] { return process_logger(); }}; // io thread
    std::regex pattern;
    BoundedThread io_thread;
    // Set before the listener closes, so an accept that had already completed is dropped instead
    // of admitted.
    std::atomic<bool> stopped{false};

    std::mutex connections_mutex;
    std::map<Connection*, std::shared_ptr<Connection>> connections; // guarded; open ones

    std::mutex work_mutex;
    std::condition_variable work_changed;
    std::deque<std::function<void()>> work; // guarded by work_mutex
    bool work_stopping = false;             // guarded by work_mutex
    BoundedThread worker;

    void accept(const std::shared_ptr<Core>& self);
    void admit(const std::shared_ptr<Core>& self, tcp::socket socket);
    std::size_t open_connections()
    {
        std::lock_guard lock(connections_mutex);
        return connections.size();
    }
    void end_threads(const std::shared_ptr<Core>& self);
    // The io thread calls this for each message, so the lock is held only for the push. Once
    // stopping, the job is dropped and with it the connection it captured.
    void post_work(std::function<void()> job)
    {
        std::lock_guard lock(work_mutex);
        if (!work_stopping)
            work.push_back(std::move(job));
        work_changed.notify_one();
    }
    void run_work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(work_mutex);
                work_changed.wait(lock, [&] { return work_stopping || !work.empty(); });
                // Stopping wins over jobs still queued: they are not run.
                if (work_stopping)
                    return;
                job = std::move(work.front());
                work.pop_front();
            }
            // Run without the lock; otherwise a slow subscription would block post_work() and with
            // it the io thread.
            job();
        }
    }
};

namespace {

using Core = SimpleWebSocketLibServer::Core;

// One client connection. Thread: its socket, buffers and send queue belong to the io thread;
// sinks hand it text from any thread through `send`; `joined_mutex` guards what the worker
// and the close share.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Core> core, tcp::socket socket)
        : core_(std::move(core)), ws_(std::move(socket)), grace_(ws_.get_executor())
    {
        // The same pointer is written twice, in hex for the log and in decimal for the sink key:
        // 0x1f gives the key 31. A later connection may get the same address, so the sinks must be
        // gone before this object is.
        std::ostringstream hex;
        hex << static_cast<const void*>(this);
        address_ = hex.str();
        key_ = std::to_wstring(reinterpret_cast<std::uintptr_t>(this));
    }

    // Separate from the constructor because shared_from_this() needs the owning shared_ptr to
    // exist already.
    void start()
    {
        {
            std::lock_guard lock(core_->connections_mutex);
            core_->connections[this] = shared_from_this();
        }
        // Counted against the cap from here: one that never sends its upgrade soon makes room.
        beast::get_lowest_layer(ws_).expires_after(SimpleWebSocketLibServer::kHandshakeTime);
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(kMaxRequestBody);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_request(error);
                         });
    }

    // False when the connection has gone; the text is queued otherwise.
    bool send(std::string text)
    {
        // An early check on the caller's thread. queue_frame() repeats it, since the connection
        // can close before the posted call runs; true means handed over, not delivered.
        if (closed_ || cut_)
            return false;
        net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->queue_frame(std::move(text));
        });
        return true;
    }

    // Ends the connection at once (a client that does not read, or teardown).
    void abort()
    {
        // Closing on the connection's own executor keeps the socket to one thread. The pending
        // operation then fails, and its handler does the rest of the clean-up.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    // The worker: subscribe this connection to that orchestration, once; a repeat is ignored.
    // The close may run at the same time; whichever comes second removes the sink.
    void join(const std::shared_ptr<Orchestration>& orchestration, std::shared_ptr<IOrchestrationEventSink> sink)
    {
        {
            std::lock_guard lock(joined_mutex_);
            if (closed_)
                return;
            // An orchestration that has gone locks to null and matches nothing, so its entry
            // simply stays until the close.
            for (const auto& weak : joined_)
                if (weak.lock() == orchestration)
                    return;
            joined_.push_back(orchestration);
        }
        // Called without the lock, because adding can wait for a running broadcast and leave()
        // needs the same mutex.
        orchestration->add_event_sink(key_, std::move(sink));
        bool gone = false;
        {
            // Say leave() runs between the push and the add: it empties joined_ and removes a sink
            // that is not there yet, then the add puts one in. closed_ now reads true, so the sink
            // is removed below. If leave() comes after this check, it finds the entry in joined_
            // and removes the sink itself.
            std::lock_guard lock(joined_mutex_);
            gone = closed_;
        }
        if (gone)
            orchestration->remove_event_sink(key_);
    }

    // Marks the connection gone and takes its sinks out of the orchestrations it joined.
    void leave()
    {
        std::vector<std::weak_ptr<Orchestration>> joined;
        {
            std::lock_guard lock(joined_mutex_);
            // The flag flips under the lock join() tests it under. Only the first caller gets
            // past, so on_closed() and teardown may both call this.
            if (closed_.exchange(true))
                return;
            joined.swap(joined_);
        }
        for (const auto& weak : joined)
            if (const auto orchestration = weak.lock())
                orchestration->remove_event_sink(key_);
    }

    const std::string& address() const { return address_; }

private:
    static constexpr std::size_t kMaxRequestBody = 0; // an upgrade request carries no body

    // The first check to fail picks the answer: 403 for the host or origin, 404 for the path, 400
    // for a request that is not an upgrade.
    void on_request(beast::error_code error)
    {
        if (error)
            return finish_handshake_failure();
        const auto& request = parser_->get();
        const std::string host(request[http::field::host]);
        const std::string target(request.target());
        // /event_source?x=1 becomes /event_source; without a question mark find() gives npos and
        // the whole target is kept.
        const std::string path = target.substr(0, target.find('?'));
        const std::string origin(request[http::field::origin]);
        // A missing Origin header is passed as nullopt, which keeps it distinct from one that is
        // present but empty.
        if (!is_loopback_host(host) ||
            !process_admits_origin(request.count(http::field::origin) ? std::optional<std::string_view>(origin) : std::nullopt))
            return refuse(http::status::forbidden);
        // The pattern has to cover the whole path: /event does not match /event_source.
        if (!std::regex_match(path, core_->pattern))
            return refuse(http::status::not_found);
        if (!websocket::is_upgrade(request))
            return refuse(http::status::bad_request);
        // The handshake deadline would otherwise keep running and end a healthy connection after 5
        // s. From here the WebSocket stream's own timeouts apply.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(SimpleWebSocketLibServer::kMessageLimit);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code accept_error) {
            self->on_accept(accept_error);
        });
    }

    void refuse(http::status status)
    {
        // Held by the handler too, because async_write only refers to the response and returns
        // before it is sent.
        auto response = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = shared_from_this(), response](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                              self->finish_handshake_failure();
                          });
    }

    void finish_handshake_failure()
    {
        // No sink can have been added before the upgrade, so leave() is not needed here.
        closed_ = true;
        forget();
    }

    // Drops the server's hold on this connection.
    void forget()
    {
        std::shared_ptr<Connection> self; // released after the lock
        std::lock_guard lock(core_->connections_mutex);
        if (const auto found = core_->connections.find(this); found != core_->connections.end()) {
            self = std::move(found->second);
            core_->connections.erase(found);
        }
    }

    void on_accept(beast::error_code error)
    {
        if (error)
            return finish_handshake_failure();
        log(ILogger::Info, "WebSocketLibServer: Opened connection " + address_ + "\n");
        read();
    }

    // Beast handles pings and close frames inside a pending read, so the next one is started after
    // each message even if the client has nothing more to say.
    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->on_read(error);
        });
    }

    void on_read(beast::error_code error)
    {
        if (error)
            return on_closed(error);
        std::string text = beast::buffers_to_string(buffer_.data());
        // The next read appends to this buffer; left in place, the old message would be the start
        // of the next one.
        buffer_.consume(buffer_.size());
        // The captured self keeps the connection alive until the worker is done with the job, even
        // if it closes meanwhile.
        core_->post_work([self = shared_from_this(), text = std::move(text)] { self->subscribe(text); });
        read();
    }

    void subscribe(const std::string& whole);

    // Runs on the connection's executor. The frame being written counts toward both limits: with
    // 1024 held, the 1025th cuts the client off, and so does one that takes the total past 16 MiB
    // (16777216 bytes).
    void queue_frame(std::string text)
    {
        if (closed_ || cut_)
            return;
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (queue_.size() > SimpleWebSocketLibServer::kSendQueueLimit ||
            queued_bytes_ > SimpleWebSocketLibServer::kSendQueueBytes)
            return cut_off();
        // Beast allows one write at a time; if one is running, its handler sends the next frame.
        if (!writing_)
            write_next();
    }

    // The client does not read its events: the frames waiting are dropped and it is told why
    // (1008) once the frame being written has gone, or cut off if it never reads again.
    void cut_off()
    {
        cut_ = true;
        log(ILogger::Warning,
            "WebSocketLibServer: Closing connection " + address_ + ": the client does not read its events\n");
        // A frame being written stays at the front, as Beast still reads its bytes, and the others
        // go from the back. With 1025 queued and a write running, 1024 are dropped.
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queued_bytes_ -= queue_.back().size();
            queue_.pop_back();
        }
        // This one period covers both the rest of the running write and the client's answer to the
        // close.
        grace_.expires_after(SimpleWebSocketLibServer::kCloseGrace);
        grace_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error)
                return; // cancelled: the connection closed
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
        // If a write is running, its handler sends the close instead, since the two may not
        // overlap.
        if (!writing_)
            close_for_policy();
    }

    void close_for_policy()
    {
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error),
                        [self = shared_from_this()](beast::error_code) {});
    }

    void write_next()
    {
        writing_ = true;
        ws_.text(true);
        // The buffer points into the front string without copying it. Pushing at the back of a
        // deque does not move its other elements, so frames can be queued while this write runs.
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->queued_bytes_ -= self->queue_.front().size();
            self->queue_.pop_front();
            self->writing_ = false;
            if (error)
                return; // a failed write also ends the pending read, which closes
            // Tested before the queue: after a cut it is empty and takes no more frames, so only
            // the close is left to send.
            if (self->cut_)
                return self->close_for_policy();
            if (!self->queue_.empty())
                self->write_next();
        });
    }

    // Every upgraded connection ends here, when its read fails: after a client's close, a timeout,
    // abort() or a cut-off.
    void on_closed(beast::error_code error)
    {
        // Otherwise the timer's handler would hold a cut-off connection for the rest of its 5 s.
        grace_.cancel();
        if (error == websocket::error::closed)
            log(ILogger::Info, "WebSocketLibServer: Closed connection " + address_ + " with status code " +
                                   std::to_string(ws_.reason().code) + "\n");
        else
            log(ILogger::Error, "WebSocketLibServer: Error in connection " + address_ + ". Error: " +
                                    error.category().name() + ":" + std::to_string(error.value()) +
                                    ", error message: " + error.message() + "\n");
        leave();
        forget();
    }

    // Together with the map in Core this makes a cycle, which forget() or teardown breaks.
    const std::shared_ptr<Core> core_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    net::steady_timer grace_;          // io thread: how long a cut-off client has to read the close
    std::deque<std::string> queue_;    // io thread
    std::size_t queued_bytes_ = 0;     // io thread: the texts in queue_
    bool writing_ = false;             // io thread
    std::atomic<bool> cut_{false};     // set on the io thread: closing for not reading
    std::string address_;
    std::wstring key_; // the sink key: the address in decimal
    std::atomic<bool> closed_{false};
    std::mutex joined_mutex_;
    std::vector<std::weak_ptr<Orchestration>> joined_; // guarded by joined_mutex_
};

// Hands an orchestration's events to one connection; answers 2, touching nothing, once the
// connection or its server is gone.
class WebSocketOrchestrationEventSink : public IOrchestrationEventSink {
public:
    // Weak, so that an orchestration holding this sink does not keep a closed connection alive.
    explicit WebSocketOrchestrationEventSink(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    Results broadcast_across_sink(const std::string& json) override
    {
        const auto connection = connection_.lock();
        if (!connection)
            return Failure;
        return connection->send(json.substr(0, json.find('\0'))) ? Completion : Failure;
    }

private:
    const std::weak_ptr<Connection> connection_;
};

// Runs on the worker. The client gets no reply, whether the subscription worked or not; the text
// received is logged in either case.
void Connection::subscribe(const std::string& whole)
{
    const std::string text = whole.substr(0, whole.find('\0'));
    const JsonBody body = json_tokenize(text);
    if (const std::string problem = json_body_problem(body); !problem.empty()) {
        log(ILogger::Warning, std::string("SimpleWebSocketLibServer: ") + kLabel + problem);
    } else if (const JsonToken* token = json_oref(body, {"subscribe_orchestration_events"})) {
        try {
            std::wstring guid;
            transform_to(guid, json_extract(body, token));
            if (const auto orchestration = process_orchestration(guid, OrchestrationByGUID))
                join(orchestration, std::make_shared<WebSocketOrchestrationEventSink>(weak_from_this()));
        } catch (const std::exception&) {
            // Not a GUID any orchestration can have (bad escapes or UTF-8): like an unknown one.
        }
    }
    log(ILogger::Info, "WebSocketLibServer: Message received: \"" + text + " on " + kLabel + "\" from " + address_ +
                           "\n");
}

} // namespace

void SimpleWebSocketLibServer::Core::accept(const std::shared_ptr<Core>& self)
{
    // The handler holds Core, so a listening server keeps Core alive until the acceptor is closed.
    // Each socket gets its own strand, on which its connection's handlers then run.
    acceptor.async_accept(net::make_strand(io), [self](beast::error_code error, tcp::socket socket) {
        if (self->stopped || !self->acceptor.is_open())
            return;
        if (!error) {
            self->admit(self, std::move(socket));
            return self->accept(self);
        }
        if (error == net::error::operation_aborted)
            return;
        // Out of descriptors, say: try again shortly rather than spin.
        self->cap.accept_failed(error.message());
        self->accept_retry.expires_after(ConnectionCap::kAcceptRetry);
        self->accept_retry.async_wait([self](beast::error_code wait_error) {
            if (!wait_error)
                self->accept(self);
        });
    });
}

void SimpleWebSocketLibServer::Core::admit(const std::shared_ptr<Core>& self, tcp::socket socket)
{
    if (cap.full(open_connections()))
        return; // the socket closes as it goes
    std::make_shared<Connection>(self, std::move(socket))->start();
}

SimpleWebSocketLibServer::SimpleWebSocketLibServer(const std::string& endpoint) : endpoint_(endpoint) {}

SimpleWebSocketLibServer::~SimpleWebSocketLibServer()
{
    try {
        teardown_process();
    } catch (...) {
    }
}

// Core is built in a local and stored in core_ only at the end, so a failure on the way frees the
// socket and a later call can try again. Once started, a further call fails.
int SimpleWebSocketLibServer::final_construct()
{
    if (core_)
        return Failure;
    std::string pattern = endpoint_;
    std::string port_text;
    if (endpoint_.empty()) {
        const auto settings = process_settings();
        port_text = std::to_string(settings ? settings->get_websocket_port() : 9724u);
    } else {
        // /event_source:9724 gives the pattern /event_source and the port text 9724. With no colon
        // both take the whole text, so a bare /event_source fails the port check below.
        const auto first = endpoint_.find(':');
        pattern = endpoint_.substr(0, first);
        port_text = endpoint_.substr(endpoint_.rfind(':') + 1);
    }
    unsigned port = 0;
    const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end is compared too: 9724x stops at the x
    // and is refused, and 70000 parses but exceeds 65535.
    if (parsed != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        log(ILogger::Error, "WebSocketLibServer: endpoint \"" + endpoint_ + "\" has no port number\n");
        return Failure;
    }
    auto core = std::make_shared<Core>();
    try {
        core->pattern = std::regex(pattern);
    } catch (const std::regex_error& error) {
        log(ILogger::Error, "WebSocketLibServer: endpoint \"" + endpoint_ + "\" has a bad path pattern: " +
                                error.what() + "\n");
        return Failure;
    }
    beast::error_code error;
    const tcp::endpoint address(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    core->acceptor.open(address.protocol(), error);
    if (!error)
        core->acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        core->acceptor.bind(address, error);
    if (!error)
        core->acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        log(ILogger::Error, "WebSocketLibServer: could not listen on " + address + ": " + error.message());
        listen_failed("events", "Veyra Kavrin: no event channel: could not listen on " + address + ": " +
                                     error.message() + " (see \"websocket_port\" in settings.json)");
        return Failure;
    }
    // Read back from the socket, because with port 0 the system picks the number.
    port_ = core->acceptor.local_endpoint().port();
    listen_served("events", "ws://127.0.0.1:" + std::to_string(port_) + "/event_source");
    // Must come before the io thread starts: with nothing pending, run() would return at once and
    // the thread would end.
    core->accept(core);
    // A plain pointer, because the thread is itself a member of Core and a shared one would keep
    // its own owner alive.
    core->io_thread = BoundedThread([core = core.get()] {
        crash_reporter::on_thread_start();
        core->io.run();
    });
    core->worker = BoundedThread([core = core.get()] {
        crash_reporter::on_thread_start();
        core->run_work();
    });
    core_ = std::move(core);
    log(ILogger::Info, "WebSocketLibServer: endpoint = " + pattern + " listening on port " + std::to_string(port_) +
                           "\n\n");
    return Completion;
}

// Each thread gets a bound: one left running past it keeps the core.
void SimpleWebSocketLibServer::Core::end_threads(const std::shared_ptr<Core>& self)
{
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
    // The io loop runs out of work once every connection has closed; a stuck one is cut off.
    if (!io_thread.wait_until(deadline))
        io.stop();
    // After io.stop() the loop still has to finish the handler it is in, hence the extra half
    // second.
    if (io_thread.end_by(deadline + kStopWait, self)) {
        // Handlers a cut-off loop left behind hold connections, which hold the core: run them
        // out on their closed sockets so nothing keeps the core alive.
        io.restart();
        // Without the restart a context that has stopped or run dry would return from this at
        // once. The handlers run on the calling thread, which is allowed only because the io
        // thread has ended.
        io.run_for(std::chrono::milliseconds(200));
    } else {
        log(ILogger::Error, "WebSocketLibServer: the io thread did not end; teardown goes on without it\n");
    }
    // The deadline is the one the io thread had, so time spent on that thread comes off the
    // worker's.
    if (!worker.end_by(deadline, self))
        log(ILogger::Error,
            "WebSocketLibServer: the subscription in progress did not end within 2 s; teardown goes on without it\n");
}

Results SimpleWebSocketLibServer::teardown_process()
{
    const auto core = std::exchange(core_, nullptr);
    if (!core)
        return Completion;
    core->stopped = true;
    {
        // Set under the mutex the worker waits with; otherwise the flag could change between its
        // test and its sleep, and the wake-up would be missed.
        std::lock_guard lock(core->work_mutex);
        core->work_stopping = true;
        core->work.clear();
    }
    core->work_changed.notify_all();
    // The acceptor, the timer and the sockets belong to the io thread, so they are closed there.
    net::post(core->io, [core = core.get()] {
        beast::error_code ignored;
        core->acceptor.close(ignored);
        core->accept_retry.cancel();
        std::lock_guard lock(core->connections_mutex);
        // abort() only posts, so no connection can reach forget(), which takes this same mutex and
        // erases from the map, during the loop.
        for (const auto& [raw, connection] : core->connections)
            connection->abort();
    });
    core->end_threads(core);
    // Connections whose close handler did not run still have their sinks, and leave() takes them
    // out. Emptying the map also breaks the cycle between Core and its connections.
    std::map<Connection*, std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(core->connections_mutex);
        left.swap(core->connections);
    }
    for (const auto& [raw, connection] : left)
        connection->leave();
    return Completion;
}
