/*
 * Wraps hidapi's C calls in objects: HidApi lists and opens devices, and each HidApiDevice owns
 * one open handle until its destructor closes it. They share a single mutex, taken around the
 * library calls and not around a device's whole use, so threads with different devices take turns
 * call by call.
 */
#include "linux/HidApi.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <chrono>

namespace {

// Longest time one read holds the process lock: a 5 s firmware wait must not stall a
// calibration query on another thread for its whole length.
constexpr int kReadSliceMs = 10;

class HidApiDevice : public IHidDevice {
public:
    explicit HidApiDevice(hid_device* device) : device_(device) {}
    ~HidApiDevice() override
    {
        // The mutex is not recursive: a thread that already holds it must not destroy a device, or
        // it would block on itself here.
        std::lock_guard lock(hidapi_process_lock());
        hid_close(device_);
    }
    HidApiDevice(const HidApiDevice&) = delete;
    HidApiDevice& operator=(const HidApiDevice&) = delete;

    int set_nonblocking(bool nonblocking) override
    {
        std::lock_guard lock(hidapi_process_lock());
        return hid_set_nonblocking(device_, nonblocking ? 1 : 0);
    }

    int send_feature_report(const unsigned char* data, size_t length) override
    {
        std::lock_guard lock(hidapi_process_lock());
        return hid_send_feature_report(device_, data, length);
    }

    int read_timeout(unsigned char* data, size_t length, int milliseconds) override
    {
        // The deadline is fixed once, so time spent waiting for the lock counts against the
        // caller's timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // A 25 ms wait is cut into slices of at most 10, 10 and about 5 ms, then a last poll
            // of 0. A zero or negative timeout goes straight to that single poll.
            const int slice = static_cast<int>(std::clamp<long long>(left, 0, kReadSliceMs));
            int got;
            {
                std::lock_guard lock(hidapi_process_lock());
                got = hid_read_timeout(device_, data, length, slice);
            }
            // Data or an error ends the wait at once; 0 means this slice ran out, and is returned
            // only when the whole time has.
            if (got != 0 || left <= 0)
                return got;
        }
    }

private:
    hid_device* device_;
};

} // namespace

std::mutex& hidapi_process_lock()
{
    // Created on first use, so code running during static initialisation can take it too.
    static std::mutex lock;
    return lock;
}

int HidApi::init()
{
    std::lock_guard lock(hidapi_process_lock());
    return hid_init();
}

int HidApi::exit()
{
    std::lock_guard lock(hidapi_process_lock());
    return hid_exit();
}

std::vector<HidDeviceInfo> HidApi::enumerate(unsigned short vendor_id, unsigned short product_id)
{
    std::vector<HidDeviceInfo> found;
    std::lock_guard lock(hidapi_process_lock());
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (const hid_device_info* entry = list; entry; entry = entry->next) {
        HidDeviceInfo info;
        // The strings belong to hidapi's list and are copied before it is freed below; a null path
        // or serial number becomes an empty string.
        info.path = entry->path ? entry->path : "";
        info.vendor_id = entry->vendor_id;
        info.product_id = entry->product_id;
        if (entry->serial_number)
            info.serial_number = std::wstring(entry->serial_number);
        info.usage_page = entry->usage_page;
        found.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return found;
}

std::unique_ptr<IHidDevice> HidApi::open_path(const std::string& path)
{
    hid_device* device;
    {
        std::lock_guard lock(hidapi_process_lock());
        device = hid_open_path(path.c_str());
    }
    if (!device)
        return nullptr;
    // From here the returned object owns the handle, and dropping it is what closes the device.
    return std::make_unique<HidApiDevice>(device);
}

std::shared_ptr<IHidApi> hidapi_instance()
{
    static const auto instance = std::make_shared<HidApi>();
    return instance;
}
