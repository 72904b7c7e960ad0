#pragma once
// A small HTTP server on 127.0.0.1 serving files from memory, each with a settable
// Last-Modified time, a switch that makes its GETs fail, and counts of HEAD and GET requests.
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace videotest {

class MediaServer {
public:
    struct File {
        std::string body;
        std::optional<std::time_t> modified; // none: no Last-Modified header
        bool fail_get = false;
    };

    MediaServer()
    {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            ++(request.method == "HEAD" ? heads_ : gets_)[request.path];
            const auto found = files_.find(request.path);
            if (found == files_.end()) {
                response.status = 404;
                return;
            }
            if (found->second.fail_get && request.method == "GET") {
                response.status = 500;
                return;
            }
            if (found->second.modified)
                response.set_header("Last-Modified", http_date(*found->second.modified));
            response.set_content(found->second.body, "application/octet-stream");
            if (on_get && request.method == "GET")
                on_get(request.path, found->second);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be lost, and the join would wait forever.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MediaServer() { stop(); }

    void stop()
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    std::string uri(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void put(const std::string& path, File file)
    {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(file);
    }
    void remove(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        files_.erase(path);
    }
    int heads(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        return heads_[path];
    }
    int gets(const std::string& path)
    {
        std::lock_guard lock(mutex_);
        return gets_[path];
    }
    // Called under the server's lock after each GET is answered; may change the file.
    std::function<void(const std::string&, File&)> on_get;

private:
    static std::string http_date(std::time_t t)
    {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, int> heads_, gets_;
};

} // namespace videotest
