// The calibration pages a display's controller answers with: each read hands out the next
// 64 bytes of the input (a short read where the input ends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "displays/HumanInterFaceDevice.h"

namespace {

class ScriptedDevice : public IHidDevice {
public:
    ScriptedDevice(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int set_nonblocking(bool) override { return 0; }
    int send_feature_report(const unsigned char*, size_t length) override { return int(length); }
    int read_timeout(unsigned char* out, size_t length, int) override
    {
        if (at_ >= size_ || ++reads_ > 512)
            return -1;
        const size_t n = std::min({length, size_t(64), size_ - at_});
        std::memcpy(out, data_ + at_, n);
        at_ += n;
        return int(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    int reads_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ScriptedDevice device(data, size);
    GetCalibration(device, "hid");
    return 0;
}
