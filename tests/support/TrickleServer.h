#pragma once
// A server on 127.0.0.1 that answers every request with `head` at once and then `piece` every
// `interval`, until the client goes away (or 30 s pass): a trickling body, an endless one, or
// header lines that never end. With `bodies_for_head_requests` false a HEAD request gets the
// head alone. One connection at a time. Thread: its own, joined by the destructor.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class TrickleServer {
public:
    TrickleServer(std::string head, std::string piece, std::chrono::milliseconds interval,
                  bool bodies_for_head_requests = true)
        : head_(std::move(head)), piece_(std::move(piece)), interval_(interval),
          bodies_for_head_requests_(bodies_for_head_requests)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TrickleServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // How many requests got the pieces so far.
    int trickles() const { return trickles_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd waiting {fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) != 1)
                continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client >= 0) {
                serve(client);
                ::close(client);
            }
        }
    }
    void serve(int client)
    {
        std::string request;
        char buffer[4096];
        const auto start = std::chrono::steady_clock::now();
        while (request.find("\r\n\r\n") == std::string::npos && !stop_ &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            pollfd readable {client, POLLIN, 0};
            if (::poll(&readable, 1, 50) != 1)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (::send(client, head_.data(), head_.size(), MSG_NOSIGNAL) < 0)
            return;
        if (!bodies_for_head_requests_ && request.compare(0, 5, "HEAD ") == 0)
            return;
        ++trickles_;
        while (!stop_ && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            if (::send(client, piece_.data(), piece_.size(), MSG_NOSIGNAL) < 0)
                return;
            std::this_thread::sleep_for(interval_);
        }
    }

    const std::string head_, piece_;
    const std::chrono::milliseconds interval_;
    const bool bodies_for_head_requests_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::atomic<int> trickles_ {0};
    std::thread thread_;
};

} // namespace testsupport
