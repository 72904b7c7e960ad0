#pragma once
// One endpoint of the legacy request/reply channel. Its receive thread decodes each request
// into a Message (performing its effects) and parks it; the IPC poller judges the parked
// message and leaves a Response, which the receive thread sends before it takes the next.
// Thread: made and started on the main thread; polled on the IPC poller; torn down once.
// The shared state (State) belongs to the server and its receive thread together, so a
// thread that teardown could not wait for keeps what it uses.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nng/nng.h>

#include "servers/IEPCServer.h"
#include "servers/Message.h"

class NNGServer : public IEPCServer {
public:
    // Larger requests drop their connection (nng's own bound).
    static constexpr std::size_t kReceiveLimit = std::size_t(128) << 20;

    explicit NNGServer(const std::string& url, std::size_t receive_limit = kReceiveLimit);
    ~NNGServer();
    NNGServer(const NNGServer&) = delete;
    NNGServer& operator=(const NNGServer&) = delete;

    // Starts the receive thread (which listens) and returns 0 without waiting for it.
    int final_construct();
    // The hand-over: 2 while not listening, else 0.
    Results poll_communications() override;
    // Stops the receive thread (waiting at most 2 s for it), closes the socket; 0. The last
    // server torn down finalises nng.
    Results teardown_process() override;

    // Pipes whose replies are being dropped until nng removes them (for tests).
    std::size_t dropped_pipe_count() const;

    // The reply's error code for a decoded message of that client.
    static MSG_error process(const std::shared_ptr<Message>& message, const std::shared_ptr<NNGClient>& client);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    bool torn_down_ = false; // main thread / teardown thread only

    static int nng_refs_;
    static std::mutex nng_refs_mutex_;
};
