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

namespace {

// `url` with the port of its authority replaced by `port`.
std::string with_port(const std::string& url, int port)
{
    const auto host = url.find("://");
    if (host == std::string::npos)
        return url;
    const auto path = url.find('/', host + 3);
    const auto colon = url.rfind(':', path == std::string::npos ? url.size() : path);
    if (colon == std::string::npos || colon < host + 3)
        return url;
    return url.substr(0, colon + 1) + std::to_string(port) + (path == std::string::npos ? "" : url.substr(path));
}

} // namespace

int nng_listen_bounded(nng_socket socket, const std::string& url, std::size_t limit, std::string& served)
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
    if (result != 0) {
        nng_listener_close(listener);
        return result;
    }
    int port = 0;
    served = nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) == 0 ? with_port(url, port) : url;
    return 0;
}

std::string nng_error_text(int error) { return nng_strerror(error); }
