#pragma once
// Owning handles over the nng C API: a socket closed once, a message freed once.
// Thread: a socket may be used and closed from any thread (nng looks ids up); a message
// belongs to one thread.
#include <atomic>
#include <cstddef>
#include <string>

#include <nng/nng.h>

class NngSocket {
public:
    NngSocket() = default;
    NngSocket(const NngSocket&) = delete;
    NngSocket& operator=(const NngSocket&) = delete;
    ~NngSocket() { close(); }

    // Opens a REP version 0 socket: 0 or nng's error.
    int open_rep();
    nng_socket get() const { return socket_; }
    // Closing wakes every receive and send on it; later calls do nothing.
    void close();

private:
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    std::atomic<bool> open_{false};
};

class NngMessage {
public:
    NngMessage() = default;
    NngMessage(const NngMessage&) = delete;
    NngMessage& operator=(const NngMessage&) = delete;
    ~NngMessage() { reset(); }

    // Receives into this message: 0 or nng's error (then it holds nothing).
    int receive(nng_socket socket);
    const unsigned char* body() const { return static_cast<const unsigned char*>(nng_msg_body(message_)); }
    std::size_t length() const { return nng_msg_len(message_); }
    nng_pipe pipe() const { return nng_msg_get_pipe(message_); }
    void reset();

private:
    nng_msg* message_ = nullptr;
};

// Listens on `url`, taking requests of up to `limit` bytes: 0 or nng's error. The bounds go on
// a listener made for the URL before it starts; a listener takes none from its socket. On 0,
// `served` is the URL with the port bound (a TCP port 0 in `url` names any free one).
int nng_listen_bounded(nng_socket socket, const std::string& url, std::size_t limit, std::string& served);

// nng's text for an error number.
std::string nng_error_text(int error);
