#pragma once
// Calibration read from the display's USB controller in numbered pages of HID reports. Runs on
// the caller's thread; hidapi access goes through IHidApi and its process lock.
#include <memory>
#include <optional>
#include <string>

#include "displays/HidTransport.h"

class ICalibration;

class IHumanInterfaceDevice {
public:
    // 0 when `out` holds a calibration afterwards, 2 otherwise.
    virtual int query_calibration_from_joystick(std::shared_ptr<ICalibration>& out) = 0;

protected:
    ~IHumanInterfaceDevice() = default;
};

class HumanInterFaceDevice : public IHumanInterfaceDevice {
public:
    static constexpr unsigned short kCalibrationVendorId = 0x04D8;
    static constexpr unsigned short kCalibrationProductId = 0xEF7E;

    explicit HumanInterFaceDevice(std::shared_ptr<IHidApi> hid = hidapi_instance());
    int query_calibration_from_joystick(std::shared_ptr<ICalibration>& out) override;

private:
    std::shared_ptr<IHidApi> hid_;
};

// Longest calibration text the one-byte page number can address: 60 bytes on page 0 and 64 on
// each of pages 1 to 255.
constexpr unsigned kMaxHidCalibrationLength = 60 + 255 * 64;

// The calibration text read page by page, blanks, line feeds and tabs dropped. Empty when the
// device holds no calibration (length 0xFFFF), announces more than the pages can address, or
// stops answering with whole reports before the announced length has arrived.
std::optional<std::string> read_calibration_text(IHidDevice& device);

// The calibration read from an open device, `path` becoming its source path; null when nothing
// usable was read (no answer, no calibration on the device, a text that does not parse).
std::shared_ptr<ICalibration> GetCalibration(IHidDevice& device, const std::string& path);
