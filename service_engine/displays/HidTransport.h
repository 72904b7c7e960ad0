#pragma once
// The few hidapi operations the engine uses, behind an interface so that the calibration and
// firmware exchanges run against a scripted device in tests. The real implementation
// (hidapi_instance, linux/HidApi.cpp) serialises every hidapi call on one process-wide lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One enumerated HID interface, copied out of hidapi's list.
struct HidDeviceInfo {
    std::string path;
    unsigned short vendor_id = 0;
    unsigned short product_id = 0;
    std::optional<std::wstring> serial_number; // absent when the device reports none
    unsigned short usage_page = 0;
};

// An open HID device; closed when destroyed. Used by one thread at a time.
class IHidDevice {
public:
    virtual ~IHidDevice() = default;
    virtual int set_nonblocking(bool nonblocking) = 0;
    // hidapi semantics: byte 0 is the report id; returns the bytes sent or -1.
    virtual int send_feature_report(const unsigned char* data, size_t length) = 0;
    // Returns the bytes read (at most `length`), 0 on time-out, -1 on error.
    virtual int read_timeout(unsigned char* data, size_t length, int milliseconds) = 0;
};

class IHidApi {
public:
    virtual ~IHidApi() = default;
    virtual int init() = 0;
    virtual int exit() = 0;
    virtual std::vector<HidDeviceInfo> enumerate(unsigned short vendor_id, unsigned short product_id) = 0;
    // Null when the device cannot be opened.
    virtual std::unique_ptr<IHidDevice> open_path(const std::string& path) = 0;
};

// The process's hidapi, shared by every caller.
std::shared_ptr<IHidApi> hidapi_instance();
