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

std::string nng_error_text(int error) { return nng_strerror(error); }
