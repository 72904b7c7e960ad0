#pragma once
// A Beast WebSocket client for the event server's tests: it upgrades synchronously, then its
// own io thread reads every frame into a list the test waits on. A paused client reads nothing
// (through a small receive window) until it is resumed, as a client that falls behind.
// Beast stays in WsClient.cpp: its templates cost every file that would include them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

class WsClient {
public:
    // Upgrades on `target`; `host` defaults to 127.0.0.1:<port>; a non-empty `origin` is sent as
    // the Origin header. `status` is the answer's HTTP status (101 on success).
    WsClient(unsigned short port, const std::string& target = "/event_source", std::string host = "",
             const std::string& origin = "", bool paused = false);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // A paused client starts reading.
    void resume();
    void send(std::string text);
    // Ends the connection with a close frame (the read then ends) and stops the thread.
    void close();

    std::vector<std::string> frames();
    size_t count();
    bool wait_for(size_t n);
    // The frames holding `text`.
    size_t count_of(const std::string& text);
    bool ended();
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The close code the server sent; 0 before a close frame.
    int close_code();
    std::atomic<bool> all_text{true};

    bool upgraded = false;
    int status = 0;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

// One request over the legacy channel's WebSocket as a client other than nng sends it: the
// request id and the body in a single frame, however large. The reply's body, or nothing
// when none came within `limit` (`status` says why).
// `host` defaults to 127.0.0.1:<port>; a non-empty `origin` is sent as the Origin header.
std::optional<std::string> legacy_ws_request(unsigned short port, const std::string& body,
                                             std::chrono::milliseconds limit, std::string& status,
                                             std::string host = "", const std::string& origin = "");

} // namespace servertest
