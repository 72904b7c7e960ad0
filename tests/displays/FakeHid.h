#pragma once
// A scripted hidapi for the HID exchanges: enumerations answer from a list, each opened device
// replays its scripted reads and records what it was sent.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "displays/HidTransport.h"

namespace fakehid {

using Bytes = std::vector<unsigned char>;

// One scripted read: the bytes delivered, or a bare result code (0 time-out, -1 error).
struct Read {
    Bytes bytes;
    int result = 0; // used when bytes is empty
};

struct DeviceLog {
    std::vector<Bytes> feature_reports;
    std::vector<std::pair<size_t, int>> reads; // requested length, time-out
    bool nonblocking = false;
    bool closed = false;
};

class FakeDevice : public IHidDevice {
public:
    FakeDevice(std::deque<Read> script, std::shared_ptr<DeviceLog> log) : script_(std::move(script)), log_(log) {}
    ~FakeDevice() override { log_->closed = true; }
    int set_nonblocking(bool nonblocking) override
    {
        log_->nonblocking = nonblocking;
        return 0;
    }
    int send_feature_report(const unsigned char* data, size_t length) override
    {
        log_->feature_reports.emplace_back(data, data + length);
        return static_cast<int>(length);
    }
    int read_timeout(unsigned char* data, size_t length, int milliseconds) override
    {
        log_->reads.emplace_back(length, milliseconds);
        if (script_.empty())
            return 0;
        Read next = std::move(script_.front());
        script_.pop_front();
        if (next.bytes.empty())
            return next.result;
        const size_t n = std::min(length, next.bytes.size());
        std::copy(next.bytes.begin(), next.bytes.begin() + static_cast<long>(n), data);
        return static_cast<int>(n);
    }

private:
    std::deque<Read> script_;
    std::shared_ptr<DeviceLog> log_;
};

class FakeHidApi : public IHidApi {
public:
    std::vector<HidDeviceInfo> devices;
    std::map<std::string, std::deque<Read>> scripts; // by path; a path without a script fails to open
    std::map<std::string, std::shared_ptr<DeviceLog>> logs;
    std::vector<std::string> calls; // "init", "exit", "enumerate", "open <path>"

    int init() override
    {
        calls.push_back("init");
        return 0;
    }
    int exit() override
    {
        calls.push_back("exit");
        return 0;
    }
    std::vector<HidDeviceInfo> enumerate(unsigned short vendor_id, unsigned short product_id) override
    {
        calls.push_back("enumerate");
        std::vector<HidDeviceInfo> matching;
        for (const auto& d : devices)
            if (d.vendor_id == vendor_id && d.product_id == product_id)
                matching.push_back(d);
        return matching;
    }
    std::unique_ptr<IHidDevice> open_path(const std::string& path) override
    {
        calls.push_back("open " + path);
        auto script = scripts.find(path);
        if (script == scripts.end())
            return nullptr;
        auto log = std::make_shared<DeviceLog>();
        logs[path] = log;
        return std::make_unique<FakeDevice>(script->second, log);
    }
};

inline HidDeviceInfo device(const std::string& path, unsigned short vid, unsigned short pid,
                            unsigned short usage_page = 1, const wchar_t* serial = nullptr)
{
    HidDeviceInfo info;
    info.path = path;
    info.vendor_id = vid;
    info.product_id = pid;
    info.usage_page = usage_page;
    if (serial)
        info.serial_number = std::wstring(serial);
    return info;
}

// Page 0: the announced length at bytes 6-7 (big-endian), text from byte 8.
inline Read first_page(unsigned length, const std::string& text)
{
    Bytes reply(68, 0);
    reply[6] = static_cast<unsigned char>(length >> 8);
    reply[7] = static_cast<unsigned char>(length & 0xFF);
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 60), reply.begin() + 8);
    return {reply};
}

// Later pages: text from byte 4.
inline Read later_page(const std::string& text)
{
    Bytes reply(68, 0);
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 64), reply.begin() + 4);
    return {reply};
}

// The pages a device sends for `text`.
inline std::deque<Read> calibration_pages(const std::string& text)
{
    std::deque<Read> pages{first_page(static_cast<unsigned>(text.size()), text.substr(0, 60))};
    for (size_t at = 60; at < text.size(); at += 64)
        pages.push_back(later_page(text.substr(at, 64)));
    return pages;
}

} // namespace fakehid
