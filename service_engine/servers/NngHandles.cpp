#include "servers/NngHandles.h"

#include <nng/protocol/reqrep0/rep.h>

int NngSocket::open_rep()
{
    close();
    const int result = nng_rep0_open(&socket_);
    open_ = result == 0;
    return result;
}

void NngSocket::close()
{
    if (open_.exchange(false))
        nng_close(socket_);
}

int NngMessage::receive(nng_socket socket)
{
    reset();
    const int result = nng_recvmsg(socket, &message_, 0);
    if (result != 0)
        message_ = nullptr;
    return result;
}

void NngMessage::reset()
{
    if (message_)
        nng_msg_free(message_);
    message_ = nullptr;
}

int nng_listen_bounded(nng_socket socket, const std::string& url, std::size_t limit)
{
    nng_listener listener;
    int result = nng_listener_create(&listener, socket, url.c_str());
    if (result != 0)
        return result;
    // A transport without one of these bounds answers "not supported", which is no failure.
    const auto bound = [&](const char* option) {
        const int set = nng_listener_set_size(listener, option, limit);
        return set == NNG_ENOTSUP ? 0 : set;
    };
    result = bound(NNG_OPT_RECVMAXSZ);
    if (result == 0 && url.rfind("ws", 0) == 0)
        result = bound(NNG_OPT_WS_RECVMAXFRAME);
    if (result == 0)
        result = nng_listener_start(listener, 0);
    if (result != 0)
        nng_listener_close(listener);
    return result;
}

std::string nng_error_text(int error) { return nng_strerror(error); }
