#pragma once
// The WebSocket event channel on 127.0.0.1: a client upgrades on the endpoint's path, sends a
// subscription naming an orchestration's GUID, and receives each of its events as one text
// frame. Thread: made, started and torn down by the transport; the io thread runs every
// connection; one worker thread runs the subscriptions in arrival order (subscribing waits
// out a display broadcast that is running, which can take seconds, and would stall every frame
// on the io thread). A connection subscribes once per orchestration, and its sinks leave when
// it closes. What the threads share lives in Core, which the connections keep.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "servers/IEPCServer.h"

class SimpleWebSocketLibServer : public IEPCServer,
                                 public std::enable_shared_from_this<SimpleWebSocketLibServer> {
public:
    static constexpr std::size_t kMessageLimit = 64 * 1024; // bigger: close 1009
    // What may wait for a client that does not read: more closes it with 1008.
    static constexpr std::size_t kSendQueueLimit = 1024;
    static constexpr std::size_t kSendQueueBytes = std::size_t(16) << 20;
    // How long it then has to read that close before its socket is closed.
    static constexpr std::chrono::seconds kCloseGrace{5};
    // The upgrade request must arrive whole within this, as an HTTP request must, or the
    // connection is closed.
    static constexpr std::chrono::seconds kHandshakeTime{5};

    // `endpoint`: the path pattern (a regular expression), a colon and the port; 0 binds a free port.
    explicit SimpleWebSocketLibServer(const std::string& endpoint);
    ~SimpleWebSocketLibServer();
    SimpleWebSocketLibServer(const SimpleWebSocketLibServer&) = delete;
    SimpleWebSocketLibServer& operator=(const SimpleWebSocketLibServer&) = delete;

    // Binds and listens on this thread, then starts the threads: 0; 2 with one Error line when
    // the endpoint's port or pattern is bad or the port cannot be had.
    int final_construct();
    Results poll_communications() override { return Aborted; }
    // Closes the listener and every connection (their sinks leave their orchestrations), joins
    // the threads; 0. Later calls do nothing.
    Results teardown_process() override;

    // The port listened on; 0 before final_construct succeeded.
    unsigned short bound_port() const { return port_; }

    struct Core;

private:
    const std::string endpoint_;
    unsigned short port_ = 0;
    std::shared_ptr<Core> core_;
};
