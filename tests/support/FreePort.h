#pragma once
// A port of 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed), and not
// handed out before in this process: the kernel may give the same port to two calls in a row,
// and one settings file with two servers on a port starts only one of them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace testsupport {

inline unsigned free_port()
{
    static std::mutex mutex;
    static std::set<unsigned> given;
    std::lock_guard lock(mutex);
    unsigned port = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        port = ntohs(address.sin_port);
        if (given.insert(port).second)
            break;
    }
    return port;
}

} // namespace testsupport
