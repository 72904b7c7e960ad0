#pragma once
// A Beast WebSocket client for the event server's tests: it upgrades synchronously, then its
// own io thread reads every frame into a list the test waits on.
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
             const std::string& origin = "")
    {
        namespace net = boost::asio;
        boost::beast::error_code error;
        boost::beast::get_lowest_layer(ws_).connect({net::ip::make_address("127.0.0.1"), port}, error);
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
        read();
        thread_ = std::thread([this] { io_.run(); });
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
    bool wait_ended() { return testsupport::eventually([&] { return ended_.load(); }, std::chrono::milliseconds(5000)); }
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
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
    boost::beast::flat_buffer buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::atomic<bool> ended_{false};
    std::atomic<int> close_code_{0};
};

} // namespace servertest
