#pragma once
// HTTP exchanges over a plain loopback socket, for what a library client would not send
// (pipelined, refused, trickled or malformed requests). Thread: one test thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace testsupport {

// One complete HTTP exchange over a plain socket, for what a library client would not send.
class RawConnection {
public:
    explicit RawConnection(unsigned port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // A send to a server that stopped reading fails rather than blocking the test.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // The next response (status line, headers and Content-Length body), or empty on close or
    // after 10 s.
    std::string response()
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            const size_t head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                const size_t at = buffer_.find("Content-Length: ");
                if (at != std::string::npos && at < head_end)
                    length = std::stoul(buffer_.substr(at + 16));
                if (buffer_.size() >= head_end + 4 + length) {
                    std::string out = buffer_.substr(0, head_end + 4 + length);
                    buffer_.erase(0, out.size());
                    return out;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return {};
    }

    // True when bytes (or the close) wait to be read within `timeout`.
    bool readable(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        return !buffer_.empty() || ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

    // True when the server closes the connection within `timeout` (what it sends first is dropped).
    bool closed_within(std::chrono::milliseconds timeout)
    {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

inline std::string header_of(const std::string& response, const std::string& name)
{
    const size_t at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > response.find("\r\n\r\n"))
        return {};
    const size_t from = at + 4 + name.size();
    return response.substr(from, response.find("\r\n", from) - from);
}

inline int status_of(const std::string& response)
{
    return response.size() > 12 ? std::atoi(response.substr(9, 3).c_str()) : 0;
}

} // namespace testsupport
