#pragma once
// hidapi (hidraw backend) behind IHidApi. Any thread; every hidapi call in the process holds
// hidapi_process_lock(), because hid_exit (firmware query) may run while another thread
// enumerates or reads.
#include <mutex>

#include "displays/HidTransport.h"

std::mutex& hidapi_process_lock();

class HidApi : public IHidApi {
public:
    int init() override;
    int exit() override;
    std::vector<HidDeviceInfo> enumerate(unsigned short vendor_id, unsigned short product_id) override;
    std::unique_ptr<IHidDevice> open_path(const std::string& path) override;
};
