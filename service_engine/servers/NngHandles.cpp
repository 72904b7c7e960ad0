#include "servers/NngHandles.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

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

// Where the port of `url`'s authority is, as [first, last); first == last when it has none.
std::pair<size_t, size_t> port_span(const std::string& url)
{
    const auto host = url.find("://");
    if (host == std::string::npos)
        return {0, 0};
    const auto path = std::min(url.find('/', host + 3), url.size());
    const auto colon = url.rfind(':', path);
    if (colon == std::string::npos || colon < host + 3)
        return {0, 0};
    return {colon + 1, path};
}

// The URL served, with the port bound where it named port 0. Only asked for then: after a read
// of a ws listener's address nng leaves some of its objects unfreed at its end.
std::string served_url(nng_listener listener, const std::string& url)
{
    const auto [first, last] = port_span(url);
    if (first == last || url.compare(first, last - first, "0") != 0)
        return url;
    nng_sockaddr local{};
    if (nng_listener_get_addr(listener, NNG_OPT_LOCADDR, &local) != 0 || local.s_family != NNG_AF_INET)
        return url;
    return url.substr(0, first) + std::to_string(ntohs(local.s_in.sa_port)) + url.substr(last);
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
    served = served_url(listener, url);
    return 0;
}

std::string nng_error_text(int error) { return nng_strerror(error); }
