/*
 * Two WebSocket clients for server tests. WsClient connects and shakes hands on the caller's
 * thread, then hands the stream to a thread of its own that collects incoming frames; from then on
 * work on the stream is posted to that thread, while the test polls the frames under a mutex and
 * the end state through atomics. legacy_ws_request uses no thread: it sends one request, reads one
 * reply and returns its body.
 */
#include "WsClient.h"

#include <mutex>
#include <thread>
#include <utility> // before Boost 1.74's asio

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Eventually.h"

namespace servertest {

struct WsClient::Connection {
    explicit Connection(std::atomic<bool>& all_text) : all_text(all_text) {}

    // Each finished read starts the next, so one read is pending at a time and frames keep their
    // order. An error, a normal close included, ends the chain.
    void read()
    {
        ws.async_read(buffer, [this](boost::beast::error_code error, std::size_t) {
            if (error) {
                // The code is stored before `ended`, so a test that sees the end also sees its
                // close code.
                close_code = ws.reason().code;
                ended = true;
                return;
            }
            if (!ws.got_text())
                all_text = false;
            {
                std::lock_guard lock(mutex);
                frames.push_back(boost::beast::buffers_to_string(buffer.data()));
            }
            // async_read appends to the buffer; without this the next frame would begin with the
            // text of this one.
            buffer.consume(buffer.size());
            read();
        });
    }

    std::atomic<bool>& all_text;
    boost::asio::io_context io;
    // Keeps the thread running while a paused client has nothing pending.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> working{
        boost::asio::make_work_guard(io)};
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws{io};
    boost::beast::flat_buffer buffer;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> frames;
    std::atomic<bool> ended{false};
    std::atomic<int> close_code{0};
};

WsClient::WsClient(unsigned short port, const std::string& target, std::string host, const std::string& origin,
                   bool paused)
    : connection_(std::make_unique<Connection>(all_text))
{
    namespace net = boost::asio;
    auto& c = *connection_;
    boost::beast::error_code error;
    auto& socket = boost::beast::get_lowest_layer(c.ws).socket();
    // The small receive buffer makes an unread connection fill up soon. It is set before
    // connecting because TCP settles its window scaling during the connection handshake.
    if (paused) {
        socket.open(net::ip::tcp::v4(), error);
        socket.set_option(net::socket_base::receive_buffer_size(4096), error);
    }
    socket.connect({net::ip::make_address("127.0.0.1"), port}, error);
    if (error)
        return;
    if (host.empty())
        host = "127.0.0.1:" + std::to_string(port);
    if (!origin.empty())
        c.ws.set_option(boost::beast::websocket::stream_base::decorator(
            [origin](boost::beast::websocket::request_type& request) { request.set("Origin", origin); }));
    boost::beast::websocket::response_type response;
    c.ws.handshake(response, host, target, error);
    // Taken before the error check, so a refused upgrade still shows its HTTP status: a 403 answer
    // leaves `status` at 403 and `upgraded` false.
    status = static_cast<int>(response.result_int());
    if (error)
        return;
    upgraded = true;
    // The first read is queued before the thread exists, so nothing else can be using the stream
    // yet. A paused client queues none until resume().
    if (!paused)
        c.read();
    c.thread = std::thread([&c] { c.io.run(); });
}

// The thread and the posted work hold plain pointers to the connection, so the thread must be
// joined before the connection is destroyed.
WsClient::~WsClient() { close(); }

void WsClient::resume()
{
    // Starts the read chain of a paused client. Call it once, and only for such a client: a stream
    // allows one pending read at a time.
    boost::asio::post(connection_->io, [c = connection_.get()] { c->read(); });
}

void WsClient::send(std::string text)
{
    // Posting keeps the write on the thread that owns the stream. The write itself blocks that
    // thread, so no frames are collected until it is done, and the caller does not learn of a
    // failure.
    boost::asio::post(connection_->io, [c = connection_.get(), text = std::move(text)] {
        boost::beast::error_code ignored;
        c->ws.text(true);
        c->ws.write(boost::asio::buffer(text), ignored);
    });
}

void WsClient::close()
{
    auto& c = *connection_;
    // No thread was started if the connection or upgrade failed, and none is left after a first
    // close(), so calling it again does nothing.
    if (c.thread.joinable()) {
        boost::asio::post(c.io, [&c] {
            if (!c.ended)
                c.ws.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
        });
        // The pending read notices the close and sets `ended`. A peer that does not answer, or a
        // paused client with no read pending, runs into the 3 s limit, and stopping the context
        // lets the join below return.
        if (!testsupport::eventually([&] { return c.ended.load(); }, std::chrono::milliseconds(3000)))
            c.io.stop();
        // Without the guard, run() returns once no work is left.
        c.working.reset();
        c.thread.join();
    }
}

std::vector<std::string> WsClient::frames()
{
    std::lock_guard lock(connection_->mutex);
    return connection_->frames;
}

size_t WsClient::count()
{
    std::lock_guard lock(connection_->mutex);
    return connection_->frames.size();
}

bool WsClient::wait_for(size_t n)
{
    return testsupport::eventually([&] { return count() >= n; }, std::chrono::milliseconds(5000));
}

size_t WsClient::count_of(const std::string& text)
{
    // Counts the frames that contain the text, not its occurrences: a frame with it twice adds 1.
    size_t n = 0;
    for (const auto& frame : frames())
        n += frame.find(text) != std::string::npos;
    return n;
}

bool WsClient::ended() { return connection_->ended; }

bool WsClient::wait_ended(std::chrono::milliseconds limit)
{
    return testsupport::eventually([&] { return connection_->ended.load(); }, limit);
}

int WsClient::close_code() { return connection_->close_code; }

std::optional<std::string> legacy_ws_request(unsigned short port, const std::string& body,
                                             std::chrono::milliseconds limit, std::string& status, std::string host,
                                             const std::string& origin)
{
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context io;
    websocket::stream<boost::beast::tcp_stream> ws(io);
    boost::beast::error_code error;
    auto& stream = boost::beast::get_lowest_layer(ws);
    stream.expires_after(limit);
    stream.connect({net::ip::make_address("127.0.0.1"), port}, error);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        request.set("Sec-WebSocket-Protocol", "rep.sp.nanomsg.org");
        if (!origin.empty())
            request.set("Origin", origin);
    }));
    if (host.empty())
        host = "127.0.0.1:" + std::to_string(port);
    if (!error)
        ws.handshake(host, "/driver", error);
    // The length is given because the literal has zero bytes inside, at which a plain C string
    // would end.
    const std::string id("\x80\x00\x00\x01", 4); // a REQ's request id, high bit set
    ws.binary(true);
    // Keeps the request in a single frame, however long it is.
    ws.auto_fragment(false);
    // Each step runs only if those before it succeeded, so `error` still holds the first failure
    // when it is reported.
    if (!error)
        ws.write(net::buffer(id + body), error);
    boost::beast::flat_buffer buffer;
    if (!error)
        ws.read(buffer, error);
    if (error) {
        status = error.message() + " (close code " + std::to_string(ws.reason().code) + ")";
        return std::nullopt;
    }
    std::string reply = boost::beast::buffers_to_string(buffer.data());
    // A reply must start with the same four bytes as the request; a shorter one fails this test
    // too, so the cut below stays in range. A 6-byte reply of the id and "{}" returns "{}".
    if (reply.compare(0, 4, id) != 0) {
        status = "a reply to another request";
        return std::nullopt;
    }
    return reply.substr(4);
}

} // namespace servertest
