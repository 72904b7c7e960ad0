#pragma once
// A Beast WebSocket client for the event server's tests: it upgrades synchronously, then its
// own io thread reads every frame into a list the test waits on. A paused client reads nothing
// (through a small receive window) until it is resumed, as a client that falls behind.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility> // before Boost 1.74's asio
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Eventually.h"

namespace servertest {

class WsClient {
public:
    // Upgrades on `target`; `host` defaults to 127.0.0.1:<port>; a non-empty `origin` is sent as
    // the Origin header. `status` is the answer's HTTP status (101 on success).
    WsClient(unsigned short port, const std::string& target = "/event_source", std::string host = "",
             const std::string& origin = "", bool paused = false)
    {
        namespace net = boost::asio;
        boost::beast::error_code error;
        auto& socket = boost::beast::get_lowest_layer(ws_).socket();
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
            ws_.set_option(boost::beast::websocket::stream_base::decorator(
                [origin](boost::beast::websocket::request_type& request) { request.set("Origin", origin); }));
        boost::beast::websocket::response_type response;
        ws_.handshake(response, host, target, error);
        status = static_cast<int>(response.result_int());
        if (error)
            return;
        upgraded = true;
        if (!paused)
            read();
        thread_ = std::thread([this] { io_.run(); });
    }
    // A paused client starts reading.
    void resume()
    {
        boost::asio::post(io_, [this] { read(); });
    }
    ~WsClient() { close(); }

    void send(std::string text)
    {
        boost::asio::post(io_, [this, text = std::move(text)] {
            boost::beast::error_code ignored;
            ws_.text(true);
            ws_.write(boost::asio::buffer(text), ignored);
        });
    }
    // Ends the connection with a close frame (the read then ends) and stops the thread.
    void close()
    {
        if (thread_.joinable()) {
            boost::asio::post(io_, [this] {
                if (!ended_)
                    ws_.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
            });
            if (!testsupport::eventually([&] { return ended_.load(); }, std::chrono::milliseconds(3000)))
                io_.stop();
            working_.reset();
            thread_.join();
        }
    }

    std::vector<std::string> frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t count()
    {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    bool wait_for(size_t n) { return testsupport::eventually([&] { return count() >= n; }, std::chrono::milliseconds(5000)); }
    // The frames holding `text`.
    size_t count_of(const std::string& text)
    {
        size_t n = 0;
        for (const auto& frame : frames())
            n += frame.find(text) != std::string::npos;
        return n;
    }
    bool ended() { return ended_; }
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        return testsupport::eventually([&] { return ended_.load(); }, limit);
    }
    // The close code the server sent; 0 before a close frame.
    int close_code() { return close_code_; }
    std::atomic<bool> all_text{true};

    bool upgraded = false;
    int status = 0;

private:
    void read()
    {
        ws_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t) {
            if (error) {
                close_code_ = ws_.reason().code;
                ended_ = true;
                return;
            }
            if (!ws_.got_text())
                all_text = false;
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(boost::beast::buffers_to_string(buffer_.data()));
            }
            buffer_.consume(buffer_.size());
            read();
        });
    }

    boost::asio::io_context io_;
    // Keeps the thread running while a paused client has nothing pending.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> working_{
        boost::asio::make_work_guard(io_)};
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
    boost::beast::flat_buffer buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::atomic<bool> ended_{false};
    std::atomic<int> close_code_{0};
};

// One request over the legacy channel's WebSocket as a client other than nng sends it: the
// request id and the body in a single frame, however large. The reply's body, or nothing
// when none came within `limit` (`status` says why).
// `host` defaults to 127.0.0.1:<port>; a non-empty `origin` is sent as the Origin header.
inline std::optional<std::string> legacy_ws_request(unsigned short port, const std::string& body,
                                                    std::chrono::milliseconds limit, std::string& status,
                                                    std::string host = "", const std::string& origin = "")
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
    const std::string id("\x80\x00\x00\x01", 4); // a REQ's request id, high bit set
    ws.binary(true);
    ws.auto_fragment(false);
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
    if (reply.compare(0, 4, id) != 0) {
        status = "a reply to another request";
        return std::nullopt;
    }
    return reply.substr(4);
}

} // namespace servertest
